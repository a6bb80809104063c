// Loading model folders: what is refused, and with which text.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "internal/random_model.h"
#include "nmt.h"

namespace {

namespace fs = std::filesystem;
using nmt::internal::RandomModelShape;

// A folder that lives as long as the object. Its name comes from the running test, so it can only
// be built while a test runs, either in the body or as a fixture member. Two objects in one test
// share the same path and must not overlap in time.
class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() /
            ("nmt-load-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An aborted run may have left files under the same name; they must not leak into this test.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

RandomModelShape small_shape() {
  RandomModelShape s;
  s.model_dim = 32;
  s.heads = 4;
  s.ffn_dim = 64;
  s.encoder_layers = 2;
  s.decoder_layers = 2;
  s.vocabulary = 50;
  s.positions = 300;
  return s;
}

// Keeps the first `keep` bytes of a file. The content is read in full before the file is reopened,
// because opening with trunc empties it. `keep` must not exceed the file's size, since write()
// takes that many bytes from the buffer.
void truncate_file(const fs::path& p, size_t keep) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(keep));
}

// One way to break a model folder. `shape` changes what is written and `damage` edits the files
// afterwards; an empty function is skipped, so most cases set just one of them.
struct Broken {
  std::string name;
  std::function<void(RandomModelShape&)> shape;
  std::function<void(const fs::path&)> damage;
  std::string expected;  // a part of the error text
};

TEST(NmtLoad, RefusesBrokenFoldersWithClearTexts) {
  const Broken cases[] = {
      {"no model.bin", {}, [](const fs::path& f) { fs::remove(f / "model.bin"); },
       "cannot open"},
      {"no vocabulary", {}, [](const fs::path& f) { fs::remove(f / "shared_vocabulary.json"); },
       "has no vocabulary"},
      {"truncated", {}, [](const fs::path& f) { truncate_file(f / "model.bin", 5000); },
       "unexpected end of file"},
      {"future version", [](RandomModelShape& s) { s.binary_version = 7; }, {},
       "unsupported model binary version 7"},
      {"other spec", [](RandomModelShape& s) { s.spec = "WhisperSpec"; }, {},
       "holds a WhisperSpec model"},
      {"missing weight",
       [](RandomModelShape& s) {
         // Rejects a single name, so the error has to point at exactly this variable in the last
         // decoder layer.
         s.keep = [](const std::string& n) { return n != "decoder/layer_1/attention/linear_2/weight"; };
       },
       {}, "no variable decoder/layer_1/attention/linear_2/weight"},
      {"missing scale",
       [](RandomModelShape& s) {
         s.keep = [](const std::string& n) { return n != "encoder/layer_0/ffn/linear_0/weight_scale"; };
       },
       {}, "no variable encoder/layer_0/ffn/linear_0/weight_scale"},
      {"vocabulary too short", {},
       [](const fs::path& f) { std::ofstream(f / "shared_vocabulary.json") << R"(["</s>", "<unk>", "a"])"; },
       "vocabulary has 3 tokens"},
      {"vocabulary not JSON", {},
       [](const fs::path& f) { std::ofstream(f / "shared_vocabulary.json") << "{"; },
       "is not a JSON array"},
      {"config not JSON", {}, [](const fs::path& f) { std::ofstream(f / "config.json") << "[1"; },
       "config.json is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round: the previous folder is deleted at the end of its round, so one
    // case's damage can't reach the next.
    TempFolder dir;
    auto shape = small_shape();
    if (c.shape) c.shape(shape);
    ASSERT_TRUE(nmt::internal::write_random_model(dir.path(), shape).has_value());
    if (c.damage) c.damage(dir.path());
    auto t = nmt::Translator::load(dir.path());
    // A fatal check, because error() below is only meaningful when the load failed. It also ends
    // the whole test, so later cases don't run.
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().text.find(c.expected), std::string::npos) << t.error().text;
  }
}

TEST(NmtLoad, MissingFolderIsAnError) {
  auto t = nmt::Translator::load("/nonexistent/quillmere/nmt-model");
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().text.find("/nonexistent/quillmere/nmt-model"), std::string::npos);
}

// Loads a small random model for each test. If an ASSERT in SetUp fails, googletest skips the test
// body, so translator_ is never used while null.
class NmtTranslate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shape = small_shape();
    // Small enough for a test to exceed with 45 source tokens, yet above the 30 decoding steps
    // that run() allows.
    shape.positions = 40;
    ASSERT_TRUE(nmt::internal::write_random_model(dir_.path(), shape).has_value());
    auto t = nmt::Translator::load(dir_.path());
    ASSERT_TRUE(t.has_value()) << t.error().text;
    translator_ = std::move(*t);
  }
  // Translates and records a failure on error, then returns an empty list so the test can go on.
  // Tests that expect an error must call translator_ directly. The cap only lowers the limit: 3
  // and 0 pass through unchanged.
  std::vector<std::string> run(const std::vector<std::string>& source,
                               nmt::TranslateOptions options = {}) {
    options.max_decoding_length = std::min<size_t>(options.max_decoding_length, 30);
    auto out = translator_->translate(source, options);
    EXPECT_TRUE(out.has_value()) << out.error().text;
    return out.value_or(std::vector<std::string>{});
  }
  // Declared before translator_, so it is destroyed after it and the folder outlives the
  // translator.
  TempFolder dir_;
  std::unique_ptr<nmt::Translator> translator_;
};

TEST_F(NmtTranslate, ReportsWhatItLoaded) {
  const auto& info = translator_->info();
  EXPECT_EQ(info.spec, "TransformerSpec");
  EXPECT_EQ(info.compute_type, "int8");
  EXPECT_EQ(info.encoder_layers, 2u);
  EXPECT_EQ(info.decoder_layers, 2u);
  EXPECT_EQ(info.model_dim, 32u);
  EXPECT_EQ(info.num_heads, 4u);
  EXPECT_EQ(info.target_vocabulary_size, 50u);
}

TEST_F(NmtTranslate, OnlyEndTokensGiveAnEmptyTranslation) {
  EXPECT_TRUE(run({"</s>"}).empty());
  EXPECT_TRUE(run({}).empty());
}

TEST_F(NmtTranslate, UnknownTokensReadAsTheUnknownToken) {
  EXPECT_EQ(run({"▁t5", "never-seen", "</s>"}), run({"▁t5", "<unk>", "</s>"}));
}

TEST_F(NmtTranslate, DecodingStopsAtTheLengthLimit) {
  nmt::TranslateOptions options;
  options.max_decoding_length = 3;
  // An upper bound rather than equality, as decoding may end before the limit.
  EXPECT_LE(run({"▁t5", "▁t9", "</s>"}, options).size(), 3u);
  options.max_decoding_length = 0;
  EXPECT_TRUE(run({"▁t5", "</s>"}, options).empty());
}

TEST(NmtTruncate, LongInputIsCutKeepingTheEndToken) {
  // A golden fixture: its outputs depend on the source, so a cut shows.
  auto t = nmt::Translator::load(fs::path(QM_SOURCE_DIR) / "tests/nmt/fixtures/tiny-f32");
  ASSERT_TRUE(t.has_value()) << t.error().text;
  auto run = [&](const std::vector<std::string>& source, nmt::TranslateOptions options) {
    options.max_decoding_length = 20;
    return (*t)->translate(source, options).value();
  };
  const std::vector<std::string> source = {"▁the", "▁cat", "▁sat", "▁on", "▁the", "▁mat", "</s>"};
  // What a limit of 4 should leave of the seven tokens: the first three and the end token, which
  // counts towards the limit.
  const std::vector<std::string> cut = {"▁the", "▁cat", "▁sat", "</s>"};
  nmt::TranslateOptions options;
  options.max_input_length = 4;
  EXPECT_EQ(run(source, options), run(cut, {}));
  // Guards the check above: if the full and the cut source translated alike, that equality would
  // prove nothing.
  EXPECT_NE(run(source, {}), run(cut, {}));
  options.max_input_length = 0;  // no limit
  EXPECT_EQ(run(source, options), run(source, {}));
}

TEST_F(NmtTranslate, InputBeyondThePositionTableIsAnError) {
  std::vector<std::string> source(45, "▁t7");
  auto out = translator_->translate(source);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().text.find("the source has 45 tokens"), std::string::npos) << out.error().text;
}

TEST_F(NmtTranslate, BatchGivesOneHypothesisPerSource) {
  auto results = translator_->translate_batch({{"▁t5", "</s>"}, {"</s>"}});
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  ASSERT_EQ((*results)[0].hypotheses.size(), 1u);
  EXPECT_EQ((*results)[0].hypotheses[0], run({"▁t5", "</s>"}));
  // A source with nothing to translate still gets its entry, holding one empty hypothesis, so
  // results stay aligned with the sources.
  EXPECT_TRUE((*results)[1].hypotheses[0].empty());
}

}  // namespace
