// LocalNmtTranslator around a scripted engine: direction choice, folder and
// file checks, tokenisation, script conversion, output checks, lifecycle.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "fixture_models.h"
#include "session/translate/translate.h"

namespace {

namespace fs = std::filesystem;
using translate::LocalNmtTranslator;
using translate::TranslateErrorKind;
using translate_test::tokenizer_json;
using translate_test::write_file;

// "</s>" stands first, which matches the id 0 given to it in the template test below. The Chinese
// pieces are simplified, so traditional input finds them only if it is converted before
// tokenising. "▁" marks a word start and is a piece of its own, which is why "你好" becomes "▁",
// "你好".
const std::vector<std::string> kVocab = {"</s>", "<unk>", "▁", "▁hello", "▁world", "▁long", "▁hair",
                                         "你好", "头发", "很", "长", "。", "s"};

// Answers every source with `reply` and remembers what it was given.
struct Script {
  std::vector<std::vector<std::string>> seen;
  std::vector<std::string> reply = {"▁", "你好"};
  // While set, calls fail with this message, whatever reply holds. The source is still recorded in
  // seen.
  std::optional<std::string> fail;
};

// Works on the test's Script through a pointer, so a test can change reply or fail after the
// engine has been built and loaded. The Script has to outlive the engine.
class ScriptedEngine final : public nmt::Translator {
 public:
  explicit ScriptedEngine(Script* script) : script_(script) {}
  tl::expected<std::vector<std::string>, nmt::Error> translate(const std::vector<std::string>& source,
                                                               const nmt::TranslateOptions&) override {
    script_->seen.push_back(source);
    if (script_->fail) return tl::unexpected(nmt::Error{*script_->fail});
    return script_->reply;
  }
  const nmt::ModelInfo& info() const override { return info_; }

 private:
  Script* script_;
  nmt::ModelInfo info_;
};

// A model folder with both directions, plus the records of what the translator loaded and sent.
// Translators from make() point back into this object, so it must stay in place and outlive them;
// the tests declare it before the translator, which is then destroyed first.
struct Fixture {
  qm_test::TempFolder dir{"local-nmt"};
  Script script;
  // Filled before load_error is looked at, so failed loads are listed too.
  std::vector<fs::path> loaded;
  std::optional<std::string> load_error;

  Fixture() {
    for (const char* d : {"en-zh", "zh-en"}) {
      // The scripted loader does not open this file; it just has to exist to pass the file check
      // in init.
      write_file(dir.path() / d / "model.bin", "weights");
      write_file(dir.path() / d / "source-tokenizer.json", tokenizer_json(kVocab));
      write_file(dir.path() / d / "target-tokenizer.json", tokenizer_json(kVocab));
    }
  }

  LocalNmtTranslator make(settings::MtModelTier tier = settings::MtModelTier::Base,
                          std::vector<std::string> directions = {"en-zh", "zh-en"}) {
    // directions is captured by value because the parameter is gone once make() returns, while the
    // catalog is asked later, during init. The loader captures this instead, so load_error can
    // still be set after make().
    return LocalNmtTranslator(
        dir.path(), tier, [directions](settings::MtModelTier) { return directions; },
        [this](const fs::path& folder) -> tl::expected<std::unique_ptr<nmt::Translator>, nmt::Error> {
          loaded.push_back(folder);
          if (load_error) return tl::unexpected(nmt::Error{*load_error});
          return std::make_unique<ScriptedEngine>(&script);
        });
  }
};

settings::TranslateConfig config(std::string source, std::string target,
                                 settings::ZhScript script = settings::ZhScript::Simplified) {
  settings::TranslateConfig c;
  c.source_lang = std::move(source);
  c.target_lang = std::move(target);
  c.zh_script = script;
  return c;
}

TEST(LocalNmtTranslator, ChoosesTheDirectionFromTheLanguagePair) {
  struct Case {
    std::string source, target;
    std::optional<LocalNmtTranslator::Direction> direction;
    std::string error;
  };
  // Letter case and a suffix such as "-US" or "-Hant" do not affect the choice, but a lone "e" is
  // not taken for English. Error texts show the languages in lower case: "Auto" and "ZH" appear as
  // auto and zh.
  const Case cases[] = {
      {"en", "zh", LocalNmtTranslator::Direction::EnToZh, ""},
      {"EN", "ZH", LocalNmtTranslator::Direction::EnToZh, ""},
      {"en-US", "zh-Hant", LocalNmtTranslator::Direction::EnToZh, ""},
      {"zh", "en", LocalNmtTranslator::Direction::ZhToEn, ""},
      {"en", "en", std::nullopt, "语言对不支持：en → en"},
      {"e", "zh", std::nullopt, "语言对不支持：e → zh"},
      {"Auto", "ZH", std::nullopt, "语言对不支持：auto（尚未实现，请显式指定源语言） → zh"},
      {"fr", "zh", std::nullopt, "语言对不支持：fr → zh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " → " + c.target);
    Fixture f;
    auto t = f.make();
    auto r = t.init(config(c.source, c.target));
    if (c.direction) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(t.direction(), *c.direction);
      const bool zh_en = *c.direction == LocalNmtTranslator::Direction::ZhToEn;
      // Comparing the whole list shows that one folder was loaded, and that the opposite direction
      // was left alone.
      EXPECT_EQ(f.loaded, std::vector<fs::path>{f.dir.path() / (zh_en ? "zh-en" : "en-zh")});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, TranslateErrorKind::UnsupportedPair);
      EXPECT_EQ(r.error().text(), c.error);
      // The pair is judged before any model is loaded.
      EXPECT_TRUE(f.loaded.empty());
    }
  }
}

TEST(LocalNmtTranslator, BaseModelHintNamesAReadmeSectionThatExists) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), {});
  const std::string hint(translate::kPlaceBaseModelHint), open = "README 的「", close = "」一节";
  auto at = hint.find(open);
  ASSERT_NE(at, std::string::npos) << hint;
  // Moves past the opening text, so that the section name runs from here up to the closing mark.
  // Positions and size() both count bytes, so the multi-byte characters do no harm.
  at += open.size();
  const std::string section = hint.substr(at, hint.find(close, at) - at);
  // The line breaks on both sides demand a whole second-level heading; a mention in running text
  // or a longer heading does not count.
  EXPECT_NE(readme.find("\n## " + section + "\n"), std::string::npos) << "no README section " << section;
}

TEST(LocalNmtTranslator, MissingFolderOrFileNamesThePathAndTheTierHint) {
  const std::string base_hint(translate::kPlaceBaseModelHint);
  const std::string big_hint = "→ 打开「模型」页下载大模型，或切换回基础模型";
  struct Case {
    const char* remove;  // under the folder
    settings::MtModelTier tier;
    std::string suffix;  // after the folder path
    std::string hint;
  };
  // The tier decides only the hint on the second line, the path being built the same way for both.
  // Removing the whole direction folder names the folder itself, not the first file missing from
  // it.
  const Case cases[] = {
      {"en-zh", settings::MtModelTier::Base, "/en-zh 不存在。\n", base_hint},
      {"en-zh/model.bin", settings::MtModelTier::Big, "/en-zh/model.bin 不存在。\n", big_hint},
      {"en-zh/source-tokenizer.json", settings::MtModelTier::Base, "/en-zh/source-tokenizer.json 不存在。\n",
       base_hint},
      {"en-zh/target-tokenizer.json", settings::MtModelTier::Big, "/en-zh/target-tokenizer.json 不存在。\n",
       big_hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remove);
    Fixture f;
    fs::remove_all(f.dir.path() / c.remove);
    auto t = f.make(c.tier);
    auto r = t.init(config("en", "zh"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TranslateErrorKind::MissingFiles);
    EXPECT_EQ(r.error().text(), "模型目录缺少文件：" + f.dir.path().string() + c.suffix + c.hint);
    // A failed init leaves the translator unusable, not half set up.
    EXPECT_EQ(t.translate("hello").error().text(), "翻译引擎未初始化");
  }
  // A folder where a file is expected does not count as the file.
  Fixture f;
  // The path still exists after the swap, so a plain existence check would pass; init has to ask
  // for a regular file.
  fs::remove(f.dir.path() / "en-zh/model.bin");
  fs::create_directories(f.dir.path() / "en-zh/model.bin");
  auto t = f.make();
  EXPECT_EQ(t.init(config("en", "zh")).error().kind, TranslateErrorKind::MissingFiles);
}

TEST(LocalNmtTranslator, LoadFailuresNameTheFile) {
  {
    Fixture f;
    // The file is present and valid JSON, so the missing-file check passes and the failure comes
    // from reading the tokenizer. The message names that file, while an engine failure, as in the
    // next block, names the direction folder handed to the loader.
    write_file(f.dir.path() / "zh-en/target-tokenizer.json", R"({"model": {"type": "BPE"}})");
    auto t = f.make();
    auto r = t.init(config("zh", "en"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TranslateErrorKind::ModelLoad);
    EXPECT_EQ(r.error().text(), "模型加载失败：" + (f.dir.path() / "zh-en").string() +
                                    "/target-tokenizer.json：model \"BPE\" is not supported (supported: Unigram)");
  }
  {
    Fixture f;
    f.load_error = "model.bin: bad magic";
    auto t = f.make();
    auto r = t.init(config("en", "zh"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "模型加载失败：" + (f.dir.path() / "en-zh").string() + "：model.bin: bad magic");
  }
}

TEST(LocalNmtTranslator, CatalogWithoutTheDirectionStopsTheThread) {
  Fixture f;
  // The list is read by position: en→zh at index 0 is there, index 1 is not. A gap in the catalog
  // is a programming error, so it is thrown and not returned like the failures a user can cause.
  auto t = f.make(settings::MtModelTier::Base, {"en-zh"});
  ASSERT_TRUE(t.init(config("en", "zh")).has_value());
  try {
    (void)t.init(config("zh", "en"));
    FAIL() << "expected a stop";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "catalog 缺少 zh→en 方向目录");
  }
  auto none = f.make(settings::MtModelTier::Base, {});
  EXPECT_THROW((void)none.init(config("en", "zh")), std::logic_error);
}

TEST(LocalNmtTranslator, WarmsUpAndTranslatesThroughTokenizersAndEngine) {
  Fixture f;
  auto t = f.make();
  ASSERT_TRUE(t.init(config("en", "zh")).has_value());
  // Warm-up with "hello", its result dropped.
  ASSERT_EQ(f.script.seen.size(), 1u);
  // init itself sends one text, so seen[0] is the warm-up and the test's own calls start at
  // seen[1].
  EXPECT_EQ(f.script.seen[0], (std::vector<std::string>{"▁hello", "</s>"}));
  f.script.reply = {"▁", "你好", "。"};
  // The leading "▁" stands for a space, which must not appear at the start of the answer.
  EXPECT_EQ(t.translate("hello world"), "你好。");
  EXPECT_EQ(f.script.seen[1], (std::vector<std::string>{"▁hello", "▁world", "</s>"}));
  // Unknown text keeps its surface form; the engine maps it to its <unk>.
  (void)t.translate("hello 🙂");
  EXPECT_EQ(f.script.seen[2], (std::vector<std::string>{"▁hello", "▁", "🙂", "</s>"}));
  EXPECT_EQ(t.caps().debug(), "TranslateCaps { incremental: false, offline: true, typical_latency_ms: 300 }");
  t.close();
  EXPECT_EQ(t.translate("hello").error().text(), "翻译引擎未初始化");
}

TEST(LocalNmtTranslator, ChineseScripts) {
  {
    // zh→en: traditional input is simplified first; English output is left alone.
    Fixture f;
    f.script.reply = {"▁long", "▁hair"};
    auto t = f.make();
    ASSERT_TRUE(t.init(config("zh", "en", settings::ZhScript::Traditional)).has_value());
    // The warm-up text follows the source language: "你好" here, "hello" for English.
    EXPECT_EQ(f.script.seen[0], (std::vector<std::string>{"▁", "你好", "</s>"}));
    EXPECT_EQ(t.translate("頭髮很長"), "long hair");
    // "頭髮很長" was turned into "头发很长" before tokenising. Without that step these pieces would not be
    // found in the vocabulary.
    EXPECT_EQ(f.script.seen[1], (std::vector<std::string>{"▁", "头发", "很", "长", "</s>"}));
  }
  {
    // en→zh with traditional output.
    Fixture f;
    f.script.reply = {"▁", "头发", "很", "长", "。"};
    auto t = f.make();
    ASSERT_TRUE(t.init(config("en", "zh", settings::ZhScript::Traditional)).has_value());
    EXPECT_TRUE(t.traditional());
    // The engine answers in simplified script and the conversion runs on its output. It has to
    // look at words: "发" may become "發" or "髮", and only "头发" as a whole settles on "頭髮".
    EXPECT_EQ(t.translate("long hair"), "頭髮很長。");
    // A second init on the same object replaces the script setting.
    ASSERT_TRUE(t.init(config("en", "zh", settings::ZhScript::Simplified)).has_value());
    EXPECT_EQ(t.translate("long hair"), "头发很长。");
  }
}

TEST(LocalNmtTranslator, EngineAndOutputFailures) {
  Fixture f;
  auto t = f.make();
  // Set before init so that the warm-up is the call that fails.
  f.script.fail = "warm-up fails";
  ASSERT_TRUE(t.init(config("en", "zh")).has_value());  // a failed warm-up is only logged
  EXPECT_EQ(t.translate("hello").error().text(), "引擎内部错误：warm-up fails");
  // fail takes precedence over reply in the engine, so it has to be cleared before the scripted
  // replies below can be seen.
  f.script.fail.reset();

  struct Case {
    std::vector<std::string> reply;
    std::string error;
  };
  // The engine call succeeds in these cases; the text check refuses the answer. One "<unk>" is
  // enough for that, and four times "很" is reported with the character and its count.
  const Case cases[] = {
      {{}, "译文无效（空译文）：翻译方向可能设置错误"},
      {{"<unk>", "▁", "<unk>"}, "译文无效（含 <unk>）：翻译方向可能设置错误"},
      {{"很", "很", "很", "很"}, "译文无效（整串重复同一字符「很」×4）：翻译方向可能设置错误"},
  };
  for (const auto& c : cases) {
    f.script.reply = c.reply;
    auto r = t.translate("hello");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(LocalNmtTranslator, TheEncoderSeesExactlyOneEndToken) {
  {
    // The model ends the source itself.
    Fixture f;
    // With add_source_eos the model appends the end token itself, so the translator must leave it
    // off. The file is written before init, and back() is read because the warm-up comes first in
    // seen.
    write_file(f.dir.path() / "en-zh/config.json", R"({"add_source_eos": true, "eos_token": "</s>"})");
    auto t = f.make();
    ASSERT_TRUE(t.init(config("en", "zh")).has_value());
    (void)t.translate("hello world");
    EXPECT_EQ(f.script.seen.back(), (std::vector<std::string>{"▁hello", "▁world"}));
  }
  {
    // The tokenizer's template already appends it.
    Fixture f;
    auto doc = nlohmann::json::parse(tokenizer_json(kVocab));
    // The template yields sequence A followed by "</s>". There is no config.json here, so the
    // translator has to provide the end token, and it must notice that the tokenizer has already
    // done so; otherwise two would reach the encoder.
    doc["post_processor"] = nlohmann::json::parse(R"({"type": "TemplateProcessing",
        "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
        "pair": [], "special_tokens": {"</s>": {"id": "</s>", "ids": [0], "tokens": ["</s>"]}}})");
    write_file(f.dir.path() / "en-zh/source-tokenizer.json", doc.dump());
    auto t = f.make();
    ASSERT_TRUE(t.init(config("en", "zh")).has_value());
    (void)t.translate("hello world");
    EXPECT_EQ(f.script.seen.back(), (std::vector<std::string>{"▁hello", "▁world", "</s>"}));
  }
}

TEST(LocalNmtTranslator, FailedInitDropsTheEarlierModel) {
  Fixture f;
  auto t = f.make();
  ASSERT_TRUE(t.init(config("en", "zh")).has_value());
  // The en-zh files are still on disk and had loaded well. Even so, the failed switch must not
  // leave that model active, or the Chinese text below would be sent through the English to
  // Chinese direction.
  fs::remove_all(f.dir.path() / "zh-en");
  EXPECT_FALSE(t.init(config("zh", "en")).has_value());
  EXPECT_EQ(t.translate("你好").error().kind, TranslateErrorKind::NotInitialized);
}

TEST(LocalNmtTranslator, ModelDirFromTheConfigReplacesTheFolder) {
  Fixture f;
  qm_test::TempFolder other("local-nmt-other");
  // A complete copy, so init finds all the files in either place and only the recorded paths can
  // tell which folder was used.
  fs::copy(f.dir.path(), other.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto t = f.make();
  auto c = config("en", "zh");
  // Names the parent folder; the direction folder from the catalog is still appended to it, as the
  // last check shows.
  c.model_dir = other.path().string();
  ASSERT_TRUE(t.init(c).has_value());
  EXPECT_EQ(t.model_folder(), other.path());
  EXPECT_EQ(f.loaded.back(), other.path() / "en-zh");
}

}  // namespace
