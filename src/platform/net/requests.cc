// The request functions: caps, stops and texts over perform().

#include <algorithm>

#include "net.h"

namespace net {
namespace {

// Receives one transfer for perform() and records in failure why it was ended from this side. It
// keeps options by reference and sink by pointer, so both must outlive the perform() call. A null
// sink means the bytes are only counted against max_bytes and then dropped.
struct Transfer final : Receiver {
  Transfer(const Options& o, const ChunkSink* k, std::uint64_t max) : options(o), sink(k), max_bytes(max) {}
  const Options& options;
  const ChunkSink* sink = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t count = 0;
  std::optional<Failure> failure;

  bool on_body(std::string_view chunk, std::optional<std::uint64_t> content_length) override {
    // A declared size over the cap is refused before the chunk is counted or handed on, so the
    // sink sees nothing of such a body.
    if (content_length && *content_length > max_bytes) {
      failure = Failure{"服务器声明的大小 " + std::to_string(*content_length) + " 字节超过上限 " +
                        std::to_string(max_bytes) + " 字节"};
      return false;
    }
    // The chunk is counted before the sink gets it, so the sink never receives more than max_bytes
    // in total. With a cap of 10, chunks of 6 and 5 bytes make 11: the first is delivered, the
    // second is not. A body of exactly 10 passes.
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
    if (options.abort && options.abort->load()) {
      // A failure already recorded, such as a crossed cap, keeps its own text and is not turned
      // into a stop.
      if (!failure) failure = Failure{"传输被中止", true};
      return true;
    }
    return false;
  }
};

}  // namespace

tl::expected<void, Failure> get_streamed(const std::string& url, std::uint64_t max_bytes, const Options& options,
                                         const ChunkSink& sink) {
  if (!is_https_url(url)) return tl::unexpected(Failure{"地址必须使用 HTTPS：" + url});
  // A copy, so that forcing fail_on_http_error leaves the caller's options alone. The Transfer
  // refers to this copy, which therefore has to be declared before it.
  Options o = options;
  o.fail_on_http_error = true;
  Transfer t(o, &sink, max_bytes);
  auto done = perform(url, o, nullptr, t);
  if (!done) return tl::unexpected(Failure{done.error()});
  // Checked before completed: a transfer ended by the receiver may also count as incomplete, and
  // the generic network text would then hide the real reason.
  if (t.failure) return tl::unexpected(*t.failure);
  if (done->http_error) return tl::unexpected(Failure{"服务器返回 HTTP " + std::to_string(done->status)});
  if (!done->completed) return tl::unexpected(Failure{"网络请求失败：" + done->error_text});
  return {};
}

tl::expected<std::string, std::string> get(const std::string& url, std::uint64_t max_bytes, const Options& options) {
  std::string body;
  auto r = get_streamed(url, max_bytes, options, [&](std::string_view chunk, std::optional<std::uint64_t>) {
    body.append(chunk);
    return true;
  });
  // The bytes gathered so far are dropped on failure, and only the text is passed on, so callers
  // cannot tell a stop from other failures by a flag.
  if (!r) return tl::unexpected(r.error().text);
  return body;
}

tl::expected<long, std::string> post_json(const std::string& url, std::string_view body,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const Options& options) {
  if (!is_https_url(url)) return tl::unexpected("地址必须使用 HTTPS：" + url);
  Options o = options;
  // POST answers are not followed to another address.
  o.follow_redirects = false;
  // The collector's answer is not read; a small cap keeps a chatty one in check.
  Transfer t(o, nullptr, 65536);
  // No "100-continue" round trip: collectors answer the whole request.
  Post post{body, {"Content-Type: application/json", "Expect:"}};
  // The caller's headers follow the two fixed ones; a repeated name is appended, not merged.
  for (const auto& [k, v] : headers) post.headers.push_back(k + ": " + v);
  auto done = perform(url, o, &post, t);
  if (!done) return tl::unexpected(done.error());
  // Only a stop counts as a failure here. An answer of 70000 bytes crosses the 65536 cap and sets
  // failure without stopped, yet its status is still returned, which is why the next check accepts
  // an incomplete transfer when failure is set.
  if (t.failure && t.failure->stopped) return tl::unexpected(t.failure->text);
  if (!done->completed && !t.failure) return tl::unexpected("网络请求失败：" + done->error_text);
  if (done->status == 0) return tl::unexpected(std::string("网络请求失败：没有收到应答"));
  // The status is returned as a value whatever it is, so a 404 or 500 that reaches this line is
  // for the caller to judge.
  return done->status;
}

}  // namespace net
