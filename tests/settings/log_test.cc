/*
 * Checks logging from its small parts up to the whole: the filter parser, the dated file names,
 * the queued writer, the export that copies logs to the desktop, and the one-time setup. The
 * writer takes lines from a queue on its own thread, so tests flush before they read a file back.
 * Injected clocks choose the UTC day and can hold the writer at a known point. The export tests
 * share a fixture with temporary desktop, home and log folders. Setup installs process-wide state,
 * so its test covers early loggers, filtering and file output in one go.
 */
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "internal/daily_log_writer.h"
#include "log.h"
#include "whole_file.h"

using namespace settings;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// 2025-03-01T23:59:59Z plus `s` seconds.
system_clock::time_point day_end(int s = 0) { return system_clock::from_time_t(1740873599 + s); }

}  // namespace

TEST(Logger, OneLoggerPerTarget) {
  auto a = settings::logger("app_lib::prefs");
  auto b = settings::logger("app_lib::prefs");
  auto c = settings::logger("app_lib::session");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(c->name(), "app_lib::session");
}

TEST(LogFilter, Directives) {
  using L = spdlog::level::level_enum;
  struct Case {
    const char* filter;
    const char* target;
    L want;
  };
  // Targets match by whole :: segments, so app_lib=debug covers app_lib::prefs but not app_libx,
  // and the more specific app_lib::session=trace beats app_lib=info. A target that no directive
  // matches takes the bare level, or off when the filter has none. A target written without a
  // level means trace. Blanks around the parts and the case of level names do not matter.
  const Case cases[] = {
      {"info,app_lib=debug", "app_lib", L::debug},
      {"info,app_lib=debug", "app_lib::prefs", L::debug},
      {"info,app_lib=debug", "app_libx", L::info},
      {"info,app_lib=debug", "hyper", L::info},
      {"warn,app_lib=info,app_lib::session=trace", "app_lib::session::x", L::trace},
      {"warn,app_lib=info,app_lib::session=trace", "app_lib::prefs", L::info},
      {"app_lib=error", "other", L::off},
      {"app_lib", "app_lib::log", L::trace},
      {" DEBUG , app_lib = Off ", "app_lib::log", L::off},
      {" DEBUG , app_lib = Off ", "other", L::debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    auto f = parse_log_filter(c.filter);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->level_for(c.target), c.want);
  }
  // One bad part spoils the whole filter: the valid info in "info,app_lib=loud" is not kept. A
  // filter of blanks and commas alone is refused like an empty one.
  for (const char* bad : {"", " , ", "info,app_lib=loud", "=debug", "a b=info", "verbose!"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_log_filter(bad).has_value());
  }
}

TEST(LogFiles, DailyNamesUseTheUtcDate) {
  EXPECT_EQ(daily_log_file_name(day_end()), "quillmere.log.2025-03-01");
  EXPECT_EQ(daily_log_file_name(day_end(1)), "quillmere.log.2025-03-02");
  EXPECT_EQ(rotated_log_suffix("quillmere.log.2025-01-10"), "2025-01-10");
  // An empty suffix is not the same as none: the trailing dot makes this a rotated name with an
  // empty date, while the bare name below has no suffix at all.
  EXPECT_EQ(rotated_log_suffix("quillmere.log."), "");
  EXPECT_EQ(rotated_log_suffix("quillmere.log"), std::nullopt);
  EXPECT_EQ(rotated_log_suffix("other.log.2025-01-10"), std::nullopt);
}

TEST(LogFiles, WriterStartsANewFileAfterMidnight) {
  qm_test::TempFolder tmp;
  auto clock = std::make_shared<base::ManualClock>();
  clock->set_wall(day_end(-5));
  auto writer = DailyLogWriter::open(tmp.path(), clock);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  (*writer)->push("before\n");
  (*writer)->flush();
  // The flush above must finish before the clock moves. A line still in the queue could otherwise
  // be written under the new date.
  clock->set_wall(day_end(1));
  (*writer)->push("after\n");
  (*writer)->flush();
  EXPECT_EQ(slurp(tmp.path() / "quillmere.log.2025-03-01"), "before\n");
  EXPECT_EQ(slurp(tmp.path() / "quillmere.log.2025-03-02"), "after\n");
}

// A clock whose second reading waits for the test: the writer's first read is
// open()'s own, its second holds the writer thread inside its first batch.
class HoldingClock final : public base::Clock {
 public:
  base::MonoTime now() override { return base::MonoTime(); }
  base::WallTime wall_now() override {
    std::unique_lock lock(m_);
    // Only the second reading blocks; later ones pass straight through, so the writer runs freely
    // after release. Waiting on the condition variable gives up the mutex, which lets
    // wait_until_held and release take it meanwhile.
    if (++calls_ == 2) {
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    // The time is fixed, so all lines of the test go to the same dated file.
    return day_end();
  }
  void sleep_for(std::chrono::nanoseconds) override {}
  void wait_until_held() {
    std::unique_lock lock(m_);
    // The count is tested under the lock, so this also returns when the writer arrived first and
    // its notification has already passed.
    cv_.wait(lock, [&] { return calls_ >= 2; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

TEST(LogFiles, FullQueueDropsInsteadOfWaiting) {
  qm_test::TempFolder tmp;
  auto clock = std::make_shared<HoldingClock>();
  auto writer = DailyLogWriter::open(tmp.path(), clock, /*capacity=*/3);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->push("0\n"));
  // The writer must have taken "0" out of the queue before the next pushes. If it still lay there
  // it would use one of the three places, and "3" would be dropped instead of "4".
  clock->wait_until_held();
  EXPECT_TRUE((*writer)->push("1\n"));
  EXPECT_TRUE((*writer)->push("2\n"));
  EXPECT_TRUE((*writer)->push("3\n"));
  EXPECT_FALSE((*writer)->push("4\n"));
  EXPECT_EQ((*writer)->dropped(), 1u);
  // The writer has to be released before the flush, which would otherwise wait for a thread that
  // is still held.
  clock->release();
  (*writer)->flush();
  EXPECT_EQ(slurp(tmp.path() / "quillmere.log.2025-03-01"), "0\n1\n2\n3\n");
}

TEST(LogFiles, WriterNeverFollowsALink) {
  qm_test::TempFolder tmp;
  fs::create_directories(tmp.path() / "logs");
  std::ofstream(tmp.path() / "victim") << "keep";
  // The link has the very name the writer would open for this date, so following it would write
  // into victim. Opening must fail instead.
  fs::create_symlink(tmp.path() / "victim", tmp.path() / "logs" / "quillmere.log.2025-03-01");
  auto clock = std::make_shared<base::ManualClock>();
  clock->set_wall(day_end());
  auto writer = DailyLogWriter::open(tmp.path() / "logs", clock);
  EXPECT_FALSE(writer.has_value());
  EXPECT_EQ(slurp(tmp.path() / "victim"), "keep");
}

// Gives each test its own folders, with desktop and home already on disk. folders.logs stays
// unset, because export_logs takes the log folder as a separate argument.
class LogExport : public ::testing::Test {
 protected:
  qm_test::TempFolder tmp;
  os::KnownFolders folders;
  fs::path logs;
  void SetUp() override {
    folders.desktop = tmp.path() / "Desktop";
    folders.home = tmp.path() / "home";
    fs::create_directories(folders.desktop);
    fs::create_directories(folders.home);
    logs = tmp.path() / "logs";
    fs::create_directories(logs);
  }
  // Writing again under the same name replaces the old text. The temporary stream closes at the
  // end of the statement, so the file is complete before an export reads it.
  void put(const std::string& name, const std::string& text) { std::ofstream(logs / name) << text; }
};

TEST_F(LogExport, CopiesRegularFilesIntoTheNewestDatedFolder) {
  put("quillmere.log.2025-01-02", "a");
  put("quillmere.log.2025-01-10", "b");
  put("notes.txt", "c");
  fs::create_directories(logs / "sub");
  std::ofstream(tmp.path() / "secret") << "not a log";
  // This name sorts after the real dates, so its suffix becomes the stamp of the export folder.
  fs::create_symlink(tmp.path() / "secret", logs / "quillmere.log.2099-01-01.link");
  auto out = export_logs(folders, logs);
  ASSERT_TRUE(out.has_value()) << out.error();
  // The link still counts for the name (names only), but is never read.
  EXPECT_EQ(*out, folders.desktop / "Quillmere-日志-2099-01-01.link");
  EXPECT_EQ(slurp(*out / "quillmere.log.2025-01-02"), "a");
  EXPECT_EQ(slurp(*out / "quillmere.log.2025-01-10"), "b");
  EXPECT_EQ(slurp(*out / "notes.txt"), "c");
  // symlink_status looks at the entry itself, so a copied link would be noticed even if it pointed
  // nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(*out / "quillmere.log.2099-01-01.link")));
  EXPECT_FALSE(fs::exists(*out / "sub"));
  // A second export the same day overwrites the copies.
  put("quillmere.log.2025-01-10", "b2");
  // The stamp comes from the file names and not from the clock, so the same names lead to the same
  // folder.
  ASSERT_EQ(export_logs(folders, logs), *out);
  EXPECT_EQ(slurp(*out / "quillmere.log.2025-01-10"), "b2");
}

TEST_F(LogExport, StampsAndFallbacks) {
  put("other.txt", "x");
  // No file here has a rotated name, which gives "unknown". The empty suffix added next does count
  // as a stamp and leaves the folder name ending in a dash.
  EXPECT_EQ(*export_logs(folders, logs), folders.desktop / "Quillmere-日志-unknown");
  put("quillmere.log.", "x");
  EXPECT_EQ(*export_logs(folders, logs), folders.desktop / "Quillmere-日志-");
  // folders still names the desktop, but it is gone from the disk, so the export goes to the home
  // folder.
  fs::remove_all(folders.desktop);
  EXPECT_EQ(*export_logs(folders, logs), folders.home / "Quillmere-日志-");
  os::KnownFolders nowhere;
  EXPECT_EQ(export_logs(nowhere, logs).error(), "找不到可写入的位置：home folder unknown");
}

TEST_F(LogExport, Failures) {
  auto empty = export_logs(folders, logs);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), logs.string() + " 中没有日志文件，无可导出");
  // The export folder is created before the lack of files is reported, so it stays behind, empty,
  // after this failure.
  EXPECT_TRUE(fs::is_directory(folders.desktop / "Quillmere-日志-unknown"));

  auto missing = export_logs(folders, tmp.path() / "nope");
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 tests for a prefix; the rest of the text depends on the system.
  EXPECT_EQ(missing.error().rfind("读取日志目录失败：", 0), 0u) << missing.error();

  // An export folder planted as a link elsewhere is refused, not written through.
  put("quillmere.log.2025-05-05", "x");
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", folders.desktop / "Quillmere-日志-2025-05-05");
  auto linked = export_logs(folders, logs);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().rfind("创建 ", 0), 0u) << linked.error();
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

// A desktop folder read from user-dirs.dirs with a NUL in it: the system
// would create and write "Desk" instead. Names that are not UTF-8 give no stamp.
TEST_F(LogExport, FolderNamesWithNulAreRefusedAndBadNamesGiveNoStamp) {
  put("quillmere.log.2025-05-05", "x");
  // The byte 0xff never occurs in UTF-8. The name would sort after the 2025 one, so the last check
  // of this test shows that it is passed over for the stamp.
  put("quillmere.log.\xff", "y");
  fs::create_directories(tmp.path() / "Desk");
  os::KnownFolders odd = folders;
  // The explicit length keeps all eight bytes of the name; built from the literal alone, the
  // string would end at the NUL and name the existing Desk.
  odd.desktop = tmp.path() / std::string("Desk\0top", 8);
  auto refused = export_logs(odd, logs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "创建 " + (odd.desktop / "Quillmere-日志-2025-05-05").string() + " 失败：path holds a NUL byte");
  EXPECT_TRUE(fs::is_empty(tmp.path() / "Desk"));
  auto bad_logs = export_logs(folders, tmp.path() / std::string("logs\0x", 6));
  ASSERT_FALSE(bad_logs.has_value());
  EXPECT_EQ(bad_logs.error(), "读取日志目录失败：path holds a NUL byte");
  EXPECT_EQ(*export_logs(folders, logs), folders.desktop / "Quillmere-日志-2025-05-05");
}

TEST(LogField, CutsLongTextsOnACharacterBoundaryAndNotesTheLength) {
  const std::string fits(kLogFieldMax, 'a');
  EXPECT_EQ(log_field(fits), fits);
  // The note gives the full length before the cut: 512 bytes that fit plus one make 513.
  EXPECT_EQ(log_field(fits + "b"), fits + "…（共 513 字节）");
  // "中" is three bytes: the cut never splits it.
  const std::string wide = std::string(kLogFieldMax - 1, 'a') + "中中";
  EXPECT_EQ(log_field(wide), std::string(kLogFieldMax - 1, 'a') + "…（共 517 字节）");
  EXPECT_EQ(log_field(""), "");
}

// init_logging installs process-wide state: this is the only test that calls it.
TEST(InitLogging, WritesTheDailyFileWithoutColour) {
  qm_test::TempFolder tmp;
  os::KnownFolders folders;
  // Neither folder exists yet; init_logging has to create both.
  folders.logs = tmp.path() / "state" / "logs";
  setenv("QUILLMERE_LOG", "info,app_lib=loud", 1);  // unparsable: the default filter applies
  setenv("NO_COLOR", "", 1);                         // empty: still coloured on the console
  // Obtained before the setup, this logger must still write to the file afterwards, and at debug
  // level.
  auto early = logger("app_lib::early");
  EXPECT_EQ(init_logging(folders), folders.logs);
  EXPECT_EQ(init_logging(os::KnownFolders{}), folders.logs);  // once only
  early->debug("early logger debug ms={}", 5);
  logger("app_lib::late")->info("中文 消息 path={}", "/x");
  logger("hyper")->debug("hidden");
  // The base library's own messages (a thread that died) land in the same file.
  base::NamedThread("failing-thread", [] { throw std::runtime_error("boom"); }).join();
  flush_logs();
  const std::string text = slurp(folders.logs / daily_log_file_name(system_clock::now()));
  EXPECT_NE(text.find(" INFO app_lib::log: 日志已启动 dir=" + folders.logs.string()), std::string::npos) << text;
  EXPECT_NE(text.find("DEBUG app_lib::early: early logger debug ms=5"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO app_lib::late: 中文 消息 path=/x"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR app_lib::thread: 线程异常退出 thread=failing-thread error=boom"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // Colour codes begin with the escape byte, so its absence shows that the file got plain text.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run.
  unsetenv("QUILLMERE_LOG");
  unsetenv("NO_COLOR");
}
