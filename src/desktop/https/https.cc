// libcurl transfers of the desktop services.

#include "https.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace https {
namespace {

constexpr const char* kUserAgent = "Quillmere/0.2.10";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

struct Transfer {
  Transfer(const Settings& s, const ChunkSink* k, std::uint64_t max) : settings(s), sink(k), max_bytes(max) {}
  const Settings& settings;
  const ChunkSink* sink = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<Failure> failure;

  std::size_t on_body(const char* data, std::size_t n) {
    if (content_length && *content_length > max_bytes) {
      failure = Failure{"服务器声明的大小 " + std::to_string(*content_length) + " 字节超过上限 " +
                        std::to_string(max_bytes) + " 字节"};
      return 0;
    }
    count += n;
    if (count > max_bytes) {
      failure = Failure{"下载内容超过上限 " + std::to_string(max_bytes) + " 字节"};
      return 0;
    }
    if (sink && !(*sink)(std::string_view(data, n), content_length)) {
      failure = Failure{"传输被中止", true};
      return 0;
    }
    return n;
  }

  void on_header(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      content_length.reset();  // a new answer (after a redirect) begins
      return;
    }
    if (iequals_prefix(line, "content-length:")) content_length = parse_length(line.substr(15));
  }
};

std::size_t write_cb(char* data, std::size_t size, std::size_t nmemb, void* user) {
  return static_cast<Transfer*>(user)->on_body(data, size * nmemb);
}

std::size_t header_cb(char* data, std::size_t size, std::size_t nmemb, void* user) {
  static_cast<Transfer*>(user)->on_header(std::string_view(data, size * nmemb));
  return size * nmemb;
}

int xfer_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->settings.abort && t->settings.abort->load()) {
    if (!t->failure) t->failure = Failure{"传输被中止", true};
    return 1;
  }
  return 0;
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

Handle make_handle(const std::string& url, const Settings& settings, Transfer& t, char* errbuf) {
  global_init();
  Handle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return curl;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, settings.max_redirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(settings.stall_timeout.count() / 1000)));
  if (settings.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xfer_cb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (settings.test_ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings.test_ca_file->c_str());
  return curl;
}

std::string curl_text(CURLcode rc, const char* errbuf) { return errbuf[0] ? errbuf : curl_easy_strerror(rc); }

}  // namespace

bool is_https_url(std::string_view url) { return iequals_prefix(url, "https://") && url.size() > 8; }

tl::expected<void, Failure> get_streamed(const std::string& url, std::uint64_t max_bytes, const Settings& settings,
                                         const ChunkSink& sink) {
  if (!is_https_url(url)) return tl::unexpected(Failure{"地址必须使用 HTTPS：" + url});
  Transfer t(settings, &sink, max_bytes);
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto curl = make_handle(url, settings, t, errbuf);
  if (!curl) return tl::unexpected(Failure{"无法初始化 HTTP 客户端"});
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  CURLcode rc = curl_easy_perform(curl.get());
  if (t.failure) return tl::unexpected(*t.failure);
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long code = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
    return tl::unexpected(Failure{"服务器返回 HTTP " + std::to_string(code)});
  }
  if (rc != CURLE_OK) return tl::unexpected(Failure{"网络请求失败：" + curl_text(rc, errbuf)});
  return {};
}

tl::expected<std::string, std::string> get(const std::string& url, std::uint64_t max_bytes, const Settings& settings) {
  std::string body;
  auto r = get_streamed(url, max_bytes, settings, [&](std::string_view chunk, std::optional<std::uint64_t>) {
    body.append(chunk);
    return true;
  });
  if (!r) return tl::unexpected(r.error().text);
  return body;
}

tl::expected<long, std::string> post_json(const std::string& url, std::string_view body,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const Settings& settings) {
  if (!is_https_url(url)) return tl::unexpected("地址必须使用 HTTPS：" + url);
  // The collector's answer is not read; a small cap keeps a chatty one in check.
  Transfer t(settings, nullptr, 65536);
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto curl = make_handle(url, settings, t, errbuf);
  if (!curl) return tl::unexpected(std::string("无法初始化 HTTP 客户端"));
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "100-continue" round trip: collectors answer the whole request.
  list = curl_slist_append(list, "Expect:");
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, &curl_slist_free_all);
  CURL* h = curl.get();
  // POST answers are not followed to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  CURLcode rc = curl_easy_perform(h);
  if (t.failure && t.failure->stopped) return tl::unexpected(t.failure->text);
  if (rc != CURLE_OK && !t.failure) return tl::unexpected("网络请求失败：" + curl_text(rc, errbuf));
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0) return tl::unexpected(std::string("网络请求失败：没有收到应答"));
  return code;
}

}  // namespace https
