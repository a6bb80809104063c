// LocalNmtTranslator on a folder laid out like the built-in model (one folder
// per direction, named by the catalog) with the engine's tiny test models and
// tokenizer definitions over their vocabularies.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fixture_models.h"
#include "nmt/tokenizer/tokenizer.h"
#include "session/translate/translate.h"

namespace {

namespace fs = std::filesystem;
using translate_test::tokenizer_json;
using translate_test::write_file;

using translate_test::install_direction;
const fs::path kEngineFixtures = translate_test::engine_fixtures();

settings::TranslateConfig config(const char* source, const char* target, settings::ZhScript script) {
  settings::TranslateConfig c;
  c.source_lang = source;
  c.target_lang = target;
  c.zh_script = script;
  return c;
}

// A new fixture object, and with it a new temporary folder, is made for each test, so a test may
// delete model files without disturbing the others.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dirs = translate::catalog_direction_folders()(settings::MtModelTier::Base);
    // Position gives the direction: index 0 is English to Chinese, index 1 Chinese to English. The
    // size is asserted before either is used.
    ASSERT_EQ(dirs.size(), 2u);
    install_direction(models_.path() / "mt", dirs[0], "tiny-int8");  // shared vocabulary, model adds </s>
    install_direction(models_.path() / "mt", dirs[1], "split-f32");  // separate vocabularies
  }
  qm_test::TempFolder models_{"mt-base"};
};

// Every golden case of the engine fixture whose pieces a text gives back:
// the translator must answer the golden pieces as text, or refuse them with
// the output check's reason.
void check_golden_cases(translate::LocalNmtTranslator& t, const fs::path& direction, const std::string& fixture) {
  // The same tokenizer files the translator reads, used here to turn golden pieces into text and
  // to predict the answer.
  auto source = nmt::Tokenizer::from_file(direction / "source-tokenizer.json");
  auto target = nmt::Tokenizer::from_file(direction / "target-tokenizer.json");
  ASSERT_TRUE(source && target);
  std::ifstream in(kEngineFixtures / fixture / "golden.json");
  const auto golden = nlohmann::json::parse(in);
  int checked = 0, passed = 0;
  for (const auto& c : golden.at("cases")) {
    // translate() takes no decoding limit, so a golden answer made under another limit could not
    // be matched. A case without the field counts as 256.
    if (c.value("max_decoding_length", 256) != 256) continue;
    auto pieces = c.at("source").get<std::vector<std::string>>();
    // The end token is not part of the text; the translator sees to it.
    if (!pieces.empty() && pieces.back() == "</s>") pieces.pop_back();
    if (pieces.empty()) continue;
    const std::string text = *source->decode_tokens(pieces);
    auto again = source->encode(text);
    if (!again || again->tokens != pieces) continue;  // text does not give these pieces back
    SCOPED_TRACE(fixture + ": " + text);
    const auto want = *target->decode_tokens(c.at("target_tokens").get<std::vector<std::string>>());
    auto got = t.translate(text);
    // The expected text goes through the output check first, because a golden answer that fails it
    // must come back as an error carrying the same reason.
    if (auto reason = translate::check_translation_output(want)) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), "译文无效（" + *reason + "）：翻译方向可能设置错误");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, want);
      ++passed;
    }
    ++checked;
  }
  // The filters above skip cases silently. Without these lower bounds a fixture with no usable
  // case would pass unchecked, and one with refusals alone would not show a single real
  // translation.
  EXPECT_GE(checked, 2);
  EXPECT_GE(passed, 1);
}

TEST_F(EndToEnd, EnglishToChinese) {
  translate::LocalNmtTranslator t(models_.path() / "mt", settings::MtModelTier::Base);
  ASSERT_TRUE(t.init(config("en", "zh", settings::ZhScript::Simplified)).has_value());
  const auto dirs = translate::catalog_direction_folders()(settings::MtModelTier::Base);
  check_golden_cases(t, models_.path() / "mt" / dirs[0], "tiny-int8");
  t.close();
  // After close() a call reports an error instead of reaching for the released model.
  EXPECT_EQ(t.translate("the cat sat").error().text(), "翻译引擎未初始化");
}

TEST_F(EndToEnd, ChineseToEnglish) {
  translate::LocalNmtTranslator t(models_.path() / "mt", settings::MtModelTier::Base);
  // The script setting must not touch English output, so the golden texts still have to match
  // exactly.
  ASSERT_TRUE(t.init(config("zh", "en", settings::ZhScript::Traditional)).has_value());
  const auto dirs = translate::catalog_direction_folders()(settings::MtModelTier::Base);
  check_golden_cases(t, models_.path() / "mt" / dirs[1], "split-f32");
}

TEST_F(EndToEnd, MissingDirectionFolder) {
  const auto dirs = translate::catalog_direction_folders()(settings::MtModelTier::Base);
  // Removed before init, which is where the folders are checked. The other direction stays in
  // place, yet init still fails because the requested one is missing.
  fs::remove_all(models_.path() / "mt" / dirs[1]);
  translate::LocalNmtTranslator t(models_.path() / "mt", settings::MtModelTier::Base);
  auto r = t.init(config("zh", "en", settings::ZhScript::Simplified));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "模型目录缺少文件：" + (models_.path() / "mt" / dirs[1]).string() +
                                  " 不存在。\n" + std::string(translate::kPlaceBaseModelHint));
}

}  // namespace
