// Loading the recogniser library, the configuration handed to it, and models
// it refuses. Bad models run in a child process: for some the library ends
// the process instead of failing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "session/asr/asr.h"
#include "engine_fixture.h"
#include "session/asr/internal/sherpa_library.h"

namespace asr {
namespace {

namespace fs = std::filesystem;

TEST(SherpaLibrary, RefusesAnotherVersion) {
  auto r = internal::open_sherpa_library(QM_FAKE_OLD_SHERPA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("语音识别库版本不符：需要 sherpa-onnx 2.0.3，实际为 1.12.0（") +
                           QM_FAKE_OLD_SHERPA + "）");
}

TEST(SherpaLibrary, MissingLibraryIsAClearError) {
  auto r = internal::open_sherpa_library("/nonexistent/libsherpa-onnx-c-api.so");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("无法加载语音识别库 /nonexistent/libsherpa-onnx-c-api.so：", 0), 0u) << r.error();
}

TEST(SherpaLibrary, ShippedBesideTheBinaryAndVersionMatches) {
  auto r = internal::sherpa_library();
  ASSERT_TRUE(r) << r.error();
  EXPECT_STREQ((*r)->GetVersionStr(), "2.0.3");
  EXPECT_TRUE(fs::exists(fs::path(QM_BINARY_DIR) / "bin" / "libonnxruntime.so"));
}

// A stand-in library that records the configuration and refuses it.
struct Seen {
  SherpaOnnxOnlineRecognizerConfig raw;
  std::string encoder, decoder, joiner, tokens, provider, method;
  bool called = false;
};
Seen g_seen;

std::string str(const char* s) { return s ? s : "<null>"; }

const SherpaOnnxOnlineRecognizer* recording_create(const SherpaOnnxOnlineRecognizerConfig* c) {
  g_seen.raw = *c;
  g_seen.encoder = str(c->model_config.transducer.encoder);
  g_seen.decoder = str(c->model_config.transducer.decoder);
  g_seen.joiner = str(c->model_config.transducer.joiner);
  g_seen.tokens = str(c->model_config.tokens);
  g_seen.provider = str(c->model_config.provider);
  g_seen.method = str(c->decoding_method);
  g_seen.called = true;
  return nullptr;
}

TEST(OnlineTransducerEngineInit, ConfigurationHandedToTheLibrary) {
  internal::SherpaApi api{};
  api.CreateOnlineRecognizer = recording_create;
  OnlineTransducerEngine e(&api);
  auto r = e.init(model_config({.trailing_silence_ms = 1200, .max_utterance_ms = 20000}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "模型加载失败：OnlineRecognizer::create 返回 None（模型目录 " + kModelDir + "）");
  ASSERT_TRUE(g_seen.called);
  const auto& c = g_seen.raw;
  EXPECT_EQ(c.feat_config.sample_rate, 16000);
  EXPECT_EQ(c.feat_config.feature_dim, 80);
  EXPECT_EQ(g_seen.encoder, kModelDir + "/encoder.int8.onnx");
  EXPECT_EQ(g_seen.decoder, kModelDir + "/decoder.onnx");
  EXPECT_EQ(g_seen.joiner, kModelDir + "/joiner.int8.onnx");
  EXPECT_EQ(g_seen.tokens, kModelDir + "/tokens.txt");
  EXPECT_EQ(c.model_config.num_threads, 1);
  EXPECT_EQ(g_seen.provider, "cpu");
  EXPECT_EQ(c.model_config.debug, 0);
  EXPECT_EQ(c.model_config.model_type, nullptr);  // detected from the encoder's metadata
  EXPECT_EQ(g_seen.method, "greedy_search");
  EXPECT_EQ(c.max_active_paths, 0);
  EXPECT_EQ(c.enable_endpoint, 1);
  EXPECT_EQ(c.rule1_min_trailing_silence, 2.4f);
  EXPECT_EQ(c.rule2_min_trailing_silence, 1.2f);
  EXPECT_EQ(c.rule3_min_utterance_length, 20.0f);
  EXPECT_EQ(c.hotwords_file, nullptr);
  EXPECT_EQ(c.hotwords_buf, nullptr);
  EXPECT_EQ(c.hotwords_score, 0.0f);
  EXPECT_EQ(c.blank_penalty, 0.0f);
  EXPECT_EQ(c.rule_fsts, nullptr);
  EXPECT_EQ(c.rule_fars, nullptr);
  EXPECT_EQ(c.ctc_fst_decoder_config.graph, nullptr);
  EXPECT_EQ(c.hr.lexicon, nullptr);
  EXPECT_EQ(c.model_config.tokens_buf, nullptr);

  // The default endpoint settings give 2.4 s, 0.8 s and 8 s.
  ASSERT_FALSE(e.init(model_config()));
  EXPECT_EQ(g_seen.raw.rule2_min_trailing_silence, 0.8f);
  EXPECT_EQ(g_seen.raw.rule3_min_utterance_length, 8.0f);
  // A failed init leaves the engine as it was.
  EXPECT_FALSE(e.feed(std::vector<float>(160, 0.0f)));
}

// A stand-in whose results are scripted: unreadable results are skipped.
int g_steps = 0;
const char* const kResults[] = {"not json", R"({"text": 5})", R"({"text":"  HELLO THERE ", "new_key": [1]})",
                                R"([1,2])", R"({"tokens":[]})"};
int32_t scripted_ready(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*) {
  return g_steps < static_cast<int>(std::size(kResults));
}
void scripted_decode(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*) { ++g_steps; }
const char* scripted_result(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*) {
  return kResults[g_steps - 1];
}

TEST(OnlineTransducerEngine, UnreadableResultsAreSkipped) {
  internal::SherpaApi api{};
  static int handle = 0;
  api.CreateOnlineRecognizer = [](const SherpaOnnxOnlineRecognizerConfig*) {
    return reinterpret_cast<const SherpaOnnxOnlineRecognizer*>(&handle);
  };
  api.CreateOnlineStream = [](const SherpaOnnxOnlineRecognizer*) {
    return reinterpret_cast<const SherpaOnnxOnlineStream*>(&handle);
  };
  api.DestroyOnlineRecognizer = [](const SherpaOnnxOnlineRecognizer*) {};
  api.DestroyOnlineStream = [](const SherpaOnnxOnlineStream*) {};
  api.OnlineStreamAcceptWaveform = [](const SherpaOnnxOnlineStream*, int32_t, const float*, int32_t) {};
  api.IsOnlineStreamReady = scripted_ready;
  api.DecodeOnlineStream = scripted_decode;
  api.GetOnlineStreamResultAsJson = scripted_result;
  api.DestroyOnlineStreamResultJson = [](const char*) {};
  api.OnlineStreamIsEndpoint = [](const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*) { return 0; };
  OnlineTransducerEngine e(&api);
  ASSERT_TRUE(e.init(model_config()));
  auto out = e.feed(std::vector<float>(1600, 0.0f));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  // The untrimmed text of the last readable result, in sentence case.
  EXPECT_EQ((*out)[0].text, "  Hello there ");
  EXPECT_EQ((*out)[0].state, transcript::SegmentState::Partial);
  EXPECT_EQ(g_steps, 5);
}

// Runs init in a child process: the child exits 3 and prints the error text
// when init fails, exits 0 when it succeeds. Should a check let a bad model
// through, the library kills the child, not the test.
void init_in_child(const fs::path& dir) {
  OnlineTransducerEngine e;
  AsrConfig c;
  c.model_dir = dir.string();
  auto r = e.init(c);
  if (r) std::_Exit(0);
  std::fprintf(stderr, "[%s]\n", r.error().text().c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

const std::string kBroken = QM_ASR_TEST_DIR "/model-broken/";

struct BadModel {
  const char* name;
  const char* file;                // replaced in a copy of the generated model
  std::string content;             // its new bytes, or
  const char* from = nullptr;      // a file of model-broken/ to copy over it
  std::string error;               // regular expression of the error text, {} for the folder
};

std::string with_dir(std::string pattern, const std::string& dir) {
  for (auto at = pattern.find("{}"); at != std::string::npos; at = pattern.find("{}")) pattern.replace(at, 2, dir);
  return pattern;
}

TEST(BadModelFiles, AreRefusedWithoutEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string refused = "模型加载失败：OnlineRecognizer::create 返回 None（模型目录 {}）";
  const BadModel cases[] = {
      // The library refuses these itself.
      {"garbage encoder", "encoder.int8.onnx", std::string(4096, '\x7f'), nullptr, refused},
      {"empty joiner", "joiner.int8.onnx", "", nullptr, refused},
      // These would end the process inside the library (segfault, exit, abort).
      {"encoder without model_type", "encoder.int8.onnx", "", "encoder-no-model-type.onnx",
       "模型加载失败：编码器 {}/encoder.int8.onnx 的元数据缺少 model_type"},
      {"unknown model_type", "encoder.int8.onnx", "", "encoder-unknown-model-type.onnx",
       "模型加载失败：编码器 {}/encoder.int8.onnx 的 model_type「transformer」不是支持的流式模型类型"},
      {"decoder without vocab_size", "decoder.onnx", "", "decoder-no-vocab-size.onnx",
       "模型加载失败：解码器 {}/decoder.onnx 的元数据缺少 vocab_size"},
      {"decoder without context_size", "decoder.onnx", "", "decoder-no-context-size.onnx",
       "模型加载失败：解码器 {}/decoder.onnx 的元数据缺少 context_size"},
      {"empty tokens", "tokens.txt", "", nullptr,
       "模型加载失败：{}/tokens.txt 只给出了 0 个词表项，解码器的词表有 6 项"},
      {"tokens short of the vocabulary", "tokens.txt", "<blk> 0\n<unk> 1\n\xE2\x96\x81HELLO 2\n", nullptr,
       "模型加载失败：{}/tokens.txt 只给出了 3 个词表项，解码器的词表有 6 项"},
  };
  const fs::path root = fs::path(QM_BINARY_DIR) / "test-tmp" / "asr-bad-models";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The child re-runs this body: the folder name must not depend on the process.
    const fs::path dir = root / std::to_string(i);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& f : fs::directory_iterator(kModelDir)) fs::copy(f.path(), dir / f.path().filename());
    fs::remove(dir / c.file);
    if (c.from) {
      fs::copy(kBroken + c.from, dir / c.file);
    } else {
      std::ofstream(dir / c.file, std::ios::binary) << c.content;
    }
    auto pattern = with_dir(c.error, dir.string());
    EXPECT_EXIT(init_in_child(dir), ::testing::ExitedWithCode(3), "\\[" + pattern + "\\]");
  }
  fs::remove_all(root);
}

TEST(BadModelFiles, IntactCopyStillLoads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(init_in_child(kModelDir), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace asr
