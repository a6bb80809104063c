// HTTPS download of a model archive: libcurl (OpenSSL) streams the body through
// a SHA-256 digest into the job's .part file. Only https is allowed, for the
// first request and for every redirect.

#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "base/file_write.h"
#include "models.h"

namespace models {
namespace {

constexpr std::uint64_t kSizeSlackBytes = 1048576;
constexpr auto kProgressInterval = std::chrono::milliseconds(150);
constexpr const char* kUserAgent = "Quillmere/0.2.10";

// A decimal unsigned 64-bit number with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_content_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Transfer {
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
  std::optional<std::uint64_t> content_length;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> bound;
  std::chrono::steady_clock::time_point last_event{};
  std::optional<ModelError> failure;

  ~Transfer() {
    if (sha) EVP_MD_CTX_free(sha);
  }

  // The response headers are in: fix the total, create the file, start the digest.
  bool start() {
    started = true;
    if (content_length) total = content_length;
    else if (request.announced_size != 0) total = request.announced_size;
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

  std::size_t on_body(const char* data, std::size_t n) {
    if (!started && !start()) return 0;
    if (cancel.load()) {
      failure = ModelError::of(ModelErrorKind::Cancelled);
      return 0;
    }
    count += n;
    if (bound && count > *bound) {
      failure = ModelError::of(ModelErrorKind::Download,
                               "服务器返回的体积超过预期（已下载 " + std::to_string(count) + " 字节）");
      return 0;
    }
    EVP_DigestUpdate(sha, data, n);
    if (!write_all(data, n)) return 0;
    auto now = clock->now();
    if (now - last_event >= kProgressInterval) {
      progress.update_download(emit, count, total);
      last_event = now;
    }
    return n;
  }

  void on_header(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      content_length.reset();  // a new response (after a redirect) starts
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    if (iequals_ascii(line.substr(0, colon), "content-length")) content_length = parse_content_length(line.substr(colon + 1));
  }
};

std::size_t write_cb(char* data, std::size_t size, std::size_t nmemb, void* user) {
  return static_cast<Transfer*>(user)->on_body(data, size * nmemb);
}

std::size_t header_cb(char* data, std::size_t size, std::size_t nmemb, void* user) {
  static_cast<Transfer*>(user)->on_header(std::string_view(data, size * nmemb));
  return size * nmemb;
}

// Lets a cancel end a stalled transfer without waiting for the read time-out.
int xfer_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel.load()) {
    if (!t->failure) t->failure = ModelError::of(ModelErrorKind::Cancelled);
    return 1;
  }
  return 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

tl::expected<void, ModelError> download_model_archive(const DownloadRequest& request, const DownloadSettings& settings,
                                                      const std::atomic<bool>& cancel, JobProgress& progress,
                                                      const EventSink& emit, const Clock& clock) {
  if (cancel.load()) return tl::unexpected(ModelError::of(ModelErrorKind::Cancelled));
  global_init();
  Transfer t(request, cancel, progress, emit, clock ? clock : base::system_clock());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return tl::unexpected(ModelError::of(ModelErrorKind::Download, "无法初始化 HTTP 客户端"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, settings.max_redirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.read_timeout.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xfer_cb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (settings.test_ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings.test_ca_file->c_str());

  CURLcode rc = curl_easy_perform(h);
  if (t.failure) return tl::unexpected(*t.failure);
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return tl::unexpected(ModelError::http_status(static_cast<std::uint16_t>(code)));
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // Once the body has begun, a broken or stalled stream is a read error.
    return tl::unexpected(ModelError::of(t.started ? ModelErrorKind::Io : ModelErrorKind::Download, text));
  }
  if (!t.started && !t.start()) return tl::unexpected(*t.failure);  // an empty body

  t.progress.update_download(emit, t.count, t.total);
  if (auto synced = base::fsync_fd(t.fd.get()); !synced) return tl::unexpected(ModelError::io(synced.error()));
  t.fd.reset();

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(t.sha, md, &len);
  static const char* hex = "0123456789abcdef";
  std::string actual;
  for (unsigned i = 0; i < len; ++i) {
    actual += hex[md[i] >> 4];
    actual += hex[md[i] & 15];
  }
  if (!iequals_ascii(actual, request.expected_sha256)) {
    return tl::unexpected(ModelError::checksum(request.expected_sha256, actual));
  }
  return {};
}

}  // namespace models
