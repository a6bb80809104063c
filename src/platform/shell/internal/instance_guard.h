#pragma once
// Single-instance guard: an flock'ed file plus a Unix socket in the user's
// runtime folder. The first process holds the lock and listens; a later one
// finds the lock taken, hands its arguments and working folder over the
// socket and is told to exit.
//
// The running instance serves the socket on its own thread
// ("instance-listener"): a peer that connects and then stalls or drips bytes
// costs that thread a slot until the peer's deadline, never the UI thread.
// Only a complete, valid message reaches the `on_launch` handler.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"
#include "platform/shell/shell.h"

namespace shell::internal {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The wire form of a launch: one line of JSON, {"args": [...], "cwd": "..."}.
std::string encode_handover(const Handover& h);
// nullopt unless `text` is exactly one such message (a trailing newline allowed).
std::optional<Handover> parse_handover(std::string_view text);

// $XDG_RUNTIME_DIR, else a private folder under the temporary folder.
std::filesystem::path runtime_dir();

struct ServeLimits {
  // From accept to the message's last byte; a slower peer is dropped.
  std::chrono::milliseconds message_deadline{2000};
  // Peers held at once; more wait in the listen backlog.
  std::size_t max_clients = 16;
  std::size_t max_message_bytes = 256 * 1024;
};

class InstanceGuard {
 public:
  using LaunchHandler = std::function<void(Handover)>;

  // nullptr (no error): another instance runs and has taken `mine`.
  static tl::expected<std::unique_ptr<InstanceGuard>, ShellError> acquire(
      const std::filesystem::path& dir, const std::string& name, const Handover& mine);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts the listener thread. `on_launch` runs on that thread, once per
  // complete, valid message, before the peer is acknowledged; the owner posts
  // it to wherever it is handled. Call at most once.
  tl::expected<void, ShellError> serve(LaunchHandler on_launch, ServeLimits limits = {});
  // Stops the listener (joining it) and gives up the lock and the socket
  // (before a restart re-executes). Idempotent.
  void release();

 private:
  InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  void listen_loop(const LaunchHandler& on_launch, const ServeLimits& limits);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: written once to stop the listener
  std::filesystem::path socket_path_;
  base::NamedThread listener_;
};

}  // namespace shell::internal
