/*
 * Translates between English and Chinese with a locally stored model. init() picks the direction,
 * checks the model folder, loads tokenizers, engine and any script converter, and publishes them
 * together as one LoadedModel. translate() then sends text through script conversion, tokenizer,
 * engine, decoder and output check, in that order. It needs a successful init() first, and close()
 * takes the translator back to the uninitialised state.
 */
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "internal/text.h"
#include "log.h"
#include "tokenizer.h"
#include "translate.h"

namespace translate {

namespace fs = std::filesystem;

// Everything one direction needs, replaced as a unit, so translate() finds either a complete set
// or a null pointer. At most one of the two converters is filled.
struct LocalNmtTranslator::LoadedModel {
  std::unique_ptr<nmt::Translator> engine;
  nmt::Tokenizer source;
  nmt::Tokenizer target;
  std::optional<ScriptConverter> to_simplified;   // zh→en input
  std::optional<ScriptConverter> to_traditional;  // en→zh output in traditional script
  bool model_adds_eos = false;                     // config.json add_source_eos
};

namespace {

TranslateError error(TranslateErrorKind kind, std::string detail) { return TranslateError{kind, std::move(detail)}; }

std::string missing_hint(settings::MtModelTier tier) {
  if (tier == settings::MtModelTier::Big) return "→ 打开「模型」页下载大模型，或切换回基础模型";
  return std::string(kPlaceBaseModelHint);
}

// Meant for two-character prefixes only, as the length test is fixed at 2. Region tags pass too:
// "zh-tw" matches "zh".
bool starts_with(std::string_view s, std::string_view p) { return s.size() >= 2 && s.substr(0, 2) == p; }

// Models converted with add_source_eos end the source themselves.
bool model_adds_eos(const fs::path& dir) {
  std::ifstream in(dir / "config.json", std::ios::binary);
  if (!in) return false;
  // With exceptions off, malformed JSON yields a discarded value. That is not an object, so the
  // next test turns it into false.
  const auto config = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!config.is_object()) return false;
  const auto it = config.find("add_source_eos");
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  return fs::is_regular_file(p, ec);
}

}  // namespace

LocalNmtTranslator::LocalNmtTranslator(fs::path model_folder, settings::MtModelTier tier,
                                       DirectionFolders directions, EngineLoader load_engine)
    : model_folder_(std::move(model_folder)),
      model_tier_(tier),
      directions_(std::move(directions)),
      load_engine_(std::move(load_engine)) {}

LocalNmtTranslator::~LocalNmtTranslator() = default;

tl::expected<void, TranslateError> LocalNmtTranslator::init(const settings::TranslateConfig& config) {
  // A failed init leaves no model behind: an older model would no longer
  // match the direction set below.
  loaded_model_.reset();

  // Lower-casing first lets "EN-US" match the lower-case prefixes below.
  const std::string source = base::ascii_lower(config.source_lang);
  const std::string target = base::ascii_lower(config.target_lang);
  if (source == "auto") {
    return tl::unexpected(TranslateError{TranslateErrorKind::UnsupportedPair, "auto（尚未实现，请显式指定源语言）", target});
  }
  if (starts_with(source, "en") && starts_with(target, "zh")) {
    direction_ = Direction::EnToZh;
  } else if (starts_with(source, "zh") && starts_with(target, "en")) {
    direction_ = Direction::ZhToEn;
  } else {
    return tl::unexpected(TranslateError{TranslateErrorKind::UnsupportedPair, source, target});
  }
  traditional_ = config.zh_script == settings::ZhScript::Traditional;
  // An override replaces the folder given to the constructor, so model_folder() reports it and
  // later calls start from it.
  if (config.model_dir) model_folder_ = internal::simplify_verbatim_path(*config.model_dir);

  const auto folders = directions_(model_tier_);
  // The enumerator's value is the position in the folder list. For zh→en the index is 1, so a list
  // with a single folder fails the size test below.
  const auto index = static_cast<std::size_t>(direction_);
  if (folders.size() <= index) {
    // A broken built-in catalog is a programming error: the calling thread stops.
    throw std::logic_error(direction_ == Direction::EnToZh ? "catalog 缺少 en→zh 方向目录"
                                                           : "catalog 缺少 zh→en 方向目录");
  }
  const fs::path dir = model_folder_ / folders[index];
  const std::string dir_text = dir.string();
  const std::string hint = missing_hint(model_tier_);

  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return tl::unexpected(error(TranslateErrorKind::MissingFiles, dir_text + " 不存在。\n" + hint));
  }
  // Checked before anything is loaded, so an absent file is reported by name with the hint on how
  // to get it, not as a load failure.
  for (const char* file : {"model.bin", "source-tokenizer.json", "target-tokenizer.json"}) {
    if (!regular_file(dir / file)) {
      return tl::unexpected(
          error(TranslateErrorKind::MissingFiles, dir_text + "/" + file + " 不存在。\n" + hint));
    }
  }

  auto load_tokenizer = [&](const char* file) -> tl::expected<nmt::Tokenizer, TranslateError> {
    auto t = nmt::Tokenizer::from_file(dir / file);
    if (!t) return tl::unexpected(error(TranslateErrorKind::ModelLoad, dir_text + "/" + file + "：" + t.error().text));
    return std::move(*t);
  };
  auto source_tok = load_tokenizer("source-tokenizer.json");
  if (!source_tok) return tl::unexpected(source_tok.error());
  auto target_tok = load_tokenizer("target-tokenizer.json");
  if (!target_tok) return tl::unexpected(target_tok.error());

  auto engine = load_engine_(dir);
  if (!engine) return tl::unexpected(error(TranslateErrorKind::ModelLoad, dir_text + "：" + engine.error().text));

  // Still a local object: if a converter fails to open below, it is destroyed on return and the
  // translator stays uninitialised.
  auto model = std::make_unique<LoadedModel>(
      LoadedModel{std::move(*engine), std::move(*source_tok), std::move(*target_tok), std::nullopt, std::nullopt,
                  model_adds_eos(dir)});
  auto open_converter = [&](ScriptConverter::Target t, std::optional<ScriptConverter>& slot) -> tl::expected<void, TranslateError> {
    auto c = ScriptConverter::open(t);
    if (!c) return tl::unexpected(error(TranslateErrorKind::ModelLoad, c.error()));
    slot = std::move(*c);
    return {};
  };
  // zh→en always needs simplified input. en→zh needs a converter only for traditional output;
  // otherwise the decoded text is returned as it is.
  if (direction_ == Direction::ZhToEn) {
    if (auto r = open_converter(ScriptConverter::Target::Simplified, model->to_simplified); !r) return r;
  } else if (traditional_) {
    if (auto r = open_converter(ScriptConverter::Target::Traditional, model->to_traditional); !r) return r;
  }
  // Must come before the warm-up, because translate() answers NotInitialized while this pointer is
  // null.
  loaded_model_ = std::move(model);

  // The first run is slow (allocation, page-in); keep it out of the first job.
  auto warm = translate(direction_ == Direction::EnToZh ? "hello" : "你好");
  // A failed warm-up is logged and nothing more: the model stays loaded and init() still succeeds.
  if (!warm) {
    settings::logger("app_lib::translate::local_nmt")->warn("翻译引擎预热返回异常（忽略）：{}", warm.error().text());
  }
  return {};
}

tl::expected<std::string, TranslateError> LocalNmtTranslator::translate(std::string_view text) {
  if (!loaded_model_) return tl::unexpected(TranslateError{TranslateErrorKind::NotInitialized, {}});
  LoadedModel& m = *loaded_model_;

  const std::string input = m.to_simplified ? m.to_simplified->convert(text) : std::string(text);
  auto encoded = m.source.encode(input, /*add_special_tokens=*/true);
  if (!encoded) return tl::unexpected(error(TranslateErrorKind::Internal, encoded.error().text));
  std::vector<std::string> tokens = std::move(encoded->tokens);
  // The encoder must see exactly one end token: none is added when the
  // tokenizer's template or the model itself (add_source_eos) ends the source.
  if (!m.model_adds_eos && (tokens.empty() || tokens.back() != "</s>")) tokens.emplace_back("</s>");

  // The batch holds one sentence, so only the first result is read below, and of its hypotheses
  // only the first.
  auto results = m.engine->translate_batch({tokens});
  if (!results) return tl::unexpected(error(TranslateErrorKind::Internal, results.error().text));
  if (results->empty()) return tl::unexpected(error(TranslateErrorKind::Internal, "引擎返回了空结果"));
  const auto& hypotheses = results->front().hypotheses;
  if (hypotheses.empty()) return tl::unexpected(error(TranslateErrorKind::Internal, "no results are returned"));

  auto decoded = m.target.decode_tokens(hypotheses.front());
  if (!decoded) return tl::unexpected(error(TranslateErrorKind::Internal, decoded.error().text));
  // Judges the decoded text before any script conversion, so a refused translation never reaches
  // the converter.
  if (auto reason = check_translation_output(*decoded)) {
    return tl::unexpected(error(TranslateErrorKind::InvalidOutput, *reason));
  }
  if (m.to_traditional) return m.to_traditional->convert(*decoded);
  return std::move(*decoded);
}

// Frees the engine, tokenizers and converters; direction and folder stay set, and init() is needed
// before the next translation.
void LocalNmtTranslator::close() { loaded_model_.reset(); }

}  // namespace translate
