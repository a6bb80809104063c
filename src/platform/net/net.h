#pragma once
// The program's one HTTPS client, libcurl with OpenSSL, for the model
// downloads, the updater and the analytics client: https only (for each
// redirect too), peer and host name always verified, one user agent, the
// same time-outs and callbacks.
//
// Requests with a byte cap on every answer:
//   net::Options o;                                      // default time-outs
//   auto text = net::get("https://…/latest.json", 1 << 20, o);
//   auto ok = net::get_streamed(url, cap, o, [&](std::string_view chunk, std::optional<std::uint64_t> total) {
//     return write(chunk);                               // false stops the transfer
//   });
//   auto r = net::post_json(url, body, {{"App-Key", key}}, o);   // status code
//
// One transfer with a receiver of one's own (the model downloads):
//   struct Into final : net::Receiver {
//     bool on_body(std::string_view chunk, std::optional<std::uint64_t> length) override { return write(chunk); }
//     bool stop_requested() override { return cancel.load(); }
//   } into;
//   o.fail_on_http_error = true;
//   auto done = net::perform(url, o, nullptr, into);
//   if (!done) …done.error()…                      // no client could be made
//   else if (done->http_error) …done->status…
//   else if (!done->completed) …done->error_text…  // libcurl's words
//
// Thread-safety: any thread; each call is a transfer of its own, and the
// receiver or sink is called on the calling thread. Errors: the request
// functions answer Chinese texts naming what failed; perform's only error is
// a client that could not be made, how a transfer ended is an Outcome for the
// caller to word.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace net {

struct Options {
  std::chrono::milliseconds connect_timeout{15000};
  // Fewer than `min_bytes_per_second` for this long (whole seconds, at least
  // one) ends the transfer; with the default of 1: no byte for this long.
  std::chrono::milliseconds stall_timeout{30000};
  long min_bytes_per_second = 1;
  // The whole transfer; zero: no limit beyond the stall time-out.
  std::chrono::milliseconds total_timeout{0};
  bool follow_redirects = true;
  long max_redirects = 5;
  // A status of 400 or more ends the transfer before its body.
  bool fail_on_http_error = false;
  // Receive buffer; zero: libcurl's own size.
  long buffer_bytes = 0;
  // Extra trust anchor (PEM file) for tests against a local server; verification
  // stays on either way.
  std::optional<std::filesystem::path> test_ca_file;
  // Checked while a request of the functions below runs: set, it ends the
  // transfer at once (perform's receiver decides that for itself).
  const std::atomic<bool>* abort = nullptr;
};

// A POST body and its extra header lines ("Name: value"; "Name:" removes one).
struct Post {
  std::string_view body;
  std::vector<std::string> headers;
};

// What the owner of a transfer hears while it runs.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // A chunk of the body, with the length the current answer announced (its
  // Content-Length; a redirect's answer does not count). False stops the transfer.
  virtual bool on_body(std::string_view chunk, std::optional<std::uint64_t> length) = 0;
  // Asked now and then while the transfer runs, a stalled one too: true ends it at once.
  virtual bool stop_requested() = 0;
};

struct Outcome {
  bool completed = false;   // libcurl saw the transfer through
  bool http_error = false;  // ended by a status of 400 or more (fail_on_http_error)
  long status = 0;          // the last answer's HTTP status; 0 when none came
  std::optional<std::uint64_t> length;  // the length the last answer announced
  std::string error_text;   // why it did not complete, in libcurl's words
};

// True for an address whose scheme is https (any case) with a host part.
bool is_https_url(std::string_view url);

// Runs one transfer: a GET, or a POST when `post` is given.
tl::expected<Outcome, std::string> perform(const std::string& url, const Options& options, const Post* post,
                                           Receiver& receiver);

// A body chunk and the announced length (Content-Length), when there is one.
// Answer false to stop the transfer.
using ChunkSink = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)>;

struct Failure {
  std::string text;
  bool stopped = false;  // the sink or the abort flag ended it
};

// GET; the body goes to `sink`. Fails for non-2xx answers, network errors,
// an announced or actual length above `max_bytes`. `fail_on_http_error` is
// always on here.
tl::expected<void, Failure> get_streamed(const std::string& url, std::uint64_t max_bytes, const Options& options,
                                         const ChunkSink& sink);

// GET into memory.
tl::expected<std::string, std::string> get(const std::string& url, std::uint64_t max_bytes, const Options& options);

// POST of a JSON body, never following a redirect; answers the HTTP status
// (any status: the caller decides what a refusal means). Fails only when no
// answer came.
tl::expected<long, std::string> post_json(const std::string& url, std::string_view body,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const Options& options);

}  // namespace net
