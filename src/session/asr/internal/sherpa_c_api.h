#pragma once
// Our declarations of the part of the sherpa-onnx C interface the recogniser
// uses. No header ships with the prebuilt library, so these mirror its 2.0.3
// x86-64 layout field for field; the loader refuses any other version because
// a different layout would be read silently. Zero a config before filling it:
// the library treats NULL/0 as "use the default".

#include <cstddef>
#include <cstdint>

extern "C" {

struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

struct SherpaOnnxOnlineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct SherpaOnnxOnlineParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};

struct SherpaOnnxOnlineZipformer2CtcModelConfig {
  const char* model;
};

struct SherpaOnnxOnlineNemoCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOnlineToneCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOnlineModelConfig {
  SherpaOnnxOnlineTransducerModelConfig transducer;
  SherpaOnnxOnlineParaformerModelConfig paraformer;
  SherpaOnnxOnlineZipformer2CtcModelConfig zipformer2_ctc;
  const char* tokens;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  int32_t tokens_buf_size;
  SherpaOnnxOnlineNemoCtcModelConfig nemo_ctc;
  SherpaOnnxOnlineToneCtcModelConfig t_one_ctc;
};

struct SherpaOnnxOnlineCtcFstDecoderConfig {
  const char* graph;
  int32_t max_active;
};

struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct SherpaOnnxOnlineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOnlineModelConfig model_config;
  const char* decoding_method;
  int32_t max_active_paths;
  int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  SherpaOnnxOnlineCtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  int32_t hotwords_buf_size;
  SherpaOnnxHomophoneReplacerConfig hr;
};

struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;

}  // extern "C"

static_assert(sizeof(SherpaOnnxOnlineModelConfig) == 136);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, tokens) == 0x30);
static_assert(offsetof(SherpaOnnxOnlineModelConfig, t_one_ctc) == 0x80);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, model_config) == 0x08);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, decoding_method) == 0x90);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, enable_endpoint) == 0x9c);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, rule3_min_utterance_length) == 0xa8);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, hotwords_file) == 0xb0);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, ctc_fst_decoder_config) == 0xc0);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, blank_penalty) == 0xe0);
static_assert(offsetof(SherpaOnnxOnlineRecognizerConfig, hr) == 0xf8);
static_assert(sizeof(SherpaOnnxOnlineRecognizerConfig) == 272);

namespace asr::internal {

// The library's version this layout was verified against.
inline constexpr const char* kSherpaVersion = "2.0.3";
inline constexpr const char* kSherpaLibraryName = "libsherpa-onnx-c-api.so";
// The runtime the library above loads beside it.
inline constexpr const char* kOnnxRuntimeLibraryName = "libonnxruntime.so";

// The functions the recogniser calls, resolved from the loaded library. A table
// rather than direct links: the application still starts when the library is
// missing or of another version (the session start reports it), and a
// benchmark can interpose timing wrappers.
struct SherpaApi {
  const char* (*GetVersionStr)();
  const SherpaOnnxOnlineRecognizer* (*CreateOnlineRecognizer)(const SherpaOnnxOnlineRecognizerConfig*);
  void (*DestroyOnlineRecognizer)(const SherpaOnnxOnlineRecognizer*);
  const SherpaOnnxOnlineStream* (*CreateOnlineStream)(const SherpaOnnxOnlineRecognizer*);
  void (*DestroyOnlineStream)(const SherpaOnnxOnlineStream*);
  void (*OnlineStreamAcceptWaveform)(const SherpaOnnxOnlineStream*, int32_t sample_rate, const float* samples,
                                     int32_t n);
  void (*OnlineStreamInputFinished)(const SherpaOnnxOnlineStream*);
  int32_t (*IsOnlineStreamReady)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
  void (*DecodeOnlineStream)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
  const char* (*GetOnlineStreamResultAsJson)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
  void (*DestroyOnlineStreamResultJson)(const char*);
  int32_t (*OnlineStreamIsEndpoint)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
  void (*OnlineStreamReset)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
};

}  // namespace asr::internal
