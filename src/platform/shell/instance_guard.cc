/*
 * Keeps one process per name running. An flock on a lock file decides in acquire who is first; a
 * later process sends its arguments and folder through hand_over and waits for a one-byte answer.
 * The first binds the socket, and serve starts a thread in listen_loop, which gathers each peer's
 * message, parses it and calls the launch handler before answering. release stops that thread
 * through wake_fd_ and joins it before closing what it uses. encode_handover and parse_handover
 * are the two ends of one wire form and must change together.
 */
#include "platform/shell/internal/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

namespace shell::internal {
namespace {

constexpr int kPeerTimeoutMs = 2000;

ShellError errno_error(const std::string& what) {
  return ShellError{what + ": " + std::strerror(errno)};
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  auto s = path.string();
  // The path must leave room for its terminating zero, so one that would fill sun_path exactly is
  // refused rather than cut short.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it, SIGPIPE would by
    // default end the process.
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
      auto text = encode_handover(mine);
      bool ok = write_all(fd, text.data(), text.size());
      ::shutdown(fd, SHUT_WR);
      char ack = 0;
      // An instance that rejects the message closes without answering; recv then returns 0 and the
      // launch counts as not acknowledged.
      ok = ok && wait_readable(fd, kPeerTimeoutMs) && ::recv(fd, &ack, 1, 0) == 1 && ack == '+';
      ::close(fd);
      if (ok) return {};
      return tl::unexpected(ShellError{"the running instance did not acknowledge the launch"});
    }
    int err = errno;
    ::close(fd);
    // ENOENT means the socket file is not there yet, ECONNREFUSED that nothing listens on it, as
    // with a file left by a dead instance. Both can pass once the lock holder is listening, so
    // only these are retried.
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
  // For user id 1000 this is "/tmp/quillmere-1000" by default. The mkdir result is ignored because
  // the folder may exist from an earlier run; acquire checks its owner and mode.
  auto dir = base / ("quillmere-" + std::to_string(::getuid()));
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

tl::expected<std::unique_ptr<InstanceGuard>, ShellError> InstanceGuard::acquire(
    const std::filesystem::path& dir, const std::string& name, const Handover& mine) {
  // A folder others can write to would let them plant the socket.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return tl::unexpected(errno_error("runtime folder " + dir.string()));
  // 0022 picks out the write bits of group and others: mode 0755 passes, 0775 does not.
  if (st.st_uid != ::getuid() || (st.st_mode & 0022) != 0) {
    return tl::unexpected(ShellError{"runtime folder " + dir.string() + " is not private"});
  }
  auto lock_path = dir / (name + ".lock");
  auto socket_path = dir / (name + ".sock");
  // release leaves this file in place. Were it unlinked, one process could hold a lock on the old
  // file while another locks a new file of the same name, and both would count as first.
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
  // bind creates the socket file under the umask, so 0177 leaves read and write for the owner
  // alone. The umask belongs to the whole process, hence the restore straight after.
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

// The order matters. The listener is joined first, since it still uses both descriptors and a
// closed number could be reused under it. The lock goes last: a successor that got it earlier
// could bind its own socket, which our unlink would then remove. Calling this from the launch
// handler would make the listener thread join itself.
void InstanceGuard::release() {
  if (wake_fd_ >= 0) {
    // An eventfd takes writes of exactly eight bytes, hence the 64-bit integer.
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
    listener_.join();
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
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

tl::expected<void, ShellError> InstanceGuard::serve(LaunchHandler on_launch, ServeLimits limits) {
  if (listen_fd_ < 0 || wake_fd_ >= 0) return tl::unexpected(ShellError{"the instance socket is not open or already served"});
  // The descriptor must exist before the thread starts, because listen_loop polls it. From here
  // on, a value of 0 or more also marks the guard as served.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return tl::unexpected(errno_error("eventfd"));
  listener_ = base::NamedThread("instance-listener", [this, on_launch = std::move(on_launch), limits] {
    listen_loop(on_launch, limits);
  });
  return {};
}

namespace {

struct Peer {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::string text;
};

enum class ReadState { More, Complete, Broken };

// Takes what the peer has sent so far without waiting.
ReadState read_available(Peer& peer, std::size_t max_bytes) {
  char buf[4096];
  for (;;) {
    auto n = ::recv(peer.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadState::More : ReadState::Broken;
    // End of stream counts as complete even without a newline; parse_handover decides whether the
    // text is a message, so a peer that sent nothing is closed unanswered.
    if (n == 0) return ReadState::Complete;
    std::string_view got(buf, static_cast<std::size_t>(n));
    // A message is one line; whatever follows its newline is not looked at.
    if (auto nl = got.find('\n'); nl != std::string_view::npos) {
      // The newline counts towards the limit: with 6 bytes stored and the newline at index 3, the
      // message is 10 bytes and just fits a limit of 10.
      if (peer.text.size() + nl + 1 > max_bytes) return ReadState::Broken;
      peer.text.append(got.substr(0, nl + 1));
      return ReadState::Complete;
    }
    if (peer.text.size() + got.size() > max_bytes) return ReadState::Broken;
    peer.text.append(got);
  }
}

int poll_timeout_ms(const std::vector<Peer>& peers, std::chrono::steady_clock::time_point now) {
  if (peers.empty()) return -1;
  auto first = std::min_element(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) {
                 return a.deadline < b.deadline;
               })->deadline;
  if (first <= now) return 0;
  // Rounding up keeps poll from returning just before the deadline and spinning: 0.4 ms left waits
  // 1 ms, not 0. The cap keeps the value within an int and merely costs an extra round.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

void InstanceGuard::listen_loop(const LaunchHandler& on_launch, const ServeLimits& limits) {
  std::vector<Peer> peers;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    // Slot 0 is the wake descriptor, slot 1 the listening socket and slot 2 + i belongs to
    // peers[i]. poll skips a negative descriptor, so slot 1 stays in place even at the cap.
    fds.push_back({wake_fd_, POLLIN, 0});
    // At the cap, later launches wait in the backlog until a slot frees.
    fds.push_back({peers.size() < limits.max_clients ? listen_fd_ : -1, POLLIN, 0});
    for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), poll_timeout_ms(peers, std::chrono::steady_clock::now()));
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && fds[0].revents != 0) break;
    const auto now = std::chrono::steady_clock::now();

    // Peers first (their pollfds line up with `peers` before any accept).
    for (std::size_t i = peers.size(); i-- > 0;) {
      auto& peer = peers[i];
      auto state = ReadState::More;
      if (r > 0 && fds[2 + i].revents != 0) state = read_available(peer, limits.max_message_bytes);
      if (state == ReadState::Complete) {
        if (auto h = parse_handover(peer.text)) {
          on_launch(std::move(*h));
          ::send(peer.fd, "+", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      // The deadline is checked after reading, so a message completed in this round is still
      // delivered. A complete peer is closed too: one connection carries one message.
      if (state != ReadState::More || now >= peer.deadline) {
        ::close(peer.fd);
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }

    if (r > 0 && (fds[1].revents & POLLIN) != 0) {
      while (peers.size() < limits.max_clients) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies these credentials, not the peer. A connection from another user is
        // closed and the loop goes on to the next one waiting.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
          ::close(fd);
          continue;
        }
        peers.push_back(Peer{fd, std::chrono::steady_clock::now() + limits.message_deadline, {}});
      }
    }
  }
  for (auto& p : peers) ::close(p.fd);
}

std::string encode_handover(const Handover& h) {
  nlohmann::json msg{{"args", h.args}, {"cwd", h.cwd}};
  // Arguments are bytes: one that is not UTF-8 is carried with U+FFFD
  // instead of ending the launch with an exception.
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<Handover> parse_handover(std::string_view text) {
  // With exceptions turned off, unreadable text gives a discarded value, which is_object() rejects
  // along with valid JSON of another kind.
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  auto args = msg.find("args");
  auto cwd = msg.find("cwd");
  if (args == msg.end() || !args->is_array() || cwd == msg.end() || !cwd->is_string()) return std::nullopt;
  Handover h;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    h.args.push_back(a.get<std::string>());
  }
  h.cwd = cwd->get<std::string>();
  return h;
}

}  // namespace shell::internal
