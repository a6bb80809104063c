/*
 * These tests run the single-instance guard over a real Unix socket in a temporary folder, and the
 * autostart entry in a folder of its own. A first guard acquires the name and serves on a
 * listener; a later acquire finds it, sends its arguments and folder as one line of JSON, and
 * returns no guard. Accepted launches travel from the serve callback through a channel to the
 * test, which waits on it with a time limit. Raw socket peers take the place of the second launch
 * where a test needs silence, partial text or invalid messages.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "base/channel.h"
#include "temp_folder.h"

#include "platform/shell/internal/instance_guard.h"
#include "platform/shell/internal/xdg_autostart.h"

namespace fs = std::filesystem;
using shell::internal::Handover;
using shell::internal::InstanceGuard;

namespace {

// A raw peer of the instance socket, for the ways a launch can misbehave.
class RawPeer {
 public:
  // Connects at once and keeps the outcome for connected(). The address is zeroed and one byte
  // less than its size is copied, so the path stays terminated.
  explicit RawPeer(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawPeer() { close(); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into a false return; without it SIGPIPE
  // would end the test process. The dripping peer relies on this, as it writes until the instance
  // hangs up.
  bool send(std::string_view text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }
  // Only the write side is shut: the instance sees the end of the message, while the peer can
  // still read the answer.
  void end_message() { ::shutdown(fd_, SHUT_WR); }
  // What the instance answered before closing: "+" for an accepted launch;
  // nullopt when it did not close within `limit`.
  std::optional<std::string> answer(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string got;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The limit applies to each wait, so it starts again after every chunk received.
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
      char buf[64];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly close and a reset both end the answer, and what came before is returned. An
      // empty string therefore means the instance hung up without accepting.
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  void close() {
    // Setting fd_ to -1 makes a second close do nothing, so a test may close a peer early and the
    // destructor may follow.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The channel is shared because the serve callback keeps its own reference to it.
struct Served {
  std::unique_ptr<InstanceGuard> guard;
  std::shared_ptr<base::Channel<Handover>> launches = std::make_shared<base::Channel<Handover>>();
};

// On failure the returned guard is null, so callers assert on it before going on.
Served serve(const fs::path& dir, shell::internal::ServeLimits limits = {}) {
  Served s;
  auto g = InstanceGuard::acquire(dir, "test.app", {});
  EXPECT_TRUE(g && *g);
  if (!g || !*g) return s;
  s.guard = std::move(*g);
  // The callback captures this copy of the pointer and not `s`, which is local to this function.
  auto launches = s.launches;
  EXPECT_TRUE(s.guard->serve([launches](Handover h) { launches->send(std::move(h)); }, limits));
  return s;
}

std::optional<Handover> next_launch(base::Channel<Handover>& ch, std::chrono::milliseconds limit) {
  std::optional<Handover> out;
  ch.recv_for(limit, out);
  return out;
}

TEST(InstanceGuard, SecondLaunchHandsOverArgumentsAndFolder) {
  qm_test::TempFolder tmp("qm-guard");
  const fs::path dir = tmp.path();
  auto first = serve(dir);
  ASSERT_TRUE(first.guard);
  // Success with a null guard means that another instance took the launch; an error would mean
  // that neither happened.
  auto second = InstanceGuard::acquire(dir, "test.app", Handover{{"quillmere", "--flag", "参数"}, "/work/folder"});
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(*second) << "the second launch must not become an instance";
  auto got = next_launch(*first.launches, std::chrono::seconds(20));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, (std::vector<std::string>{"quillmere", "--flag", "参数"}));
  EXPECT_EQ(got->cwd, "/work/folder");
}

// Silent and dripping peers once held the UI thread for two seconds each; a
// real launch behind eight of them now is served at once.
TEST(InstanceGuard, StalledPeersDoNotHoldUpALaunchAndAreDroppedAtTheirDeadline) {
  qm_test::TempFolder tmp("qm-guard-stall");
  const fs::path dir = tmp.path();
  shell::internal::ServeLimits limits;
  // Short enough for the test to see stalled peers dropped, well inside the 20 seconds that
  // answer() waits.
  limits.message_deadline = std::chrono::milliseconds(1500);
  auto first = serve(dir, limits);
  ASSERT_TRUE(first.guard);
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<RawPeer>(dir / "test.app.sock"));
    ASSERT_TRUE(silent.back()->connected());
  }
  RawPeer dripping(dir / "test.app.sock");
  ASSERT_TRUE(dripping.send("{\"args\":"));

  auto second = InstanceGuard::acquire(dir, "test.app", Handover{{"quillmere"}, "/"});
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(*second);
  EXPECT_TRUE(next_launch(*first.launches, std::chrono::seconds(20)));

  // The dripping peer keeps sending; its whole message has one deadline.
  std::atomic<bool> stop{false};
  // A space every 100 ms would keep renewing an idle timeout. The peer is dropped all the same, so
  // the deadline runs for the message as a whole. This thread only writes while the main thread
  // reads the same socket, and it is joined before the peer is destroyed.
  std::thread drip([&] {
    while (!stop && dripping.send(" ")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  auto dripped = dripping.answer();
  stop = true;
  drip.join();
  EXPECT_EQ(dripped, std::optional<std::string>(""));
  for (auto& p : silent) EXPECT_EQ(p->answer(), std::optional<std::string>("")) << "closed without an answer";
  EXPECT_FALSE(first.launches->try_recv());
}

TEST(InstanceGuard, OnlyCompleteValidMessagesArePosted) {
  qm_test::TempFolder tmp("qm-guard-bad");
  const fs::path dir = tmp.path();
  auto first = serve(dir);
  ASSERT_TRUE(first.guard);
  const std::pair<const char*, std::string> cases[] = {
      {"cut short", "{\"args\":[\"a\"],\"cw"},
      {"not json", "hello\n"},
      {"argument not a string", "{\"args\":[\"a\",1],\"cwd\":\"/\"}\n"},
      {"folder not a string", "{\"args\":[],\"cwd\":5}\n"},
      {"no folder", "{\"args\":[]}\n"},
      {"not an object", "[]\n"},
      {"too long", std::string(300 * 1024, ' ')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    RawPeer p(dir / "test.app.sock");
    ASSERT_TRUE(p.connected());
    // The result is ignored, since the instance may hang up before the 300 KiB message has been
    // fully sent.
    p.send(text);
    p.end_message();
    EXPECT_EQ(p.answer(), std::optional<std::string>(""));
  }
  EXPECT_FALSE(first.launches->try_recv());
  RawPeer good(dir / "test.app.sock");
  good.send("{\"args\":[\"x\"],\"cwd\":\"/w\"}\ntrailing bytes are not read");
  EXPECT_EQ(good.answer(), std::optional<std::string>("+")) << "a newline ends the message without a shutdown";
  auto got = next_launch(*first.launches, std::chrono::seconds(20));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, std::vector<std::string>{"x"});
}

TEST(InstanceGuard, PeersBeyondTheCapWaitForAFreeSlot) {
  qm_test::TempFolder tmp("qm-guard-cap");
  const fs::path dir = tmp.path();
  shell::internal::ServeLimits limits;
  limits.max_clients = 2;
  // Far longer than the waits below, so a slot can come free only when a peer closes and not
  // because its deadline passed.
  limits.message_deadline = std::chrono::seconds(60);
  auto first = serve(dir, limits);
  ASSERT_TRUE(first.guard);
  RawPeer a(dir / "test.app.sock"), b(dir / "test.app.sock");
  ASSERT_TRUE(a.connected() && b.connected());
  RawPeer third(dir / "test.app.sock");  // sits in the backlog
  // The kernel completes the connection and buffers the data before the instance accepts it, so
  // connecting and sending succeed with both slots taken.
  ASSERT_TRUE(third.connected());
  ASSERT_TRUE(third.send("{\"args\":[],\"cwd\":\"/\"}\n"));
  EXPECT_FALSE(next_launch(*first.launches, std::chrono::milliseconds(300)));
  a.close();
  EXPECT_TRUE(next_launch(*first.launches, std::chrono::seconds(20))) << "served once a slot freed";
  EXPECT_EQ(third.answer(), std::optional<std::string>("+"));
}

TEST(InstanceGuard, ReleaseStopsTheListenerWithPeersConnected) {
  qm_test::TempFolder tmp("qm-guard-release");
  const fs::path dir = tmp.path();
  shell::internal::ServeLimits limits;
  limits.message_deadline = std::chrono::seconds(60);
  auto first = serve(dir, limits);
  ASSERT_TRUE(first.guard);
  RawPeer silent(dir / "test.app.sock");
  ASSERT_TRUE(silent.connected());
  first.guard->release();
  // Five seconds is well under the 60-second message deadline, so it must be the release that
  // closed this peer.
  EXPECT_EQ(silent.answer(std::chrono::seconds(5)), std::optional<std::string>(""));
  EXPECT_FALSE(fs::exists(dir / "test.app.sock"));
}

TEST(InstanceGuard, MessageRoundTripsAndCarriesArgumentsThatAreNotUtf8) {
  Handover h{{"quillmere", "--open", "文件.txt"}, "/home/用户"};
  auto text = shell::internal::encode_handover(h);
  EXPECT_EQ(text.back(), '\n');
  auto back = shell::internal::parse_handover(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->cwd, h.cwd);
  // A file name of bytes; encoding it once threw and ended the launch.
  auto odd = shell::internal::parse_handover(shell::internal::encode_handover({{"a\xff" "b"}, "/"}));
  ASSERT_TRUE(odd);
  // The byte 0xff is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD: the launch goes
  // through but the name is changed. The literals are split because a hex escape would take the
  // following "b" as another digit.
  EXPECT_EQ(odd->args, std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
}

TEST(InstanceGuard, ReleasedGuardCanBeTakenAgainAndStaleSocketIsReplaced) {
  qm_test::TempFolder tmp("qm-guard2");
  const fs::path dir = tmp.path();
  // An ordinary file where the socket belongs, with nobody listening behind it, must not block a
  // launch.
  std::ofstream(dir / "test.app.sock") << "stale";
  auto first = InstanceGuard::acquire(dir, "test.app", {});
  ASSERT_TRUE(first && *first);
  (*first)->release();
  // The first guard object still exists here, so it is release() and not destruction that gives up
  // the name.
  auto again = InstanceGuard::acquire(dir, "test.app", {});
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(*again);
}

TEST(InstanceGuard, RefusesAFolderOthersCanWrite) {
  qm_test::TempFolder tmp("qm-guard3");
  const fs::path dir = tmp.path();
  ::chmod(dir.c_str(), 0777);
  auto r = InstanceGuard::acquire(dir, "test.app", {});
  ASSERT_FALSE(r);
  // Mode 0777 lets other users replace the socket, so acquiring fails with an error instead of
  // returning a null guard.
  EXPECT_NE(r.error().text.find("not private"), std::string::npos);
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  qm_test::TempFolder tmp("qm-autostart");
  const fs::path dir = tmp.path();
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  // XDG_CONFIG_HOME points into the temporary folder by now, which keeps the entry out of the
  // user's real configuration.
  shell::internal::XdgAutostart a("quillmere", "/usr/bin/quillmere");
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), true);
  EXPECT_EQ(a.entry_path(), dir / "autostart" / "quillmere.desktop");
  std::ifstream in(a.entry_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\"/usr/bin/quillmere\""), std::string::npos);
  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.disable()) << "disabling twice is harmless";
}

}  // namespace
