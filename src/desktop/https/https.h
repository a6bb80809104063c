#pragma once
// HTTPS requests of the desktop services (update manifest and package, the
// analytics collector): libcurl with OpenSSL, https only (for redirects too),
// peer and host name always verified, a byte cap on every answer.
//
//   https::Settings s;                                   // default time-outs
//   auto text = https::get("https://…/latest.json", 1 << 20, s);
//   auto ok = https::get_streamed(url, cap, s, [&](std::string_view chunk, std::optional<std::uint64_t> total) {
//     return write(chunk);                               // false stops the transfer
//   });
//   auto r = https::post_json(url, body, {{"App-Key", key}}, s);   // status code
//
// Thread-safety: every function may be called from any thread; each call is
// one transfer of its own. Errors: Chinese texts naming what failed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace https {

struct Settings {
  std::chrono::milliseconds connect_timeout{15000};
  // Fewer than `min_bytes_per_second` for this long (whole seconds, at least
  // one) ends the transfer; with the default of 1: no byte for this long.
  std::chrono::milliseconds stall_timeout{30000};
  long min_bytes_per_second = 1;
  // The whole transfer; zero: no limit beyond the stall time-out.
  std::chrono::milliseconds total_timeout{0};
  long max_redirects = 5;
  // Extra trust anchor (PEM file) for tests against a local server. Never set
  // by the application; verification stays on either way.
  std::optional<std::filesystem::path> test_ca_file;
  // Checked while the transfer runs: set, it ends the transfer at once.
  const std::atomic<bool>* abort = nullptr;
};

// True for an address whose scheme is https (any case) with a host part.
bool is_https_url(std::string_view url);

// A body chunk and the announced length (Content-Length), when there is one.
// Answer false to stop the transfer; the call then fails with `stopped_text`.
using ChunkSink = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)>;

struct Failure {
  std::string text;
  bool stopped = false;  // the sink or the abort flag ended it
};

// GET; the body goes to `sink`. Fails for non-2xx answers, network errors,
// an announced or actual length above `max_bytes`.
tl::expected<void, Failure> get_streamed(const std::string& url, std::uint64_t max_bytes, const Settings& settings,
                                         const ChunkSink& sink);

// GET into memory.
tl::expected<std::string, std::string> get(const std::string& url, std::uint64_t max_bytes, const Settings& settings);

// POST of a JSON body; answers the HTTP status (any status: the caller
// decides what a refusal means). Fails only when no answer came.
tl::expected<long, std::string> post_json(const std::string& url, std::string_view body,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const Settings& settings);

}  // namespace https
