// The desktop services' requests: their caps, stops and texts over net::perform.

#include "https.h"

#include <algorithm>

#include "net.h"

namespace https {
namespace {

// Turns the services' settings into options for net::perform and judges what comes back. A request
// checks the scheme, sets up a Transfer that counts body bytes against the cap and watches the
// abort flag, runs it, and then picks between result and error text. get() is get_streamed() with
// a sink that appends to a string, while post_json() uses the same receiver without a sink and
// answers the status.
net::Options options_of(const Settings& settings) {
  net::Options o;
  o.connect_timeout = settings.connect_timeout;
  // The cast drops fractions: 1500 ms becomes 1 s, and 400 ms would become 0, which the maximum
  // lifts to 1 s.
  o.stall_timeout = std::max(std::chrono::seconds(1),
                             std::chrono::duration_cast<std::chrono::seconds>(settings.stall_timeout));
  o.min_bytes_per_second = settings.min_bytes_per_second;
  o.total_timeout = settings.total_timeout;
  o.max_redirects = settings.max_redirects;
  o.test_ca_file = settings.test_ca_file;
  return o;
}

// Serves one request and only refers to the settings and the sink, so both must outlive the
// perform call. The reason for a stop is kept in `failure`, where the caller finds it afterwards.
struct Transfer final : net::Receiver {
  Transfer(const Settings& s, const ChunkSink* k, std::uint64_t max) : settings(s), sink(k), max_bytes(max) {}
  const Settings& settings;
  const ChunkSink* sink = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t count = 0;
  std::optional<Failure> failure;

  bool on_body(std::string_view chunk, std::optional<std::uint64_t> content_length) override {
    // An announced length above the cap fails on the first chunk, before the sink has seen a byte;
    // an answer without a length is caught by the count below.
    if (content_length && *content_length > max_bytes) {
      failure = Failure{"服务器声明的大小 " + std::to_string(*content_length) + " 字节超过上限 " +
                        std::to_string(max_bytes) + " 字节"};
      return false;
    }
    // Counted before the sink gets the chunk, so the sink never receives more than max_bytes in
    // total; exactly max_bytes still passes.
    count += chunk.size();
    if (count > max_bytes) {
      failure = Failure{"下载内容超过上限 " + std::to_string(max_bytes) + " 字节"};
      return false;
    }
    if (sink && !(*sink)(chunk, content_length)) {
      failure = Failure{"传输被中止", true};
      return false;
    }
    return true;
  }

  bool stop_requested() override {
    if (settings.abort && settings.abort->load()) {
      // Keeps an earlier reason, so an exceeded cap is not reported as a stop.
      if (!failure) failure = Failure{"传输被中止", true};
      return true;
    }
    return false;
  }
};

}  // namespace

bool is_https_url(std::string_view url) { return net::is_https_url(url); }

tl::expected<void, Failure> get_streamed(const std::string& url, std::uint64_t max_bytes, const Settings& settings,
                                         const ChunkSink& sink) {
  if (!is_https_url(url)) return tl::unexpected(Failure{"地址必须使用 HTTPS：" + url});
  Transfer t(settings, &sink, max_bytes);
  auto options = options_of(settings);
  options.fail_on_http_error = true;
  auto done = net::perform(url, options, nullptr, t);
  if (!done) return tl::unexpected(Failure{done.error()});
  // Asked before the general checks, so that a transfer the receiver ended itself is reported with
  // its cap or stop text and not as a network error.
  if (t.failure) return tl::unexpected(*t.failure);
  if (done->http_error) return tl::unexpected(Failure{"服务器返回 HTTP " + std::to_string(done->status)});
  if (!done->completed) return tl::unexpected(Failure{"网络请求失败：" + done->error_text});
  return {};
}

tl::expected<std::string, std::string> get(const std::string& url, std::uint64_t max_bytes, const Settings& settings) {
  std::string body;
  auto r = get_streamed(url, max_bytes, settings, [&](std::string_view chunk, std::optional<std::uint64_t>) {
    body.append(chunk);
    return true;
  });
  // A partly received body is dropped here: callers get the whole text or an error.
  if (!r) return tl::unexpected(r.error().text);
  return body;
}

tl::expected<long, std::string> post_json(const std::string& url, std::string_view body,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const Settings& settings) {
  if (!is_https_url(url)) return tl::unexpected("地址必须使用 HTTPS：" + url);
  // The collector's answer is not read; a small cap keeps a chatty one in check.
  Transfer t(settings, nullptr, 65536);
  // No "100-continue" round trip: collectors answer the whole request.
  net::Post post{body, {"Content-Type: application/json", "Expect:"}};
  for (const auto& [k, v] : headers) post.headers.push_back(k + ": " + v);
  auto options = options_of(settings);
  // POST answers are not followed to another address.
  options.follow_redirects = false;
  auto done = net::perform(url, options, &post, t);
  if (!done) return tl::unexpected(done.error());
  // An answer above the 65536 bytes is no error here: it leaves a failure with `stopped` false,
  // passes this line and the next, and the status is still returned. With no sink, only the abort
  // flag can set `stopped`.
  if (t.failure && t.failure->stopped) return tl::unexpected(t.failure->text);
  if (!done->completed && !t.failure) return tl::unexpected("网络请求失败：" + done->error_text);
  if (done->status == 0) return tl::unexpected(std::string("网络请求失败：没有收到应答"));
  return done->status;
}

}  // namespace https
