/*
 * Runs the file and folder helpers on real files and checks both the result on disk and the error
 * given for bad input. Tests that touch the disk do so inside a temporary folder of their own, so
 * they share no state and can run in any order. Errors are compared with std::errc conditions,
 * because callers can tell a refused link from a missing file or a foreign owner only by the code.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/os.h"
#include "temp_folder.h"

namespace fs = std::filesystem;

TEST(OsFiles, ReadAndWrite) {
  qm_test::TempFolder tmp;
  auto missing = os::read_file(tmp.path() / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(os::read_file(tmp.path()).error(), std::errc::is_a_directory);
  // The explicit length keeps the zero byte and what follows it; built from the bare literal, the
  // string would end after "a" and the test would miss a helper that stops at a zero.
  ASSERT_TRUE(os::write_file_synced(tmp.path() / "f", std::string("a\0b", 3)).has_value());
  EXPECT_EQ(*os::read_file(tmp.path() / "f"), std::string("a\0b", 3));
  // The shorter second write must replace the old content whole, leaving "c" and not "c" followed
  // by old bytes.
  ASSERT_TRUE(os::write_file_synced(tmp.path() / "f", "c").has_value());
  EXPECT_EQ(*os::read_file(tmp.path() / "f"), "c");
  EXPECT_TRUE(os::sync_folder(tmp.path()).has_value());
  EXPECT_FALSE(os::sync_folder(tmp.path() / "none").has_value());
}

TEST(OsFiles, CopyNeverFollowsLinks) {
  qm_test::TempFolder tmp;
  std::ofstream(tmp.path() / "src") << "data";
  fs::create_symlink(tmp.path() / "src", tmp.path() / "link");
  ASSERT_TRUE(os::copy_regular_file_nofollow(tmp.path() / "src", tmp.path() / "dst").has_value());
  EXPECT_EQ(*os::read_file(tmp.path() / "dst"), "data");
  EXPECT_EQ(os::copy_regular_file_nofollow(tmp.path() / "link", tmp.path() / "dst2").error(),
            std::errc::too_many_symbolic_link_levels);
  // A link as the destination is refused too. The read below shows that the file behind it was
  // neither overwritten nor emptied.
  EXPECT_EQ(os::copy_regular_file_nofollow(tmp.path() / "src", tmp.path() / "link").error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(*os::read_file(tmp.path() / "src"), "data");
  EXPECT_EQ(os::copy_regular_file_nofollow(tmp.path(), tmp.path() / "dst3").error(), std::errc::invalid_argument);
}

TEST(OsFiles, PrivateFolder) {
  qm_test::TempFolder tmp;
  // The parent "a" does not exist yet, so the helper has to create the missing levels above the
  // folder as well.
  const fs::path dir = tmp.path() / "a" / "quillmere-logs-x";
  ASSERT_TRUE(os::ensure_private_folder(dir).has_value());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder that is open to everyone must be narrowed back to 0700, not accepted as it
  // is.
  chmod(dir.c_str(), 0777);
  ASSERT_TRUE(os::ensure_private_folder(dir).has_value());
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::create_directories(tmp.path() / "target");
  // The link leads to an ordinary folder of the same user, so the link alone is the reason for the
  // refusal.
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "planted");
  EXPECT_EQ(os::ensure_private_folder(tmp.path() / "planted").error(), std::errc::too_many_symbolic_link_levels);

  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(os::ensure_private_folder(tmp.path() / "file").has_value());

  if (geteuid() == 0) {  // only root can hand a folder to another user
    fs::create_directories(tmp.path() / "theirs");
    ASSERT_EQ(chown((tmp.path() / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(os::ensure_private_folder(tmp.path() / "theirs").error(), std::errc::permission_denied);
  }
}

TEST(OsFiles, FallbackLogFolderIsPerUser) {
  os::KnownFolders f;
  f.temp = "/tmp";
  // The user id in the name keeps users who share one temp folder apart: id 1000 gets
  // /tmp/quillmere-logs-1000.
  EXPECT_EQ(os::fallback_log_folder(f), fs::path("/tmp") / ("quillmere-logs-" + std::to_string(geteuid())));
}
