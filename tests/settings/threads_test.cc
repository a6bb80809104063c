// Runs under ThreadSanitizer too (label tsan): the store's lock and the log
// writer's queue are the settings code that several threads share.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/internal/daily_log_writer.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "whole_file.h"

using namespace settings;
using namespace logging;

// Two writers each count up under a shortcut key of their own while a third thread keeps loading.
// A load may see any state between edits, so its result is dropped and only the end state is
// checked.
TEST(SettingsThreads, UpdatesAndLoadsInterleave) {
  qm_test::TempFolder tmp;
  os::KnownFolders folders;
  folders.config = tmp.path() / "config";
  constexpr int kEdits = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kEdits; ++i) {
        auto r = update_prefs(folders, [&](Preferences& p) { p.shortcuts["t" + std::to_string(t)] = std::to_string(i); });
        ASSERT_TRUE(r.has_value()) << r.error();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kEdits; ++i) (void)load_prefs(folders);  // readers take no lock
  });
  for (auto& t : threads) t.join();
  Preferences p = load_prefs(folders);
  EXPECT_EQ(p.shortcuts.at("t0"), std::to_string(kEdits));
  EXPECT_EQ(p.shortcuts.at("t1"), std::to_string(kEdits));
}

TEST(SettingsThreads, ManyThreadsLogThroughOneWriter) {
  qm_test::TempFolder tmp;
  os::KnownFolders folders;
  folders.logs = tmp.path() / "logs";
  // Has to be set before init_logging and before the threads start, as setenv must not run beside
  // code reading the environment.
  setenv("NO_COLOR", "1", 1);
  const auto dir = init_logging(folders);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      auto log = logging::logger("app_lib::t" + std::to_string(t));
      for (int i = 0; i < 200; ++i) log->debug("line i={}", i);
    });
  }
  for (auto& t : threads) t.join();
  // Lines pass through a queue, so the file is complete only after this flush.
  logging::flush_logs();
  auto text = os::read_file(dir / daily_log_file_name(std::chrono::system_clock::now()));
  ASSERT_TRUE(text.has_value());
  std::size_t lines = 0;
  for (char c : *text) lines += c == '\n';
  EXPECT_EQ(lines, 1u + 4 * 200);  // the start line, then every line of every thread
}
