#include "internal/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace shell::internal {
namespace {

constexpr std::size_t kMaxMessageBytes = 256 * 1024;
constexpr int kPeerTimeoutMs = 2000;

ShellError errno_error(const std::string& what) {
  return ShellError{what + ": " + std::strerror(errno)};
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  auto s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    auto w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Connects to the running instance and hands `mine` over; true once it acknowledged.
tl::expected<void, ShellError> hand_over(const std::filesystem::path& socket_path, const Handover& mine) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return tl::unexpected(ShellError{"socket path too long"});
  // The running instance may hold the lock a moment before it listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(errno_error("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      nlohmann::json msg{{"args", mine.args}, {"cwd", mine.cwd}};
      auto text = msg.dump() + "\n";
      bool ok = write_all(fd, text.data(), text.size());
      ::shutdown(fd, SHUT_WR);
      char ack = 0;
      ok = ok && wait_readable(fd, kPeerTimeoutMs) && ::recv(fd, &ack, 1, 0) == 1 && ack == '+';
      ::close(fd);
      if (ok) return {};
      return tl::unexpected(ShellError{"the running instance did not acknowledge the launch"});
    }
    int err = errno;
    ::close(fd);
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() > deadline) {
      errno = err;
      return tl::unexpected(errno_error("connect to the running instance"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::filesystem::path runtime_dir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return d;
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
  auto dir = base / ("quillmere-" + std::to_string(::getuid()));
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

tl::expected<std::unique_ptr<InstanceGuard>, ShellError> InstanceGuard::acquire(
    const std::filesystem::path& dir, const std::string& name, const Handover& mine) {
  // A folder others can write to would let them plant the socket.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return tl::unexpected(errno_error("runtime folder " + dir.string()));
  if (st.st_uid != ::getuid() || (st.st_mode & 0022) != 0) {
    return tl::unexpected(ShellError{"runtime folder " + dir.string() + " is not private"});
  }
  auto lock_path = dir / (name + ".lock");
  auto socket_path = dir / (name + ".sock");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return tl::unexpected(errno_error("open " + lock_path.string()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return tl::unexpected(errno_error("lock " + lock_path.string()));
    }
    auto handed = hand_over(socket_path, mine);
    if (!handed) return tl::unexpected(handed.error());
    return std::unique_ptr<InstanceGuard>();
  }
  // We hold the lock, so a socket file left there belongs to a dead instance.
  ::unlink(socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::close(lock_fd);
    return tl::unexpected(errno_error("socket"));
  }
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) {
    ::close(fd);
    ::close(lock_fd);
    return tl::unexpected(ShellError{"socket path too long: " + socket_path.string()});
  }
  auto old_mask = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    auto e = errno_error("listen on " + socket_path.string());
    ::close(fd);
    ::close(lock_fd);
    return tl::unexpected(e);
  }
  return std::unique_ptr<InstanceGuard>(new InstanceGuard(lock_fd, fd, socket_path));
}

InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::release() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

std::optional<Handover> InstanceGuard::accept_one() {
  if (listen_fd_ < 0) return std::nullopt;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Handover> out;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
    std::string text;
    char buf[4096];
    while (text.size() < kMaxMessageBytes && wait_readable(fd, kPeerTimeoutMs)) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (msg.is_object() && msg.contains("args") && msg["args"].is_array() && msg.contains("cwd") &&
        msg["cwd"].is_string()) {
      Handover h;
      for (const auto& a : msg["args"]) {
        if (a.is_string()) h.args.push_back(a.get<std::string>());
      }
      h.cwd = msg["cwd"].get<std::string>();
      out = std::move(h);
      write_all(fd, "+", 1);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace shell::internal
