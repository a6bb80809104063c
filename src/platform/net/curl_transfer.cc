// libcurl behind net::perform: the handle's options and its three callbacks.

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "base/ascii.h"
#include "base/version.h"
#include "net.h"

namespace net {
namespace {


// Runs one transfer per call, on the caller's thread, with a fresh libcurl handle. The handle's
// callbacks share one Callbacks object on perform's stack: header lines keep its announced length
// up to date, body chunks go to the receiver with that length, and the progress callback asks the
// receiver whether to stop. When libcurl returns, its result code, the status and the length
// become the Outcome.
void global_init() {
  static std::once_flag once;
  // libcurl's global set-up must be done before the first handle is made; call_once makes other
  // threads wait until it is.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


// A decimal unsigned 64-bit number with an optional leading "+" (as libcurl
// itself reads the header), nothing else.
std::optional<std::uint64_t> parse_content_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Catches an empty value and a lone "+", which would otherwise read as 0.
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161 a last digit of 5
    // just fits and 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

struct Callbacks {
  Receiver& receiver;
  std::optional<std::uint64_t> content_length;

  void on_header(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      content_length.reset();  // a new answer (after a redirect) begins
      return;
    }
    constexpr std::string_view kName = "content-length:";
    // A value that does not parse leaves the length unknown; of several such headers in one answer
    // the last counts.
    if (base::ascii_istarts_with(line, kName)) content_length = parse_content_length(line.substr(kName.size()));
  }
};

std::size_t write_cb(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* c = static_cast<Callbacks*>(user);
  // libcurl takes a count other than the chunk's size as a write error and ends the transfer, so 0
  // means stop.
  return c->receiver.on_body(std::string_view(data, size * nmemb), c->content_length) ? size * nmemb : 0;
}

std::size_t header_cb(char* data, std::size_t size, std::size_t nmemb, void* user) {
  static_cast<Callbacks*>(user)->on_header(std::string_view(data, size * nmemb));
  // Anything but the full size would end the transfer, so a header that cannot be used is simply
  // passed over.
  return size * nmemb;
}

// Lets a stop end a stalled transfer without waiting for the stall time-out.
int xfer_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A value other than zero makes libcurl abort the transfer.
  return static_cast<Callbacks*>(user)->receiver.stop_requested() ? 1 : 0;
}

}  // namespace

bool is_https_url(std::string_view url) { return base::ascii_istarts_with(url, "https://") && url.size() > 8; }

tl::expected<Outcome, std::string> perform(const std::string& url, const Options& options, const Post* post,
                                           Receiver& receiver) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return tl::unexpected(std::string("无法初始化 HTTP 客户端"));
  Callbacks callbacks{receiver, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // This limits the first address and the next option limits redirects; both are needed to keep a
  // redirect from leaving https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  static const std::string user_agent = "Quillmere/" + std::string(base::app_version());
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  // Keeps libcurl from using signals for its time-outs, which matters in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (options.fail_on_http_error) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Zero would turn libcurl's stall check off, hence the lower bound of 1 here and for the time
  // below.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options.min_bytes_per_second));
  // Fractions are cut: 1500 ms becomes 1 second, and 400 ms becomes 0 and is then raised to 1.
  const auto stall_seconds = std::chrono::duration_cast<std::chrono::seconds>(options.stall_timeout).count();
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(stall_seconds)));
  if (options.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  }
  if (options.buffer_bytes > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, options.buffer_bytes);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &callbacks);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &callbacks);
  // Progress reports are off by default in libcurl, and without them xfer_cb would not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xfer_cb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &callbacks);
  if (options.test_ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.test_ca_file->c_str());

  curl_slist* list = nullptr;
  if (post) {
    for (const auto& line : post->headers) list = curl_slist_append(list, line.c_str());
  }
  // libcurl neither copies nor frees the header list, so it has to live until the transfer is
  // over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, &curl_slist_free_all);
  if (post) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    // This also makes the request a POST. The body is not copied, so it must stay in place during
    // the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->body.data());
    // The size is given explicitly because a string_view need not end in a zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->body.size()));
  }

  // A stop by the receiver also comes back as an error code, so it shows as a transfer that did
  // not complete, not as an error of perform.
  CURLcode rc = curl_easy_perform(h);
  Outcome out;
  out.completed = rc == CURLE_OK;
  out.http_error = rc == CURLE_HTTP_RETURNED_ERROR;
  // Read after failures as well, so the caller learns the status that ended a transfer.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.length = callbacks.content_length;
  // The buffer was zeroed at the start, so an empty one means libcurl left no details and its
  // general text for the code is used.
  if (rc != CURLE_OK) out.error_text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return out;
}

}  // namespace net
