// HTTPS download of a model archive: the body streams through a SHA-256 digest
// into the job's .part file. Only https is allowed, for the first request and
// for every redirect (net::perform sees to that).

#include <openssl/evp.h>

#include "base/ascii.h"
#include "base/file_write.h"
#include "models.h"
#include "net.h"

namespace models {
namespace {

// Allowance above the announced size before a transfer is cut off; see the bound in start.
constexpr std::uint64_t kSizeSlackBytes = 1048576;
constexpr auto kProgressInterval = std::chrono::milliseconds(150);


// Receives the body for net::perform and keeps the state of one download. It holds references to
// the request, cancel flag, progress and sink, so these must outlive it; the clock is its own
// copy. A callback that stops the transfer first records the reason in failure, which
// download_model_archive reads afterwards.
struct Transfer final : net::Receiver {
  Transfer(const DownloadRequest& r, const std::atomic<bool>& c, JobProgress& p, const EventSink& e, Clock k)
      : request(r), cancel(c), progress(p), emit(e), clock(std::move(k)) {}
  const DownloadRequest& request;
  const std::atomic<bool>& cancel;
  JobProgress& progress;
  const EventSink& emit;
  Clock clock;

  base::UniqueFd fd;
  EVP_MD_CTX* sha = nullptr;
  bool started = false;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> bound;
  std::chrono::steady_clock::time_point last_event{};
  std::optional<ModelError> failure;

  // Frees the digest on every return path; sha stays null if start never got that far.
  ~Transfer() override {
    if (sha) EVP_MD_CTX_free(sha);
  }

  // The response headers are in: fix the total, create the file, start the digest.
  bool start(std::optional<std::uint64_t> content_length) {
    started = true;
    // The server's length wins over the catalog's for progress display. With neither known, total
    // stays empty.
    if (content_length) total = content_length;
    else if (request.announced_size != 0) total = request.announced_size;
    // The limit rests on the announced size, not on the server's header: 10000000 announced bytes
    // give a bound of 11048576. An announced size of 0 sets no bound.
    if (request.announced_size != 0) bound = request.announced_size + kSizeSlackBytes;
    auto opened = base::open_file(request.destination, base::OpenFor::Truncate);
    if (!opened) {
      failure = ModelError::io(opened.error());
      return false;
    }
    fd = std::move(*opened);
    sha = EVP_MD_CTX_new();
    if (!sha || EVP_DigestInit_ex(sha, EVP_sha256(), nullptr) != 1) {
      failure = ModelError::of(ModelErrorKind::Other, "SHA-256 初始化失败");
      return false;
    }
    last_event = clock->now();
    return true;
  }

  bool write_all(const char* data, std::size_t n) {
    if (auto w = base::write_all(fd.get(), std::string_view(data, n)); !w) {
      failure = ModelError::io(w.error());
      return false;
    }
    return true;
  }

  // The first chunk triggers start. The size is checked before the chunk is hashed or written, so
  // bytes beyond the bound never reach the file; exactly the bound is still accepted.
  bool on_body(std::string_view chunk, std::optional<std::uint64_t> content_length) override {
    if (!started && !start(content_length)) return false;
    if (cancel.load()) {
      failure = ModelError::of(ModelErrorKind::Cancelled);
      return false;
    }
    count += chunk.size();
    if (bound && count > *bound) {
      failure = ModelError::of(ModelErrorKind::Download,
                               "服务器返回的体积超过预期（已下载 " + std::to_string(count) + " 字节）");
      return false;
    }
    // The digest sees the same bytes in the same order as the file, so the finished file need not
    // be read again.
    EVP_DigestUpdate(sha, chunk.data(), chunk.size());
    if (!write_all(chunk.data(), chunk.size())) return false;
    auto now = clock->now();
    // At most one update per interval, whatever the chunk size.
    if (now - last_event >= kProgressInterval) {
      progress.update_download(emit, count, total);
      last_event = now;
    }
    return true;
  }

  // Lets a cancel end a stalled transfer without waiting for the read time-out.
  bool stop_requested() override {
    if (cancel.load()) {
      // A reason recorded earlier is kept, so a late cancel does not hide it.
      if (!failure) failure = ModelError::of(ModelErrorKind::Cancelled);
      return true;
    }
    return false;
  }
};

}  // namespace

tl::expected<void, ModelError> download_model_archive(const DownloadRequest& request, const DownloadSettings& settings,
                                                      const std::atomic<bool>& cancel, JobProgress& progress,
                                                      const EventSink& emit, const Clock& clock) {
  if (cancel.load()) return tl::unexpected(ModelError::of(ModelErrorKind::Cancelled));
  Transfer t(request, cancel, progress, emit, clock ? clock : base::system_clock());

  net::Options options;
  options.connect_timeout = settings.connect_timeout;
  options.stall_timeout = settings.read_timeout;
  options.max_redirects = settings.max_redirects;
  options.fail_on_http_error = true;
  options.buffer_bytes = 65536;
  options.test_ca_file = settings.test_ca_file;
  auto done = net::perform(request.url, options, nullptr, t);
  if (!done) return tl::unexpected(ModelError::of(ModelErrorKind::Download, done.error()));
  // The receiver's own reason is checked before the HTTP status and stream errors, so a cancel or
  // a full disk is reported as such.
  if (t.failure) return tl::unexpected(*t.failure);
  if (done->http_error) return tl::unexpected(ModelError::http_status(static_cast<std::uint16_t>(done->status)));
  if (!done->completed) {
    // Once the body has begun, a broken or stalled stream is a read error.
    return tl::unexpected(ModelError::of(t.started ? ModelErrorKind::Io : ModelErrorKind::Download, done->error_text));
  }
  // Without a body on_body never ran, so the file and digest are set up here; the checksum of zero
  // bytes is then compared like any other.
  if (!t.started && !t.start(done->length)) return tl::unexpected(*t.failure);  // an empty body

  // Reports the final count, which the interval may have held back.
  t.progress.update_download(emit, t.count, t.total);
  // Flushed before the checksum decides success, then closed, so the archive is on disk and no
  // longer open here when extraction begins.
  if (auto synced = base::fsync_fd(t.fd.get()); !synced) return tl::unexpected(ModelError::io(synced.error()));
  t.fd.reset();

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(t.sha, md, &len);
  static const char* hex = "0123456789abcdef";
  std::string actual;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xAF gives 10 and 15, so "af".
    actual += hex[md[i] >> 4];
    actual += hex[md[i] & 15];
  }
  // The digest is built in lower case, so the comparison ignores case to accept an upper-case
  // value from the catalog.
  if (!base::ascii_iequals(actual, request.expected_sha256)) {
    return tl::unexpected(ModelError::checksum(request.expected_sha256, actual));
  }
  return {};
}

}  // namespace models
