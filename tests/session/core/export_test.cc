// Markdown export: the golden text, time labels, paths and the atomic write.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "fakes.h"

namespace {

using namespace session_test;
using transcript::SegmentState;

// Milliseconds are cut off, not rounded: 59999 stays 00:59, and 65432 is 65 whole seconds, so
// 01:05. The hour appears from 3600000 on and is not padded.
TEST(Export, TimeLabels) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00:00"}, {65432, "01:05"}, {59999, "00:59"}, {3599999, "59:59"},
      {3600000, "1:00:00"}, {3725000, "1:02:05"}, {36000000, "10:00:00"}};
  for (const auto& [ms, label] : cases) EXPECT_EQ(session::time_label(ms), label) << ms;
}

TEST(Export, DirectionLabelFollowsSavedPreferences) {
  struct Case { settings::TranslateEngine engine; const char* lang; settings::ZhScript script; std::optional<std::string> label; };
  // Chinese is translated to English and the other languages here to Chinese, with the script
  // setting naming the Chinese side in either direction. "zh-TW" counts as Chinese, but the bare
  // "z" does not. With the engine off there is no label at all.
  const Case cases[] = {
      {settings::TranslateEngine::Off, "en", settings::ZhScript::Simplified, std::nullopt},
      {settings::TranslateEngine::LocalNmt, "en", settings::ZhScript::Simplified, "英语 → 简体中文"},
      {settings::TranslateEngine::LocalNmt, "en", settings::ZhScript::Traditional, "英语 → 繁体中文"},
      {settings::TranslateEngine::Mock, "zh", settings::ZhScript::Simplified, "简体中文 → 英语"},
      {settings::TranslateEngine::LocalNmt, "zh-TW", settings::ZhScript::Traditional, "繁体中文 → 英语"},
      {settings::TranslateEngine::LocalNmt, "z", settings::ZhScript::Simplified, "英语 → 简体中文"},
  };
  for (const auto& c : cases) {
    auto p = settings::default_prefs();
    p.translate_engine = c.engine;
    p.source_lang = c.lang;
    p.zh_script = c.script;
    EXPECT_EQ(session::direction_label(p), c.label) << c.lang;
  }
}

// Covers four cases in one text: a is trimmed in both languages, b is partial and left out, c is
// blank but edited and so keeps its line, and d has no translation because it failed. The count is
// therefore 3, not 4.
TEST(Export, GoldenText) {
  auto a = seg("a", "  hello  ", SegmentState::Final, 1, 65432);
  a.translation = " 你好 ";
  auto b = seg("b", "partial", SegmentState::Partial, 1, 70000);
  auto c = seg("c", " ", SegmentState::Edited, 1, 3725000);
  // A translation of spaces only is treated as none, so no quote line follows this segment.
  c.translation = "   ";
  auto d = seg("d", "world", SegmentState::Final, 1, 3725001);
  d.translation_state = transcript::TranslationState::Failed;
  EXPECT_EQ(session::render_transcript_markdown({a, b, c, d}, "2025-03-01 10:00", std::string("英语 → 简体中文")),
            "# Quillmere 转写记录\n\n"
            "- 导出时间：2025-03-01 10:00\n"
            "- 翻译方向：英语 → 简体中文\n"
            "- 段落数：3\n\n---\n\n"
            "**[01:05]** hello\n\n"
            "> 你好\n\n"
            "**[1:02:05]** \n\n"
            "**[1:02:05]** world\n\n");
  // Without a direction its line is missing altogether, and a transcript with only partial text
  // still gives a complete header.
  EXPECT_EQ(session::render_transcript_markdown({b}, "export", std::nullopt),
            "# Quillmere 转写记录\n\n- 导出时间：export\n- 段落数：0\n\n---\n\n");
}

// A scratch folder under the build tree. The process id keeps test processes that run at the same
// time apart, and the constructor clears what an earlier run with the same id may have left.
struct ExportDir {
  fs::path dir = fs::path(QM_BINARY_DIR) / "test-tmp" / ("export-" + std::to_string(::getpid()));
  ExportDir() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~ExportDir() { fs::remove_all(dir); }
};

TEST(Export, WritesMarkdownBesideAndRenamesOverTheTarget) {
  Harness h;
  h.prefs.translate_engine = settings::TranslateEngine::Off;
  h.make();
  ExportDir d;
  LogCapture logs;
  auto r = h.session->export_transcript("s", (d.dir / "talk").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (d.dir / "talk.md").string());
  std::ifstream in(*r);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The first argument is printed as the export time exactly as given. No direction line appears
  // because translation was switched off before make().
  EXPECT_EQ(text, "# Quillmere 转写记录\n\n- 导出时间：s\n- 段落数：0\n\n---\n\n");
  EXPECT_EQ(logs.starting("转写已导出").size(), 1u);

  // Only a name without an extension gets ".md". The trailing dot of "talk." already counts as
  // one, so that name stays unchanged.
  EXPECT_EQ(*h.session->export_transcript("s", (d.dir / "talk.txt").string()), (d.dir / "talk.txt").string());
  EXPECT_EQ(*h.session->export_transcript("s", (d.dir / "talk.").string()), (d.dir / "talk.").string());

  // The user's existing file is replaced by a new one, never rewritten in place.
  struct stat before{}, after{};
  ASSERT_EQ(::stat((d.dir / "talk.md").c_str(), &before), 0);
  ASSERT_TRUE(h.session->export_transcript("again", (d.dir / "talk.md").string()));
  ASSERT_EQ(::stat((d.dir / "talk.md").c_str(), &after), 0);
  // The inode number identifies the file behind a name: a rename brings in the new file's number,
  // while writing in place would keep the old one.
  EXPECT_NE(before.st_ino, after.st_ino);
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(d.dir)) ++files;
  // The three are talk.md, talk.txt and "talk.".
  EXPECT_EQ(files, 3);
}

TEST(Export, FailureNamesThePathAndLeavesTheTargetAlone) {
  Harness h;
  h.make();
  ExportDir d;
  // The parent folder does not exist, and the export reports that instead of creating it.
  auto r = h.session->export_transcript("s", (d.dir / "missing" / "talk.md").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("写入 " + (d.dir / "missing" / "talk.md").string() + " 失败：", 0), 0u) << r.error();
  // A folder in the way stays a folder, with its content.
  fs::create_directories(d.dir / "notes.md");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the export runs.
  std::ofstream(d.dir / "notes.md" / "keep") << "mine";
  EXPECT_FALSE(h.session->export_transcript("s", (d.dir / "notes.md").string()));
  EXPECT_TRUE(fs::exists(d.dir / "notes.md" / "keep"));
}

// A full disk: the error says so and the user's file stays as it was. The
// disk is a small tmpfs the test mounts (CI runs as root); elsewhere the test
// says why it cannot run.
TEST(Export, FullDiskLeavesTheTargetAloneAndSaysTheDiskIsFull) {
  Harness h;
  h.make();
  ExportDir d;
  const fs::path disk = d.dir / "small-disk";
  fs::create_directories(disk);
  // Mounting needs privileges, so a refusal skips the test instead of failing it. The small size
  // lets the disk be filled quickly.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); CI runs this test as root";
  }
  // Declared after the scratch folder and so destroyed before it: the disk is detached before the
  // folder tree is removed. MNT_DETACH lets that work even if something on the disk is still in
  // use.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path target = disk / "notes.md";
  // The target has to be written before the disk is filled, or there would be no room for it.
  std::ofstream(target) << "mine";
  {
    // Fill the disk to the last byte.
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // 64 blocks of 4096 bytes are 256 KiB, four times the size of the disk, so space runs out well
    // before the loop does. The stream turns false on the first failed write and stops it.
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto r = h.session->export_transcript("s", target.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("写入 " + target.string() + " 失败：磁盘已满，原文件未改动", 0), 0u) << r.error();
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "mine");
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(disk)) ++files;
  // The two files are notes.md and filler.
  EXPECT_EQ(files, 2) << "no temporary file left on the full disk";
}

}  // namespace
