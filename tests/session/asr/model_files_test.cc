/*
 * Checks how the model files are found in a folder and which error each kind of bad folder gives.
 * Each fixture test builds its own scratch folder from tiny dummy files, calls
 * find_transducer_files and compares paths or the exact error text. The lookup reports one missing
 * file at a time, in the order tokens, encoder, decoder, joiner, so tests add files step by step
 * to reach the next error. The last two tests go through the engine's init instead, one of them in
 * a child process without rights to a model file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "session/asr/asr.h"

namespace asr {
namespace {

namespace fs = std::filesystem;

class ModelFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A death test's child re-runs this set-up: the name must not depend on the process.
    dir_ = fs::path(QM_BINARY_DIR) / "test-tmp" / "asr-files" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an interrupted run left behind, so that a stale file cannot satisfy a lookup.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Deleting a file needs rights on its folder, not on the file, so a decoder with no permissions
  // goes too.
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  std::string d() const { return dir_.string(); }
  fs::path dir_;
};

TEST_F(ModelFolder, PicksInt8EncoderAndJoinerAndPlainDecoder) {
  // Encoder and decoder come in both precisions, which shows the preference: int8 for the encoder,
  // plain for the decoder.
  for (auto n : {"tokens.txt", "encoder-x.onnx", "encoder-x.int8.onnx", "decoder-x.onnx", "decoder-x.int8.onnx",
                 "joiner-x.int8.onnx", "readme.md"}) {
    touch(n);
  }
  auto f = find_transducer_files(dir_);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->tokens, dir_ / "tokens.txt");
  EXPECT_EQ(f->encoder, dir_ / "encoder-x.int8.onnx");
  EXPECT_EQ(f->decoder, dir_ / "decoder-x.onnx");
  EXPECT_EQ(f->joiner, dir_ / "joiner-x.int8.onnx");
}

TEST_F(ModelFolder, FallsBackToTheOtherPrecision) {
  // Each part exists in one precision only. Names without a suffix after encoder or joiner match
  // as well.
  for (auto n : {"tokens.txt", "encoder.onnx", "decoder-x.int8.onnx", "joiner.onnx"}) touch(n);
  auto f = find_transducer_files(dir_);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->encoder, dir_ / "encoder.onnx");
  EXPECT_EQ(f->decoder, dir_ / "decoder-x.int8.onnx");
  EXPECT_EQ(f->joiner, dir_ / "joiner.onnx");
}

TEST_F(ModelFolder, MissingFilesNameWhatIsMissingAndWhatIsThere) {
  EXPECT_EQ(find_transducer_files(dir_).error().text(),
            "模型目录缺少文件：" + d() + "/tokens.txt\n目录实际内容：");

  touch("encoder.onnx");
  // A folder and a dangling link are not files.
  fs::create_directory(dir_ / "decoder.onnx");
  fs::create_symlink(dir_ / "nowhere", dir_ / "joiner.onnx");
  // Neither the folder nor the dangling link appears in the listing, only encoder.onnx.
  EXPECT_EQ(find_transducer_files(dir_).error().text(),
            "模型目录缺少文件：" + d() + "/tokens.txt\n目录实际内容：encoder.onnx");

  touch("tokens.txt");
  auto e = find_transducer_files(dir_).error();
  EXPECT_EQ(e.kind, EngineErrorKind::MissingFiles);
  // The listing now holds two names, so only the text before it is compared and their order stays
  // open.
  EXPECT_EQ(e.text().rfind("模型目录缺少文件：" + d() + "/decoder*.onnx\n目录实际内容：", 0), 0u) << e.text();

  touch("decoder.int8.onnx");
  e = find_transducer_files(dir_).error();
  EXPECT_EQ(e.text().rfind("模型目录缺少文件：" + d() + "/joiner*.onnx\n", 0), 0u) << e.text();

  // A link to a file counts as the file.
  touch("real-joiner");
  // The dangling link itself is removed, since a new link cannot be created over an existing name.
  fs::remove(dir_ / "joiner.onnx");
  fs::create_symlink(dir_ / "real-joiner", dir_ / "joiner.onnx");
  EXPECT_TRUE(find_transducer_files(dir_));
}

TEST_F(ModelFolder, EmptyListingReadsEmpty) {
  fs::create_directory(dir_ / "tokens.txt");  // not a file either
  EXPECT_EQ(find_transducer_files(dir_).error().text(), "模型目录缺少文件：" + d() + "/tokens.txt\n目录实际内容：");
  fs::remove(dir_ / "tokens.txt");
  touch("tokens.txt");
  EXPECT_EQ(find_transducer_files(dir_).error().text(),
            "模型目录缺少文件：" + d() + "/encoder*.onnx\n目录实际内容：tokens.txt");
}

TEST_F(ModelFolder, UnlistableFolderIsAModelLoadError) {
  touch("plain-file");
  // A path that cannot be listed gives ModelLoad with the system's message, not MissingFiles with
  // a listing.
  auto e = find_transducer_files(dir_ / "plain-file").error();
  EXPECT_EQ(e.kind, EngineErrorKind::ModelLoad);
  EXPECT_EQ(e.text(), "模型加载失败：无法读取模型目录 " + d() + "/plain-file：Not a directory");
  EXPECT_EQ(find_transducer_files(dir_ / "absent").error().text(),
            "模型加载失败：无法读取模型目录 " + d() + "/absent：No such file or directory");
}

TEST(OnlineTransducerEngineInit, RequiresAModelDir) {
  OnlineTransducerEngine e;
  auto r = e.init(AsrConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineErrorKind::InvalidConfig);
  EXPECT_EQ(r.error().text(), "配置无效：model_dir 未设置");
}

TEST_F(ModelFolder, UnreadableModelFileIsRefusedBeforeTheLibrarySeesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto n : {"tokens.txt", "encoder.onnx", "decoder.onnx", "joiner.onnx"}) touch(n);
  // Whatever the umask, the other files and the folders stay open to the child.
  const auto open_dir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  // The walk ends only because dir_ lies below QM_BINARY_DIR.
  for (auto p = dir_; p != fs::path(QM_BINARY_DIR); p = p.parent_path()) fs::permissions(p, open_dir);
  // Above the build tree the folders are the user's: a checkout in a private
  // folder leaves the unprivileged child nothing to reach.
  for (auto p = fs::path(QM_BINARY_DIR); p != p.parent_path(); p = p.parent_path()) {
    // Only a run as root matters here, because only then does the child change to another user.
    if (::geteuid() == 0 && (fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) {
      GTEST_SKIP() << p << " is closed to other users";
    }
  }
  for (auto n : {"tokens.txt", "encoder.onnx", "joiner.onnx"}) {
    fs::permissions(dir_ / n, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add);
  }
  // The decoder is the one file left unreadable, so the error must name it.
  fs::permissions(dir_ / "decoder.onnx", fs::perms::none);
  const std::string want = "模型加载失败：无法读取模型文件 " + d() + "/decoder.onnx：Permission denied";
  // Code 3 means init failed, 0 that it loaded and 4 that the rights could not be dropped, so only
  // a refusal passes. The group is changed before the user, as the right to change it goes with
  // root. The brackets make the pattern cover the whole error text.
  EXPECT_EXIT(
      {
        // Root reads any file: the child gives up its rights first.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(4);
        OnlineTransducerEngine e;
        AsrConfig c;
        c.model_dir = d();
        auto r = e.init(c);
        std::fprintf(stderr, "[%s]\n", r ? "loaded" : r.error().text().c_str());
        std::_Exit(r ? 0 : 3);
      },
      ::testing::ExitedWithCode(3), "\\[" + want + "\\]");
}

}  // namespace
}  // namespace asr
