#pragma once
// The session's speech recogniser: 16 kHz mono samples in, transcript segments
// out. OnlineTransducerEngine drives the sherpa-onnx streaming transducer
// through its C interface (libsherpa-onnx-c-api.so beside the executable,
// version 2.0.3 only).
//
//   asr::OnlineTransducerEngine engine;
//   asr::AsrConfig cfg;
//   cfg.model_dir = "/usr/share/quillmere/models/asr-builtin";
//   if (auto r = engine.init(cfg); !r) log(r.error().text());
//   auto segs = engine.feed(block);   // finals (one per endpoint), then at most one partial
//   auto last = engine.flush();       // pushes 0.3 s of silence through; the tail becomes final
//   engine.close();
//
// Thread-safety: none of its own; the session calls one operation at a time
// under its engine lock. Decoding runs on the calling thread.
// Errors: EngineError (NotInitialized, InvalidConfig, ModelLoad, MissingFiles)
// with the user-facing text. The engine writes no log of its own but one line
// when the recogniser library is loaded.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "settings/settings.h"
#include "session/transcript/transcript.h"

struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;

namespace asr {

namespace internal {
struct SherpaApi;
}

// The session's speech configuration; the engine reads `model_dir` and `endpoint`.
using settings::AsrConfig;
using settings::EndpointConfig;

struct EngineCaps {
  bool streaming = false;
  bool produces_partial = false;
  bool requires_full_utterance = false;
  bool supports_endpoint = false;
  // "EngineCaps { streaming: true, produces_partial: true, ... }"
  std::string debug() const;
  bool operator==(const EngineCaps&) const = default;
};

enum class EngineErrorKind { NotInitialized, InvalidConfig, ModelLoad, MissingFiles };

struct EngineError {
  EngineErrorKind kind;
  std::string detail;  // empty for NotInitialized
  std::string text() const;
};

using Segments = std::vector<transcript::Segment>;

class AsrEngine {
 public:
  virtual ~AsrEngine() = default;
  virtual tl::expected<void, EngineError> init(const AsrConfig& config) = 0;
  virtual EngineCaps caps() const = 0;
  virtual tl::expected<Segments, EngineError> feed(std::span<const float> samples) = 0;
  virtual tl::expected<Segments, EngineError> flush() = 0;
  virtual void close() = 0;
};

struct TransducerFiles {
  std::filesystem::path tokens, encoder, decoder, joiner;
};

// tokens.txt plus encoder*/joiner* .onnx (int8 preferred) and decoder*.onnx
// (plain preferred) in `dir`.
tl::expected<TransducerFiles, EngineError> find_transducer_files(const std::filesystem::path& dir);

// Sentence case for text written almost entirely in capital Latin letters
// ("HELLO WORLD. HOW ARE YOU?" → "Hello world. How are you?"); other text unchanged.
std::string fix_all_caps_casing(std::string_view text);

class OnlineTransducerEngine final : public AsrEngine {
 public:
  OnlineTransducerEngine();
  // Uses `api` instead of the library beside the executable (benchmarks, tests).
  explicit OnlineTransducerEngine(const internal::SherpaApi* api);
  ~OnlineTransducerEngine() override;
  OnlineTransducerEngine(const OnlineTransducerEngine&) = delete;
  OnlineTransducerEngine& operator=(const OnlineTransducerEngine&) = delete;

  tl::expected<void, EngineError> init(const AsrConfig& config) override;
  EngineCaps caps() const override;
  tl::expected<Segments, EngineError> feed(std::span<const float> samples) override;
  tl::expected<Segments, EngineError> flush() override;
  void close() override;

  std::uint64_t utterance_index() const { return utterance_index_; }
  std::uint64_t samples_fed() const { return samples_fed_; }

 private:
  tl::expected<Segments, EngineError> drain();
  std::optional<std::string> current_text();
  void emit(Segments& out, const std::string& text, bool final);

  const internal::SherpaApi* api_override_ = nullptr;
  const internal::SherpaApi* api_ = nullptr;
  const SherpaOnnxOnlineRecognizer* recognizer_ = nullptr;
  const SherpaOnnxOnlineStream* stream_ = nullptr;
  std::map<std::uint64_t, std::string> utterance_ids_;
  std::map<std::uint64_t, std::uint32_t> utterance_revisions_;
  // Text of the last partial of each utterance still open, so that flush can
  // settle one whose tail gives the decoder nothing more to do.
  std::map<std::uint64_t, std::string> utterance_texts_;
  std::uint64_t utterance_index_ = 0;
  std::uint64_t samples_fed_ = 0;
  std::uint64_t utterance_start_ms_ = 0;
  bool flushed_ = false;
};

}  // namespace asr
