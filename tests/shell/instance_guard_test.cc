/*
 * Exercises the single-instance guard and the autostart entry with real folders and sockets and a
 * real environment variable. Every test works in a folder of its own and removes it as its last
 * step. The guard tests acquire more than once for one folder and name inside a single process, so
 * which guard is still held at each step decides what the next acquire returns.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/instance_guard.h"
#include "internal/xdg_autostart.h"

namespace fs = std::filesystem;
using shell::internal::Handover;
using shell::internal::InstanceGuard;

namespace {

// An assertion that fails leaves its folder behind, so leftovers under the same process id are
// cleared first. The mode is set explicitly because the umask could otherwise leave group access,
// which the guard may refuse.
fs::path private_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

TEST(InstanceGuard, SecondLaunchHandsOverArgumentsAndFolder) {
  auto dir = private_dir("qm-guard");
  auto first = InstanceGuard::acquire(dir, "test.app", {});
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(*first);

  // Runs on its own thread because this one has to stay free to accept the hand-over.
  auto second = std::async(std::launch::async, [&] {
    return InstanceGuard::acquire(dir, "test.app", Handover{{"quillmere", "--flag", "参数"}, "/work/folder"});
  });
  // The running instance takes the waiting launch when its socket is readable.
  pollfd p{(*first)->listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the second launch never connected";
  auto got = (*first)->accept_one();
  ASSERT_TRUE(got);
  auto result = second.get();
  ASSERT_TRUE(result) << result.error().text;
  // Success with an empty guard means handed over; an error would mean that the attempt failed.
  EXPECT_FALSE(*result) << "the second launch must not become an instance";
  EXPECT_EQ(got->args, (std::vector<std::string>{"quillmere", "--flag", "参数"}));
  EXPECT_EQ(got->cwd, "/work/folder");
  fs::remove_all(dir);
}

TEST(InstanceGuard, ReleasedGuardCanBeTakenAgainAndStaleSocketIsReplaced) {
  auto dir = private_dir("qm-guard2");
  // A plain file occupies the socket's path, so binding there fails unless acquire removes it.
  std::ofstream(dir / "test.app.sock") << "stale";
  auto first = InstanceGuard::acquire(dir, "test.app", {});
  ASSERT_TRUE(first && *first);
  (*first)->release();
  // The variable first is still in scope, so only release() can have freed the name.
  auto again = InstanceGuard::acquire(dir, "test.app", {});
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(*again);
  fs::remove_all(dir);
}

TEST(InstanceGuard, RefusesAFolderOthersCanWrite) {
  auto dir = private_dir("qm-guard3");
  ::chmod(dir.c_str(), 0777);
  auto r = InstanceGuard::acquire(dir, "test.app", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("not private"), std::string::npos);
  fs::remove_all(dir);
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  auto dir = private_dir("qm-autostart");
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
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
  fs::remove_all(dir);
}

}  // namespace
