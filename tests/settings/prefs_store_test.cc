/*
 * Exercises the preferences file on a real disk: loading, read-change-save updates, backups of
 * damaged files, and what is left after failures, races and a kill. Loading falls back to defaults
 * and leaves the file as it is; an update reads the file, applies its change, normalises the
 * record and puts the result in place by a rename. When the old content is unusable, the update
 * first moves it to a preferences.json.bad- name. The fixture gives each test a scratch folder of
 * its own, so tests plant files there first and then compare what load_prefs returns with what
 * lies on the disk.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "log.h"
#include "settings.h"
#include "whole_file.h"

using namespace settings;
namespace fs = std::filesystem;

namespace {

// The folder must exist, because directory_iterator throws otherwise. The order of the result is
// unspecified, so callers index into it only after checking that there is one entry.
std::vector<fs::path> backups(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().rfind("preferences.json.bad-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// SetUp only works out paths and creates nothing, so a test that plants a file has to create
// folders.config first. That also lets the first test check that loading leaves no folder behind.
class PrefsStore : public ::testing::Test {
 protected:
  qm_test::TempFolder tmp;
  os::KnownFolders folders;
  fs::path file;
  void SetUp() override {
    folders.config = tmp.path() / "config" / "quillmere";
    file = folders.config / "preferences.json";
  }
};

}  // namespace

TEST_F(PrefsStore, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(*prefs_path(folders), file);
  EXPECT_EQ(load_prefs(folders), default_prefs());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(folders.config));
}

// With no config folder known, loading still gives usable defaults, while an update must report
// the failure because it has nowhere to save.
TEST_F(PrefsStore, UnknownConfigFolder) {
  os::KnownFolders none;
  EXPECT_EQ(prefs_path(none).error(), "无法解析配置目录：config folder unknown");
  EXPECT_EQ(load_prefs(none), default_prefs());
  EXPECT_EQ(update_prefs_asr_tier(none, AsrModelTier::HighAccuracy).error(), "无法解析配置目录：config folder unknown");
}

TEST_F(PrefsStore, LoadNormalisesButLeavesTheFile) {
  fs::create_directories(folders.config);
  const std::string text = R"({"endpoint": {"trailingSilenceMs": 5, "maxUtteranceMs": 99999}, "audioSource": "Mic"})";
  spit(file, text);
  Preferences p = load_prefs(folders);
  // 5 is raised to the lower bound 200 and 99999 is cut to the upper bound 20000. The file keeps
  // its odd values, as the next check but one shows.
  EXPECT_EQ(p.endpoint, (EndpointConfig{200, 20000}));
  EXPECT_EQ(p.audio_source, AudioSourceKind::Loopback);
  EXPECT_EQ(slurp(file), text);
  spit(file, "{}");
  EXPECT_EQ(load_prefs(folders), default_prefs());
  // The parser does not skip a byte order mark, so this otherwise valid file counts as damaged and
  // yields the defaults.
  spit(file, "\xEF\xBB\xBF{}");
  EXPECT_EQ(load_prefs(folders), default_prefs());
}

// Each update rereads the file and changes just its own field, so edits made one after another add
// up. The returned record is the normalised one that was written, not the one passed in.
TEST_F(PrefsStore, UpdatesSaveTheNormalisedRecord) {
  PrefsPatch patch;
  patch.theme = Theme::Dark;
  // An empty device id is normalised back to the default, which is why the expected record below
  // does not mention it.
  patch.device_id = "";
  patch.endpoint = EndpointConfig{0, 0};
  auto saved = update_prefs_patch(folders, patch);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  Preferences want = default_prefs();
  want.theme = Theme::Dark;
  // Zero is raised to the lower bound of each field: 200 for the trailing silence and 2000 for the
  // longest utterance.
  want.endpoint = {200, 2000};
  EXPECT_EQ(*saved, want);
  EXPECT_EQ(slurp(file), prefs_to_pretty_json(want));
  EXPECT_EQ(load_prefs(folders), want);

  ASSERT_TRUE(update_prefs_asr_tier(folders, AsrModelTier::HighAccuracy).has_value());
  ASSERT_TRUE(update_prefs_mt_tier(folders, MtModelTier::Big).has_value());
  ASSERT_TRUE(update_prefs_audio_source(folders, AudioSourceKind::Mix, "dev").has_value());
  ASSERT_TRUE(update_prefs_shortcut(folders, false, "overlay.toggleMode", "Alt+L").has_value());
  ASSERT_TRUE(update_prefs_overlay_geometry(folders, WindowGeometry{{-1, 2}, {10, 10}}).has_value());
  Preferences p = load_prefs(folders);
  EXPECT_EQ(p.asr_model_tier, AsrModelTier::HighAccuracy);
  EXPECT_EQ(p.mt_model_tier, MtModelTier::Big);
  EXPECT_EQ(p.audio_source, AudioSourceKind::Mix);
  EXPECT_EQ(p.device_id, "dev");
  EXPECT_EQ(p.shortcuts.at("overlay.toggleMode"), "Alt+L");
  // The 10 by 10 window grows to the minimum of 320 by 80. Its position is kept, negative x
  // included.
  EXPECT_EQ(p.overlay_geometry, (WindowGeometry{{-1, 2}, {320, 80}}));
  EXPECT_EQ(p.theme, Theme::Dark);

  // True as the second argument removes the binding and ignores the key text. Removing an action
  // that was never bound succeeds as well.
  ASSERT_TRUE(update_prefs_shortcut(folders, true, "overlay.toggleMode", "").has_value());
  ASSERT_TRUE(update_prefs_shortcut(folders, true, "never.bound", "").has_value());
  EXPECT_TRUE(load_prefs(folders).shortcuts.empty());

  ASSERT_TRUE(update_prefs_replace(folders, default_prefs()).has_value());
  EXPECT_EQ(slurp(file), prefs_to_pretty_json(default_prefs()));
  // Saving goes through a .tmp neighbour that is renamed over the file, so nothing may remain
  // under that name after a success.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(PrefsStore, CorruptFileIsBackedUpBeforeTheFirstSave) {
  fs::create_directories(folders.config);
  const std::string broken = "{\"theme\": \"dark\",, oops";
  spit(file, broken);
  EXPECT_EQ(load_prefs(folders), default_prefs());
  EXPECT_EQ(slurp(file), broken);  // loading never touches it
  EXPECT_TRUE(backups(folders.config).empty());

  PrefsPatch patch;
  patch.sidebar_visible = false;
  auto saved = update_prefs_patch(folders, patch);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The "dark" in the broken text is not rescued: the update starts from the defaults and applies
  // the patch to those.
  Preferences want = default_prefs();
  want.sidebar_visible = false;
  EXPECT_EQ(load_prefs(folders), want);
  auto bad = backups(folders.config);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(slurp(bad[0]), broken);

  // A second corrupt file in the same second gets a name of its own.
  spit(file, "\xff\xfe not utf-8");
  ASSERT_TRUE(update_prefs_patch(folders, patch).has_value());
  EXPECT_EQ(backups(folders.config).size(), 2u);
  ASSERT_TRUE(update_prefs_patch(folders, patch).has_value());
  EXPECT_EQ(backups(folders.config).size(), 2u);  // a good file is simply replaced
}

// The log tells what happens to a damaged file: left where it is by loading,
// renamed .bad-… by the first save; never "kept unchanged" while it is moved.
TEST_F(PrefsStore, DamagedFileLogSaysItIsRenamedAtTheFirstSave) {
  // The sink keeps the last 64 messages in memory as level and text. The logger is shared by name
  // with the code under test, so the sink has to be taken off again before the test ends.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  sink->set_pattern("%l %v");
  auto log = logger("app_lib::prefs");
  log->sinks().push_back(sink);
  fs::create_directories(folders.config);
  for (const std::string broken : {"{\"theme\": oops", "\xff\xfe not utf-8"}) {
    spit(file, broken);
    load_prefs(folders);
    ASSERT_TRUE(update_prefs_patch(folders, PrefsPatch{}).has_value());
  }
  log->sinks().pop_back();
  std::vector<std::string> said;
  for (const auto& l : sink->last_formatted()) {
    // Keeps only the lines that say defaults are being used. Each of the two damaged files, one
    // with bad JSON and one that is not UTF-8, should add at least one.
    if (l.find("使用默认值") != std::string::npos) said.push_back(l);
  }
  ASSERT_GE(said.size(), 2u);
  for (const auto& l : said) {
    EXPECT_EQ(l.find("未动"), std::string::npos) << l;
    EXPECT_NE(l.find("第一次保存设置时改名为 preferences.json.bad-<UTC 时间> 保留"), std::string::npos) << l;
  }
  EXPECT_EQ(backups(folders.config).size(), 2u);
}

TEST_F(PrefsStore, UnreadableFileRefusesTheUpdate) {
  // A folder where the file should be: reading fails with an I/O error, not "not found".
  fs::create_directories(file / "inner");
  // Content that cannot be read might still be good, so the update refuses instead of writing
  // defaults over it. This differs from a file that was read and found broken, which is moved
  // aside.
  auto r = update_prefs_asr_tier(folders, AsrModelTier::HighAccuracy);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("偏好文件无法读取"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(file / "inner"));
  EXPECT_EQ(load_prefs(folders), default_prefs());
}

TEST_F(PrefsStore, SaveErrors) {
  // A bare file name has an empty parent path, so there is no folder to create and the save stops
  // before writing.
  EXPECT_EQ(save_prefs("preferences.json", default_prefs()).error(), "preferences.json 没有父目录，无法创建");
  fs::create_directories(tmp.path());
  spit(tmp.path() / "blocker", "x");
  // A regular file stands where the folder should be, so creating the directory fails.
  auto r = save_prefs(tmp.path() / "blocker" / "preferences.json", default_prefs());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("创建配置目录失败：", 0), 0u) << r.error();
  // A failed rename leaves the original untouched and no temporary file behind.
  fs::create_directories(folders.config / "preferences.json" / "x");
  r = save_prefs(file, default_prefs());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("替换偏好文件失败：", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(file / "x"));
  // One entry is left, the planted directory itself. A forgotten temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(folders.config), fs::directory_iterator()), 1);
}

// Files planted under the preferences' names: none may hang loading, make it
// allocate without bound, or redirect a save.
TEST_F(PrefsStore, FifoAtPreferencesNeitherBlocksNorSurvivesAnUpdate) {
  fs::create_directories(folders.config);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, so the load runs on another thread
  // where a hang can be noticed. The future of std::async waits in its destructor, so a stuck
  // reader has to be released before the test can return.
  auto loading = std::async(std::launch::async, [&] { return load_prefs(folders); });
  if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the stuck reader go so the test ends with a failure, not a hang.
    int w = open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
    FAIL() << "loading a FIFO blocked";
  }
  EXPECT_EQ(loading.get(), default_prefs());

  auto saved = update_prefs_asr_tier(folders, AsrModelTier::HighAccuracy);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // symlink_status looks at the entry itself and does not follow links, so a link to a regular
  // file would not pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(load_prefs(folders).asr_model_tier, AsrModelTier::HighAccuracy);
  auto bad = backups(folders.config);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(bad[0])));
}

TEST_F(PrefsStore, LinkToAnEndlessDeviceIsRefusedAndMovedAside) {
  fs::create_directories(folders.config);
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(load_prefs(folders), default_prefs());
  ASSERT_TRUE(update_prefs_asr_tier(folders, AsrModelTier::HighAccuracy).has_value());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  auto bad = backups(folders.config);
  ASSERT_EQ(bad.size(), 1u);
  // The link was renamed, not its target, so the backup still points at the device.
  EXPECT_EQ(fs::read_symlink(bad[0]), "/dev/zero");
}

TEST_F(PrefsStore, OversizedFileIsRefusedAndMovedAside) {
  fs::create_directories(folders.config);
  // The padding is 2 << 20 = 2,097,152 spaces between valid tokens. The text would parse, so its
  // size alone is what gets it refused.
  const std::string huge = "{\"theme\": \"dark\"" + std::string(2 << 20, ' ') + "}";
  spit(file, huge);
  EXPECT_EQ(load_prefs(folders), default_prefs());
  ASSERT_TRUE(update_prefs_asr_tier(folders, AsrModelTier::HighAccuracy).has_value());
  auto bad = backups(folders.config);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(fs::file_size(bad[0]), huge.size());
}

TEST_F(PrefsStore, PlantedTemporaryLinkIsNotFollowed) {
  fs::create_directories(folders.config);
  const fs::path victim = tmp.path() / "victim";
  spit(victim, "precious");
  fs::create_symlink(victim, file.string() + ".tmp");
  ASSERT_TRUE(update_prefs_asr_tier(folders, AsrModelTier::HighAccuracy).has_value());
  // Opening the temporary name through the planted link would have overwritten this file with
  // preferences.
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(load_prefs(folders).asr_model_tier, AsrModelTier::HighAccuracy);
}

TEST_F(PrefsStore, LinkedPreferencesStayALinkAndKeepTheirMode) {
  fs::create_directories(folders.config);
  const fs::path real = tmp.path() / "dotfiles" / "quillmere.json";
  fs::create_directories(real.parent_path());
  spit(real, prefs_to_pretty_json(default_prefs()));
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, file);
  // The rename has to replace the link's target. Renaming over the link itself would turn it into
  // a plain file and leave the real one stale.
  ASSERT_TRUE(update_prefs_asr_tier(folders, AsrModelTier::HighAccuracy).has_value());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(fs::read_symlink(file), real);
  EXPECT_EQ(load_prefs_from(real).asr_model_tier, AsrModelTier::HighAccuracy);
  // The replacement is a new file, so the 0600 mode survives only if the save carries it over from
  // the old one.
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PrefsStore, ConcurrentUpdatesOfDifferentFieldsAllLand) {
  constexpr int kEdits = 500;
  auto run = [&](bool first) {
    for (int i = 1; i <= kEdits; ++i) {
      // The callback runs inside the store's load-change-save sequence. If two such sequences
      // overlapped, the later save would write back the other thread's old value.
      auto r = update_prefs(folders, [&](Preferences& p) {
        if (first) {
          // Runs from 201 to 700, above the lower bound of 200, so normalising does not alter what
          // the final check expects.
          p.endpoint.trailing_silence_ms = static_cast<std::uint32_t>(200 + i);
        } else {
          p.shortcuts["count"] = std::to_string(i);
        }
      });
      ASSERT_TRUE(r.has_value()) << r.error();
    }
  };
  std::thread a(run, true), b(run, false);
  a.join();
  b.join();
  Preferences p = load_prefs(folders);
  EXPECT_EQ(p.endpoint.trailing_silence_ms, 200u + kEdits);
  EXPECT_EQ(p.shortcuts.at("count"), std::to_string(kEdits));
}

TEST_F(PrefsStore, KilledWhileSavingLeavesOldOrNewFile) {
  Preferences a = default_prefs(), b = default_prefs();
  b.theme = Theme::Dark;
  b.device_id = std::string(4096, 'd');  // a larger file widens the window for a torn write
  ASSERT_TRUE(update_prefs_replace(folders, a).has_value());
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves this loop only by being killed, so it never returns into the test runner as
    // a second copy of it.
    if (child == 0) {
      close(ready[0]);
      bool told = false;
      for (unsigned i = 0;; ++i) {
        (void)update_prefs_replace(folders, i % 2 ? a : b);
        // The byte is sent once the first save has returned, so the parent starts its timer when
        // the child is already saving and not while it is starting up.
        if (!told) {
          told = write(ready[1], "x", 1) == 1;
        }
      }
    }
    // The parent must drop its own write end. Otherwise a child that died early would leave the
    // read below waiting instead of giving it end of file.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // The kill lands at a random point of the child's save loop.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child ensures that it can no longer change the file while the parent reads
    // it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    auto text = slurp(file);
    auto parsed = parse_prefs_json(text);
    ASSERT_TRUE(parsed.has_value()) << "round " << round << ": " << parsed.error().to_string();
    // Parsing alone is not enough: the record must be wholly a or wholly b. Device id and theme
    // differ between them, so a blend of the two would match neither.
    EXPECT_TRUE(*parsed == a || *parsed == b) << "round " << round;
  }
}
