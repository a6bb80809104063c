#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "session/asr/asr.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "platform/os/os.h"
#include "session/asr/internal/model_check.h"
#include "session/asr/internal/result_json.h"
#include "session/asr/internal/sherpa_library.h"

namespace asr {
namespace {

constexpr int32_t kSampleRate = 16000;
constexpr std::size_t kFlushSamples = 4800;  // 0.3 s: enough to push the last partial chunk through

std::uint64_t samples_to_ms(std::uint64_t samples) { return samples * 1000 / kSampleRate; }

}  // namespace

OnlineTransducerEngine::OnlineTransducerEngine() = default;
OnlineTransducerEngine::OnlineTransducerEngine(const internal::SherpaApi* api) : api_override_(api) {}
OnlineTransducerEngine::~OnlineTransducerEngine() { close(); }

EngineCaps OnlineTransducerEngine::caps() const {
  return EngineCaps{.streaming = true, .produces_partial = true, .requires_full_utterance = false,
                    .supports_endpoint = true};
}

tl::expected<void, EngineError> OnlineTransducerEngine::init(const AsrConfig& config) {
  if (!config.model_dir) return tl::unexpected(EngineError{EngineErrorKind::InvalidConfig, "model_dir 未设置"});
  const std::filesystem::path dir(*config.model_dir);
  auto files = find_transducer_files(dir);
  if (!files) return tl::unexpected(files.error());
  if (auto ok = internal::check_model_files(*files); !ok) return tl::unexpected(ok.error());

  const internal::SherpaApi* api = api_override_;
  if (!api) {
    auto loaded = internal::sherpa_library();
    if (!loaded) return tl::unexpected(EngineError{EngineErrorKind::ModelLoad, loaded.error()});
    api = *loaded;
  }

  SherpaOnnxOnlineRecognizerConfig c;
  std::memset(&c, 0, sizeof c);
  c.feat_config.sample_rate = kSampleRate;
  c.feat_config.feature_dim = 80;
  c.model_config.transducer.encoder = files->encoder.c_str();
  c.model_config.transducer.decoder = files->decoder.c_str();
  c.model_config.transducer.joiner = files->joiner.c_str();
  c.model_config.tokens = files->tokens.c_str();
  c.model_config.num_threads = 1;
  c.model_config.provider = "cpu";
  c.model_config.debug = 0;
  c.decoding_method = "greedy_search";
  c.max_active_paths = 0;
  c.enable_endpoint = 1;
  c.rule1_min_trailing_silence = 2.4f;
  c.rule2_min_trailing_silence = static_cast<float>(config.endpoint.trailing_silence_ms) / 1000.0f;
  c.rule3_min_utterance_length = static_cast<float>(config.endpoint.max_utterance_ms) / 1000.0f;

  const SherpaOnnxOnlineRecognizer* recognizer = api->CreateOnlineRecognizer(&c);
  if (!recognizer) {
    return tl::unexpected(EngineError{EngineErrorKind::ModelLoad, "OnlineRecognizer::create 返回 None（模型目录 " +
                                                                      base::utf8::lossy(dir.string()) + "）"});
  }
  const SherpaOnnxOnlineStream* stream = api->CreateOnlineStream(recognizer);
  if (!stream) {
    api->DestroyOnlineRecognizer(recognizer);
    return tl::unexpected(EngineError{EngineErrorKind::ModelLoad, "OnlineRecognizer::create_stream 失败（模型目录 " +
                                                                      base::utf8::lossy(dir.string()) + "）"});
  }

  if (!api_override_) {
    // Building a recogniser walks most of the runtime's code once (every
    // operator's schema and kernel registration); decoding then uses about a
    // third of it. Hand the rest back rather than hold it for hours: about
    // 8 MB, read again from the file should a later build need it. The
    // build's scratch memory (the parsed and rewritten graphs) is freed by
    // now but still held by the allocator.
    os::release_read_only_pages(internal::kOnnxRuntimeLibraryName);
    os::release_read_only_pages(internal::kSherpaLibraryName);
    os::release_free_heap();
  }

  close();
  api_ = api;
  recognizer_ = recognizer;
  stream_ = stream;
  // Ids of utterances left open by an earlier stream must not leak into this one.
  utterance_ids_.clear();
  utterance_revisions_.clear();
  utterance_texts_.clear();
  utterance_index_ = 0;
  samples_fed_ = 0;
  utterance_start_ms_ = 0;
  flushed_ = false;
  return {};
}

tl::expected<Segments, EngineError> OnlineTransducerEngine::feed(std::span<const float> samples) {
  if (!recognizer_ || !stream_) return tl::unexpected(EngineError{EngineErrorKind::NotInitialized, {}});
  while (!samples.empty()) {
    const auto n = std::min<std::size_t>(samples.size(), INT32_MAX);
    api_->OnlineStreamAcceptWaveform(stream_, kSampleRate, samples.data(), static_cast<int32_t>(n));
    samples_fed_ += n;
    samples = samples.subspan(n);
  }
  return drain();
}

tl::expected<Segments, EngineError> OnlineTransducerEngine::flush() {
  if (!recognizer_) return tl::unexpected(EngineError{EngineErrorKind::NotInitialized, {}});
  if (flushed_) return Segments{};
  flushed_ = true;
  if (!stream_) return tl::unexpected(EngineError{EngineErrorKind::NotInitialized, {}});
  static const std::vector<float> kSilence(kFlushSamples, 0.0f);
  api_->OnlineStreamAcceptWaveform(stream_, kSampleRate, kSilence.data(), static_cast<int32_t>(kSilence.size()));
  api_->OnlineStreamInputFinished(stream_);
  samples_fed_ += kFlushSamples;
  auto out = drain();
  if (!out) return out;
  if (!out->empty() && out->back().state == transcript::SegmentState::Partial) {
    out->back().state = transcript::SegmentState::Final;
  } else if (auto open = utterance_texts_.find(utterance_index_); open != utterance_texts_.end()) {
    // The utterance showed a partial earlier but the padding gave the decoder
    // no further step (a model whose chunk is longer than the padding): settle
    // it with its last text instead of leaving it partial for good.
    const std::string text = open->second;
    emit(*out, text, true);
  }
  return out;
}

void OnlineTransducerEngine::close() {
  if (stream_) api_->DestroyOnlineStream(stream_);
  if (recognizer_) api_->DestroyOnlineRecognizer(recognizer_);
  stream_ = nullptr;
  recognizer_ = nullptr;
}

std::optional<std::string> OnlineTransducerEngine::current_text() {
  const char* json = api_->GetOnlineStreamResultAsJson(recognizer_, stream_);
  if (!json) return std::nullopt;
  // Read by key: versions add keys, and is_final/is_eof are not reliable.
  auto text = internal::result_text(json);
  api_->DestroyOnlineStreamResultJson(json);
  return text;
}

tl::expected<Segments, EngineError> OnlineTransducerEngine::drain() {
  if (!recognizer_ || !stream_) return tl::unexpected(EngineError{EngineErrorKind::NotInitialized, {}});
  Segments out;
  std::optional<std::string> pending;
  while (api_->IsOnlineStreamReady(recognizer_, stream_)) {
    api_->DecodeOnlineStream(recognizer_, stream_);
    if (auto text = current_text(); text && !base::utf8::trim_white_space(*text).empty()) pending = std::move(*text);
    // Checked after every step, not once per call: a word decoded later in the
    // same call would otherwise hide the endpoint, and segments would depend on
    // the block size.
    if (!api_->OnlineStreamIsEndpoint(recognizer_, stream_)) continue;
    if (pending) {
      emit(out, *pending, true);
      utterance_ids_.erase(utterance_index_);
      utterance_revisions_.erase(utterance_index_);
    }
    utterance_texts_.erase(utterance_index_);
    api_->OnlineStreamReset(recognizer_, stream_);
    ++utterance_index_;
    utterance_start_ms_ = samples_to_ms(samples_fed_);
    pending.reset();
  }
  if (pending) emit(out, *pending, false);
  return out;
}

void OnlineTransducerEngine::emit(Segments& out, const std::string& text, bool final) {
  const std::string fixed = fix_all_caps_casing(text);
  auto [id, fresh] = utterance_ids_.try_emplace(utterance_index_);
  if (fresh) id->second = base::uuid_v4();
  const std::uint32_t revision = ++utterance_revisions_[utterance_index_];
  if (final) {
    utterance_texts_.erase(utterance_index_);
  } else {
    utterance_texts_[utterance_index_] = text;
  }
  transcript::Segment s;
  s.id = id->second;
  s.start_ms = utterance_start_ms_;
  s.end_ms = samples_to_ms(samples_fed_);
  s.text = fixed;
  s.translation_state = transcript::TranslationState::Idle;
  s.state = final ? transcript::SegmentState::Final : transcript::SegmentState::Partial;
  s.revision = revision;
  out.push_back(std::move(s));
}

}  // namespace asr
