#pragma once
// Single-instance guard: an flock'ed file plus a Unix socket in the user's
// runtime folder. The first process holds the lock and listens; a later one
// finds the lock taken, hands its arguments and working folder over the
// socket and is told to exit.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell.h"

namespace shell::internal {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// $XDG_RUNTIME_DIR, else a private folder under the temporary folder.
std::filesystem::path runtime_dir();

class InstanceGuard {
 public:
  // nullptr (no error): another instance runs and has taken `mine`.
  static tl::expected<std::unique_ptr<InstanceGuard>, ShellError> acquire(
      const std::filesystem::path& dir, const std::string& name, const Handover& mine);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Readable when a later launch is waiting.
  int listen_fd() const { return listen_fd_; }
  // Takes one waiting launch; nullopt for a peer of another user or a broken
  // message. Does not block when listen_fd() was readable.
  std::optional<Handover> accept_one();
  // Gives up the lock and the socket (before a restart re-executes).
  void release();

 private:
  InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

}  // namespace shell::internal
