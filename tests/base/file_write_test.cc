/*
 * Tries the two ways of writing a file on a real temporary folder: replace_file, which prepares a
 * temporary file and renames it over the target, and write_file, which refuses links and can
 * insist on a new file. Results are read back from disk, and counting the folder's entries shows
 * leftovers. Together the tests hold that a replacement keeps the file's mode and a link to it,
 * and that a failed one keeps the old content.
 */
#include "base/file_write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "temp_folder.h"

namespace fs = std::filesystem;

namespace {
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::size_t entries(const fs::path& dir) {
  // Hidden names count too, so a leftover temporary file, whose name starts with a dot, shows up.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
}  // namespace

TEST(ReplaceFile, CreatesThenReplacesLeavingNoTemporaryFile) {
  qm_test::TempFolder dir;
  const fs::path f = dir.path() / "preferences.json";
  ASSERT_TRUE(base::replace_file(f, "one"));
  ASSERT_TRUE(base::replace_file(f, "two"));
  EXPECT_EQ(slurp(f), "two");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(ReplaceFile, KeepsTheModeOfTheFileItReplaces) {
  qm_test::TempFolder dir;
  const fs::path f = dir.path() / "notes.md";
  ASSERT_TRUE(base::write_file(f, "old", {.mode = 0600}));
  ::chmod(f.c_str(), 0640);
  // The umask does not affect chmod, so the file now has exactly 0640, which differs from the mode
  // it was created with.
  ASSERT_TRUE(base::replace_file(f, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ReplaceFile, WritesThroughASymbolicLinkAndKeepsTheLink) {
  qm_test::TempFolder dir;
  fs::create_directory(dir.path() / "real");
  const fs::path target = dir.path() / "real" / "preferences.json";
  ASSERT_TRUE(base::write_file(target, "old"));
  const fs::path link = dir.path() / "preferences.json";
  // A relative link target is resolved from the link's own folder, not from the working directory.
  fs::create_symlink("real/preferences.json", link);
  ASSERT_TRUE(base::replace_file(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "new");
}

// A write killed between creating its temporary file and the rename leaves
// the file behind; only the target's sole writer may clear such files, and
// only files of exactly that shape.
TEST(ReplaceFile, SoleWriterClearsTemporaryFilesAKilledWriteLeft) {
  for (bool sole : {true, false}) {
    SCOPED_TRACE(sole ? "sole writer" : "other writers may be mid-write");
    qm_test::TempFolder dir;
    const fs::path f = dir.path() / "preferences.json";
    ASSERT_TRUE(base::write_file(dir.path() / ".preferences.json.tmp-0123456789ab", "{\"half\""));
    ASSERT_TRUE(base::write_file(dir.path() / ".preferences.json.tmp-mine", "kept: not our shape"));
    ASSERT_TRUE(base::write_file(dir.path() / ".notes.md.tmp-0123456789ab", "another target's"));
    ASSERT_TRUE(base::write_file(dir.path() / "elsewhere", "linked"));
    // The name has the right shape, so it is being a link that must spare it, along with the file
    // it points to.
    fs::create_symlink("elsewhere", dir.path() / ".preferences.json.tmp-aaaaaaaaaaaa");
    ASSERT_TRUE(base::replace_file(f, "new", {.sole_writer = sole}));
    EXPECT_EQ(slurp(f), "new");
    // A sole writer knows that nobody is still writing this file; with other writers it may be in
    // use and has to stay.
    EXPECT_EQ(fs::exists(dir.path() / ".preferences.json.tmp-0123456789ab"), !sole);
    EXPECT_TRUE(fs::exists(dir.path() / ".preferences.json.tmp-mine"));
    EXPECT_TRUE(fs::exists(dir.path() / ".notes.md.tmp-0123456789ab"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / ".preferences.json.tmp-aaaaaaaaaaaa"));
    EXPECT_EQ(slurp(dir.path() / "elsewhere"), "linked");
  }
}

TEST(ReplaceFile, FailedWriteLeavesTheTargetAndNoTemporaryFile) {
  qm_test::TempFolder dir;
  const fs::path f = dir.path() / "keep.txt";
  ASSERT_TRUE(base::write_file(f, "precious"));
  // A file-size limit makes the write fail the way a full disk does, even for root.
  std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // Lowering just the soft limit lets the process raise it again without privileges.
  tiny.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  // The result is checked after the old limit is back, because a failed ASSERT returns at once and
  // would leave the process limited to four bytes.
  auto r = base::replace_file(f, "a longer text than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().op, "write");
  EXPECT_EQ(slurp(f), "precious");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteFile, RefusesToFollowALinkAndExclusiveRefusesAnExistingFile) {
  qm_test::TempFolder dir;
  const fs::path victim = dir.path() / "victim";
  ASSERT_TRUE(base::write_file(victim, "safe"));
  fs::create_symlink(victim, dir.path() / "link");
  EXPECT_FALSE(base::write_file(dir.path() / "link", "evil"));
  EXPECT_EQ(slurp(victim), "safe");
  auto again = base::write_file(victim, "x", {.exclusive = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::errc::file_exists);
}
