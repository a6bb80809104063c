/*
 * Checks how model folders are searched for and how their contents are judged complete. Most tests
 * lay out folders under a temporary directory, take model_roots() from a fresh Models, and pass
 * those roots to the resolve functions, which return a path with the root it came from or a
 * message for the user. The file checks work on a folder and a catalog entry directly and return
 * the missing names. The last test joins the same code to the real preferences store instead of a
 * hand-made host.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace models {
namespace {


class ModelDirsTest : public ::testing::Test {
 protected:
  // Returns a new Models on each call, built from the fixture's current fields, so a test changes
  // env_ or data_ and calls make() again. The resource and source paths are set in the host but
  // not created, so those roots count as absent until a test makes them.
  Models make() {
    ModelHost host;
    host.data_dir = data_;
    host.resources_dir = dir_.path() / "res";
    host.dev_source_dir = dir_.path() / "src";
    // Gives the same answer for whatever variable is asked about, and captures this, so a Models
    // from make() must not outlive the fixture.
    host.env = [this](std::string_view) { return env_; };
    host.startup_cleanup = false;
    return Models(std::move(host));
  }

  qm_test::TempFolder dir_;
  // Uses dir_ in its initializer, so it has to stay declared after it.
  std::optional<fs::path> data_ = dir_.path() / "data";
  std::optional<std::string> env_;
};

const std::string kBuiltinDir = "sherpa-onnx-streaming-zipformer-small-bilingual-zh-en-2023-02-16";

TEST_F(ModelDirsTest, RootsArePresentOnlyWhenTheyExist) {
  env_ = (dir_.path() / "nowhere").string();
  auto roots = make().model_roots();
  EXPECT_FALSE(roots.env_override);
  EXPECT_FALSE(roots.resource_models);
  EXPECT_FALSE(roots.dev_source_tree);
  // The user folder is the one root reported before it exists, since downloads need a place to be
  // created in.
  EXPECT_EQ(roots.user_data, dir_.path() / "data" / "models");  // whether or not it exists

  fs::create_directories(dir_.path() / "env");
  fs::create_directories(dir_.path() / "res" / "models");
  fs::create_directories(dir_.path() / "src" / "assets" / "models");
  env_ = (dir_.path() / "env").string();
  roots = make().model_roots();
  EXPECT_EQ(roots.env_override, dir_.path() / "env");
  EXPECT_EQ(roots.resource_models, dir_.path() / "res" / "models");
  EXPECT_EQ(roots.dev_source_tree, dir_.path() / "src" / "assets" / "models");

  env_ = "";
  EXPECT_FALSE(make().model_roots().env_override);
}

TEST_F(ModelDirsTest, EnvOverrideWinsForShippedTiers) {
  // The same model folder is put under two roots, so the result depends on search order alone.
  // Dropping the override then shows the bundled copy taking over.
  fs::create_directories(dir_.path() / "env" / kBuiltinDir);
  fs::create_directories(dir_.path() / "res" / "models" / kBuiltinDir);
  env_ = (dir_.path() / "env").string();
  auto found = resolve_asr_model_dir(make().model_roots(), AsrModelTier::Builtin);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->via, ModelRootKind::EnvOverride);
  EXPECT_EQ(found->path, dir_.path() / "env" / kBuiltinDir);

  env_.reset();
  found = resolve_asr_model_dir(make().model_roots(), AsrModelTier::Builtin);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->via, ModelRootKind::BundledResource);
}

TEST_F(ModelDirsTest, DownloadableTierLooksOnlyInTheUserFolder) {
  // A decoy: a folder with the right name under the resources, which a downloadable tier must pass
  // over. The error lists the user folder as the one place tried.
  fs::create_directories(dir_.path() / "res" / "models" / "asr-high");
  auto found = resolve_asr_model_dir(make().model_roots(), AsrModelTier::HighAccuracy);
  ASSERT_FALSE(found);
  const std::string tried = (dir_.path() / "data" / "models" / "asr-high").string();
  EXPECT_EQ(found.error(), "找不到语音识别模型「高精度语音识别」。已尝试：\n  - " + tried +
                               " （不存在）\n\n→ 打开「模型」页下载该模型，或切换回内置模型。\n"
                               "（若设置了 QUILLMERE_MODEL_DIR，它也会被优先查找。）");

  // With no data folder and no override there is no candidate at all, and the message says so in
  // place of a list of paths.
  data_.reset();
  found = resolve_asr_model_dir(make().model_roots(), AsrModelTier::HighAccuracy);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("已尝试：\n  - 没有可用的候选目录\n\n"), std::string::npos) << found.error();
}

TEST_F(ModelDirsTest, ShippedTierHintSaysWhereToPlaceTheFiles) {
  // The resource and source folders do not exist, so the list of tried places holds the user
  // folder alone. The text is compared in full because it tells the user which files to place and
  // where.
  auto found = resolve_mt_model_dir(make().model_roots(), MtModelTier::Base);
  ASSERT_FALSE(found);
  const std::string user = (dir_.path() / "data" / "models").string();
  EXPECT_EQ(found.error(),
            "找不到翻译模型「内置机器翻译（基础版）」。已尝试：\n  - " + user + "/mt （不存在）\n\n"
            "→ Linux 版安装包不附带内置模型文件，需要自己放置：在环境变量 QUILLMERE_MODEL_DIR 指向的目录或用户数据目录 " +
                user +
                " 下建立文件夹 mt，放入：每个方向子文件夹（opus-mt-en-zh-ct2、opus-mt-zh-en-ct2）里的 model.bin、"
                "source-tokenizer.json、target-tokenizer.json，然后重新开始。模型从哪里获取见 README 的「Models」一节。");
  auto asr = resolve_asr_model_dir(make().model_roots(), AsrModelTier::Builtin);
  ASSERT_FALSE(asr);
  EXPECT_NE(asr.error().find("放入：tokens.txt、encoder*.int8.onnx、decoder*.onnx（非 int8）、joiner*.int8.onnx，"),
            std::string::npos)
      << asr.error();
  EXPECT_EQ(asr.error().find("setup.sh"), std::string::npos);
}

// The hints send the user to a README section by its heading: it must be there.
TEST_F(ModelDirsTest, ShippedTierHintsNameAReadmeSectionThatExists) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(readme.empty());
  // Nothing has been placed under the roots, so both lookups fail. error() may be read only on a
  // failed result, so a model folder created here would break this loop.
  for (const auto& error : {resolve_mt_model_dir(make().model_roots(), MtModelTier::Base).error(),
                            resolve_asr_model_dir(make().model_roots(), AsrModelTier::Builtin).error()}) {
    const std::string open = "README 的「", close = "」一节";
    auto at = error.find(open);
    ASSERT_NE(at, std::string::npos) << error;
    // Moves past the opening marker. size() and the find positions both count bytes, so the
    // multi-byte characters do not upset the arithmetic.
    at += open.size();
    const std::string section = error.substr(at, error.find(close, at) - at);
    // The newlines on both sides demand a whole heading line: for a section "Models", a heading
    // such as "## Models and tools" does not match.
    EXPECT_NE(readme.find("\n## " + section + "\n"), std::string::npos) << "no README section " << section;
  }
}

TEST_F(ModelDirsTest, ShippedTierIsFoundInTheUserFolder) {
  fs::create_directories(dir_.path() / "data" / "models" / kBuiltinDir);
  auto found = resolve_asr_model_dir(make().model_roots(), AsrModelTier::Builtin);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->via, ModelRootKind::UserData);
  // The copy in the user folder stays in place, so this shows that bundled resources are searched
  // before user data.
  fs::create_directories(dir_.path() / "res" / "models" / kBuiltinDir);
  EXPECT_EQ(resolve_asr_model_dir(make().model_roots(), AsrModelTier::Builtin)->via, ModelRootKind::BundledResource);
}

TEST_F(ModelDirsTest, AsrFilesByPrecision) {
  const auto& entry = asr_catalog_entry(AsrModelTier::Builtin);
  const auto dir = dir_.path() / "m";
  fs::create_directories(dir);
  auto missing = missing_asr_files(dir, entry);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (std::vector<std::string>{"encoder*.onnx（int8）", "decoder*.onnx（fp32）", "joiner*.onnx（int8）",
                                                "tokens.txt"}));
  // The wrong precision of each role does not count.
  testing::write_file(dir / "encoder-epoch-99-avg-1.onnx", "x");
  testing::write_file(dir / "decoder-epoch-99-avg-1.int8.onnx", "x");
  testing::write_file(dir / "joiner-epoch-99-avg-1.int8.onnx", "x");
  testing::write_file(dir / "tokens.txt", "x");
  // The joiner and the tokens are satisfied by now. The encoder lacks its int8 file and the
  // decoder has nothing but an int8 one, so both are still reported.
  EXPECT_EQ(*missing_asr_files(dir, entry), (std::vector<std::string>{"encoder*.onnx（int8）", "decoder*.onnx（fp32）"}));
  testing::write_file(dir / "encoder-epoch-99-avg-1.int8.onnx", "x");
  testing::write_file(dir / "decoder-epoch-99-avg-1.onnx", "x");
  EXPECT_TRUE(missing_asr_files(dir, entry)->empty());

  // A copy, since the catalog entry is a const reference. An entry without file rules must give an
  // error; an empty list would read as a complete model.
  CatalogEntry no_rule = entry;
  no_rule.required.asr.reset();
  EXPECT_EQ(missing_asr_files(dir, no_rule).error(), "catalog 缺少 asr-builtin 的 ASR 文件要求");
}

TEST_F(ModelDirsTest, UnreadableFolderIsReported) {
  auto r = missing_asr_files(dir_.path() / "absent", asr_catalog_entry(AsrModelTier::Builtin));
  ASSERT_FALSE(r);
  // Only the start of the message is compared, because the reason after the colon comes from the
  // system. rfind with position 0 can match at the start and nowhere else.
  EXPECT_EQ(r.error().rfind("无法读取 " + (dir_.path() / "absent").string() + "：", 0), 0u) << r.error();
}

TEST_F(ModelDirsTest, MtFilesPerDirection) {
  const auto& entry = mt_catalog_entry(MtModelTier::Base);
  const auto dir = dir_.path() / "mt";
  // Completeness means each required file in each direction folder, so the layout is built from
  // the catalog entry itself.
  for (const auto& d : entry.install.directions) {
    for (const auto& f : entry.required.mt->files) testing::write_file(dir / d / f, "x");
  }
  EXPECT_TRUE(missing_mt_files(dir, entry)->empty());
  fs::remove(dir / "opus-mt-en-zh-ct2" / "model.bin");
  fs::create_directories(dir / "opus-mt-en-zh-ct2" / "model.bin");  // a folder is not the file
  // Missing files are named with their direction folder, since both directions use the same file
  // names.
  EXPECT_EQ(*missing_mt_files(dir, entry), std::vector<std::string>{"opus-mt-en-zh-ct2/model.bin"});

  // No directions would mean no files to look for, and so nothing missing. The call has to report
  // that as a catalog error.
  CatalogEntry no_dirs = entry;
  no_dirs.install.directions.clear();
  EXPECT_EQ(missing_mt_files(dir, no_dirs).error(), "catalog 未给 mt-base 配置方向目录");
  CatalogEntry no_rule = entry;
  no_rule.required.mt.reset();
  EXPECT_EQ(missing_mt_files(dir, no_rule).error(), "catalog 缺少 mt-base 的 MT 文件要求");
}

TEST_F(ModelDirsTest, ExpectedFolderOfEachEntry) {
  fs::create_directories(dir_.path() / "src" / "assets" / "models");
  auto roots = make().model_roots();
  // The model itself is absent; the existing source tree root is enough to make it the expected
  // place. The downloadable entry below points to the user folder instead, and has no expected
  // path once that root is gone.
  EXPECT_EQ(expected_model_dir(roots, asr_catalog_entry(AsrModelTier::Builtin)),
            (dir_.path() / "src" / "assets" / "models" / kBuiltinDir).string());
  EXPECT_EQ(expected_model_dir(roots, mt_catalog_entry(MtModelTier::Big)),
            (dir_.path() / "data" / "models" / "mt" / "big").string());
  roots.user_data.reset();
  EXPECT_FALSE(expected_model_dir(roots, mt_catalog_entry(MtModelTier::Big)));
}

}  // namespace
}  // namespace models

namespace models {
namespace {

TEST(SettingsHost, SelectionIsSavedInThePreferencesFile) {
  qm_test::TempFolder dir;
  os::KnownFolders folders;
  folders.config = dir.path() / "config";
  folders.data = dir.path() / "data";
  folders.resources = dir.path() / "res";
  // Uses the settings-backed host, so load and save of the tier go through the preferences under
  // these temporary folders and not the user's own.
  ModelHost host = settings_model_host(folders);
  host.startup_cleanup = false;
  Models m(std::move(host));
  EXPECT_EQ(m.user_models_dir(), dir.path() / "data" / "models");
  EXPECT_TRUE(m.build_models_list().asr[0].selected);

  for (const char* f : {"encoder-a.int8.onnx", "decoder-a.onnx", "joiner-a.int8.onnx", "tokens.txt"}) {
    testing::write_file(dir.path() / "data" / "models" / "asr-high" / f, "x");
  }
  auto list = m.select_model("asr-high-accuracy");
  ASSERT_TRUE(list) << list.error().text;
  // Reads the preferences back separately from m, which shows that the choice was saved and not
  // just remembered by this Models.
  EXPECT_EQ(settings::load_prefs(folders).asr_model_tier, AsrModelTier::HighAccuracy);
  EXPECT_TRUE(m.build_models_list().asr[1].selected);
  // The folder is complete and no job or session is running, so the refusal comes from the tier
  // just saved.
  EXPECT_EQ(m.remove_model("asr-high-accuracy").error().kind, ModelErrorKind::SelectedModel);
}

}  // namespace
}  // namespace models
