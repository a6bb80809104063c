#pragma once
// Translation of settled segments between English and Chinese.
//
//   translate::LocalNmtTranslator t(model_folder, settings::MtModelTier::Base);
//   if (auto r = t.init(config); !r) log(r.error().text());   // loads, warms up
//   auto out = t.translate("Hello world");                      // "你好，世界"
//   t.close();
//
//   auto queue = std::make_shared<translate::JobQueue>(32);
//   queue->push({segment_id, text});      // audio-worker; a full queue drops its oldest job
//   while (auto job = queue->pop()) …     // translate-worker; ends once closed and empty
//
// Thread-safety: a Translator has no lock of its own (the session holds one
// around every call). JobQueue is safe from any thread.
// Errors: TranslateError with the user-facing Chinese text.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/channel.h"
#include "nmt/engine/nmt.h"
#include "settings/settings.h"

namespace translate {

struct TranslateCaps {
  bool incremental = false;
  bool offline = true;
  std::uint32_t typical_latency_ms = 300;
  // "TranslateCaps { incremental: false, offline: true, typical_latency_ms: 300 }"
  std::string debug() const;
  bool operator==(const TranslateCaps&) const = default;
};

enum class TranslateErrorKind { NotInitialized, ModelLoad, MissingFiles, UnsupportedPair, InvalidOutput, Internal };

struct TranslateError {
  TranslateErrorKind kind;
  std::string detail;         // the payload text (the source for UnsupportedPair)
  std::string target = {};    // UnsupportedPair only
  std::string text() const;   // e.g. "模型加载失败：…"
};

class Translator {
 public:
  virtual ~Translator() = default;
  virtual tl::expected<void, TranslateError> init(const settings::TranslateConfig& config) = 0;
  virtual TranslateCaps caps() const = 0;
  virtual tl::expected<std::string, TranslateError> translate(std::string_view text) = 0;
  virtual void close() = 0;
};

// The reason a decoded translation is refused, or nothing when it passes.
std::optional<std::string> check_translation_output(std::string_view text);

// Chinese script conversion (OpenCC with its stock t2s / s2t tables).
class ScriptConverter {
 public:
  enum class Target { Simplified, Traditional };
  static tl::expected<ScriptConverter, std::string> open(Target target);
  std::string convert(std::string_view text) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The direction folders of the tier's catalog entry: en→zh first, zh→en second.
using DirectionFolders = std::function<std::vector<std::string>(settings::MtModelTier)>;
DirectionFolders catalog_direction_folders();

// The hint of a missing base model: Linux packages carry no model files,
// the user places them (README, "Models").
inline constexpr std::string_view kPlaceBaseModelHint =
    "→ Linux 版安装包不附带内置翻译模型：每个方向子文件夹里需要 model.bin、source-tokenizer.json、"
    "target-tokenizer.json，放置方法见 README 的「Models」一节";

class LocalNmtTranslator final : public Translator {
 public:
  enum class Direction : std::uint8_t { EnToZh = 0, ZhToEn = 1 };

  // Builds the engine for a direction folder; tests hand in a scripted one.
  using EngineLoader = std::function<tl::expected<std::unique_ptr<nmt::Translator>, nmt::Error>(
      const std::filesystem::path& direction_folder)>;

  LocalNmtTranslator(std::filesystem::path model_folder, settings::MtModelTier tier,
                     DirectionFolders directions = catalog_direction_folders(),
                     EngineLoader load_engine = &nmt::Translator::load);
  ~LocalNmtTranslator() override;

  tl::expected<void, TranslateError> init(const settings::TranslateConfig& config) override;
  TranslateCaps caps() const override { return {}; }
  tl::expected<std::string, TranslateError> translate(std::string_view text) override;
  void close() override;

  Direction direction() const { return direction_; }
  bool traditional() const { return traditional_; }
  const std::filesystem::path& model_folder() const { return model_folder_; }

 private:
  struct LoadedModel;
  std::unique_ptr<LoadedModel> loaded_model_;
  std::filesystem::path model_folder_;
  Direction direction_ = Direction::EnToZh;
  bool traditional_ = false;
  settings::MtModelTier model_tier_;
  DirectionFolders directions_;
  EngineLoader load_engine_;
};

class MockTranslator final : public Translator {
 public:
  // Sleeps go through `sleep` so tests need not wait.
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  MockTranslator(std::chrono::milliseconds delay, std::uint32_t fail_every, Sleep sleep = {});

  tl::expected<void, TranslateError> init(const settings::TranslateConfig& config) override;
  TranslateCaps caps() const override { return {}; }
  tl::expected<std::string, TranslateError> translate(std::string_view text) override;
  void close() override { ready_ = false; }

  std::uint32_t counter() const { return counter_; }

 private:
  std::chrono::milliseconds delay_;
  std::uint32_t fail_every_;
  std::uint32_t counter_ = 0;
  bool ready_ = false;
  Sleep sleep_;
};

// "QUILLMERE_TRANSLATE_FAIL_EVERY": an unsigned 32-bit decimal, one optional
// leading "+"; anything else (or absent) means 0, never fail.
std::uint32_t parse_fail_every(std::optional<std::string_view> value);

struct TranslationJob {
  std::string segment_id;
  std::string text;
  bool operator==(const TranslationJob&) const = default;
};

// Bounded FIFO between audio-worker and translate-worker: when full, the
// oldest job makes room for the newest, so translations stay recent.
class JobQueue {
 public:
  explicit JobQueue(std::size_t capacity);
  ~JobQueue();

  // The job that did not stay: the given one when closed, the oldest when full.
  std::optional<TranslationJob> push(TranslationJob job);
  // Waits while empty and open; nothing only once closed and empty.
  std::optional<TranslationJob> pop();
  std::size_t clear();
  void close();
  std::size_t size() const;

 private:
  base::Channel<TranslationJob> jobs_;
};

}  // namespace translate
