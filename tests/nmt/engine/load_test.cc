// Loading model folders: what is refused, and with which text.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include "nmt/engine/internal/random_model.h"
#include "nmt/engine/nmt.h"

namespace {

namespace fs = std::filesystem;
using nmt::internal::RandomModelShape;

// A folder that lives as long as the object, named after the running test, so it can only be
// created inside one. Two objects alive at once in the same test would share the path, and the
// second would empty the first; the loops below create a new one in each round, after the last is
// gone.
class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() /
            ("nmt-load-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted earlier run may have left under the same name.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A model small enough to be written anew for each case. The width must split evenly among the
// heads: 32 / 4 gives 8 per head.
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

// Reads the whole file before opening it for writing, because that opening empties it. `keep` must
// not exceed the file's size, as that many bytes are taken from the buffer.
void truncate_file(const fs::path& p, size_t keep) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(keep));
}

// One way to spoil a model folder. `shape` changes what is written, `damage` works on the finished
// files, and either may be left empty.
struct Broken {
  std::string name;
  std::function<void(RandomModelShape&)> shape;
  std::function<void(const fs::path&)> damage;
  std::string expected;  // a part of the error text
};

// Each case starts from a valid model and breaks one thing, so the error text can be tied to that
// cause. Only a part of the text is compared, which leaves the rest, such as paths, free.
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
         // Variables for which `keep` returns false are left out of the file, so load finds a
         // sound file with a single name absent.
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
    TempFolder dir;
    auto shape = small_shape();
    if (c.shape) c.shape(shape);
    ASSERT_TRUE(nmt::internal::write_random_model(dir.path(), shape).has_value());
    if (c.damage) c.damage(dir.path());
    auto t = nmt::Translator::load(dir.path());
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().text.find(c.expected), std::string::npos) << t.error().text;
  }
}

// These numbers can be read from the file but do not fit the integer or float they are meant for,
// so they have to be refused before conversion. The expected texts show them as stored: 1e30 has
// no exact float, and its nearest one prints as 1.00000002e+30. The semicolon in many texts marks
// the end of the number, so "is 2.5;" would not match 2.51.
TEST(NmtLoad, RefusesNumbersThatDoNotConvert) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    std::map<std::string, float> attributes;
    std::string config;  // config.json, when not empty
    std::string expected;
  };
  const Case cases[] = {
      {"NaN heads", {{"encoder/num_heads", nan}}, "", "encoder/num_heads is nan; expected a whole number from 1 to 32"},
      {"negative heads", {{"decoder/num_heads", -4.f}}, "", "decoder/num_heads is -4;"},
      {"huge heads", {{"encoder/num_heads", 1e30f}}, "", "encoder/num_heads is 1.00000002e+30;"},
      {"fractional heads", {{"encoder/num_heads", 2.5f}}, "", "encoder/num_heads is 2.5;"},
      {"zero heads", {{"encoder/num_heads", 0.f}}, "", "encoder/num_heads is 0;"},
      {"NaN activation", {{"decoder/activation", nan}}, "", "decoder/activation is nan; expected a whole number from 0 to 4"},
      {"huge activation", {{"encoder/activation", 3e9f}}, "", "encoder/activation is 3e+09;"},
      {"negative activation", {{"encoder/activation", -1.f}}, "", "encoder/activation is -1;"},
      {"infinite embedding scale", {{"encoder/scale_embeddings", inf}}, "", "encoder/scale_embeddings is inf"},
      {"huge epsilon", {}, R"({"layer_norm_epsilon": 1e300})", "layer_norm_epsilon 1e+300 is not a number above 0"},
      {"negative epsilon", {}, R"({"layer_norm_epsilon": -1e-5})", "layer_norm_epsilon -1e-05 is not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    auto shape = small_shape();
    shape.float_attributes = c.attributes;
    ASSERT_TRUE(nmt::internal::write_random_model(dir.path(), shape).has_value());
    // Written after the model, so this text is what load reads, whatever the writer put there.
    if (!c.config.empty()) std::ofstream(dir.path() / "config.json") << c.config;
    auto t = nmt::Translator::load(dir.path());
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().text.find(c.expected), std::string::npos) << t.error().text;
  }

  // Whole numbers stored as floats are read as such.
  TempFolder dir;
  auto shape = small_shape();
  shape.float_attributes = {{"encoder/num_heads", 2.f}, {"decoder/activation", 0.f}};
  ASSERT_TRUE(nmt::internal::write_random_model(dir.path(), shape).has_value());
  auto t = nmt::Translator::load(dir.path());
  ASSERT_TRUE(t.has_value()) << t.error().text;
  // The shape asks for 4 heads, so a 2 here shows that the stored float was used.
  EXPECT_EQ((*t)->info().num_heads, 2u);
}

// Overwrites the first float32 value of `variable` in a written model.bin.
void set_first_float(const fs::path& file, const std::string& variable, float value) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  // The name is searched together with its closing zero byte, so that "…/weight" does not match at
  // the start of "…/weight_scale".
  const std::string key = variable + '\0';
  const size_t at = bytes.find(key);
  // A failed assertion leaves only this function; the file then stays as it was and the calling
  // test goes on.
  ASSERT_NE(at, std::string::npos) << variable;
  size_t p = at + key.size();
  const auto rank = static_cast<unsigned char>(bytes[p]);
  // For a scale of rank 1 this skips 1 + 4 + 1 + 4 = 10 bytes and lands on the first value; with
  // rank 2 it skips 14.
  p += 1 + 4 * rank + 1 + 4;  // rank, dimensions, data type, byte count
  // Four bytes are replaced by four, so the sizes and positions of everything after them still
  // hold.
  std::memcpy(bytes.data() + p, &value, sizeof value);
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(NmtLoad, RefusesScalesThatDoNotDivide) {
  // Weights dequantise as q / scale: a zero, negative, NaN or infinite scale
  // is a broken file, refused before anything divides by it.
  const struct {
    const char* variable;
    float value;
    const char* expected;
  } cases[] = {
      {"encoder/layer_1/ffn/linear_0/weight_scale", 0.f,
       "variable encoder/layer_1/ffn/linear_0/weight_scale holds 0 at row 0; scales must be positive"},
      {"decoder/layer_0/attention/linear_1/weight_scale", -2.f, "holds -2 at row 0"},
      {"decoder/embeddings/weight_scale", std::numeric_limits<float>::quiet_NaN(),
       "embeddings_0/weight_scale holds nan at row 0"},  // read through the tied alias
      {"decoder/layer_1/ffn/linear_1/weight_scale", std::numeric_limits<float>::infinity(), "holds inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    TempFolder dir;
    ASSERT_TRUE(nmt::internal::write_random_model(dir.path(), small_shape()).has_value());
    // The scale is changed in the finished file, so the rest of the model is valid and only the
    // check on scales can refuse it.
    set_first_float(dir.path() / "model.bin", c.variable, c.value);
    auto t = nmt::Translator::load(dir.path());
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().text.find(c.expected), std::string::npos) << t.error().text;
  }
}

TEST(NmtLoad, ScalarsOfShapeOneReadLikeRankZero) {
  // The converter writes rank-0 scalars; other writers store arrays of one.
  std::vector<std::string> outputs;
  // Both rounds use the same shape apart from the scalar form. The comparison at the end relies on
  // the writer producing the same weights each time.
  for (bool arrays : {false, true}) {
    TempFolder dir;
    auto shape = small_shape();
    shape.scalars_as_arrays = arrays;
    ASSERT_TRUE(nmt::internal::write_random_model(dir.path(), shape).has_value());
    auto t = nmt::Translator::load(dir.path());
    ASSERT_TRUE(t.has_value()) << t.error().text;
    nmt::TranslateOptions options;
    options.max_decoding_length = 12;
    auto out = (*t)->translate({"▁t5", "▁t9", "</s>"}, options);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    std::string joined;
    for (const auto& token : *out) joined += token + " ";
    outputs.push_back(joined);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

// The text must name the folder, so that a user can see which path was wrong.
TEST(NmtLoad, MissingFolderIsAnError) {
  auto t = nmt::Translator::load("/nonexistent/quillmere/nmt-model");
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().text.find("/nonexistent/quillmere/nmt-model"), std::string::npos);
}

// Loads a fresh small model for each test. The translator is declared after the folder and so is
// destroyed first, before the files are removed.
class NmtTranslate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shape = small_shape();
    // Fewer positions than the usual 300, so that a test can pass the end of the table with a
    // short input.
    shape.positions = 40;
    ASSERT_TRUE(nmt::internal::write_random_model(dir_.path(), shape).has_value());
    auto t = nmt::Translator::load(dir_.path());
    ASSERT_TRUE(t.has_value()) << t.error().text;
    translator_ = std::move(*t);
  }
  std::vector<std::string> run(const std::vector<std::string>& source,
                               nmt::TranslateOptions options = {}) {
    // Caps the output at 30 tokens, below the 40 positions, since random weights may never choose
    // the end token. Smaller limits, 0 included, pass through unchanged.
    options.max_decoding_length = std::min<size_t>(options.max_decoding_length, 30);
    auto out = translator_->translate(source, options);
    EXPECT_TRUE(out.has_value()) << out.error().text;
    // After a failure the test goes on with an empty result, but the expectation above has already
    // marked it as failed.
    return out.value_or(std::vector<std::string>{});
  }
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

// An input without any token and one with only the end token are both valid and give an empty
// result, not an error.
TEST_F(NmtTranslate, OnlyEndTokensGiveAnEmptyTranslation) {
  EXPECT_TRUE(run({"</s>"}).empty());
  EXPECT_TRUE(run({}).empty());
}

// Comparing two runs avoids fixing the output of random weights: the unknown word has to behave
// just as if "<unk>" had been written.
TEST_F(NmtTranslate, UnknownTokensReadAsTheUnknownToken) {
  EXPECT_EQ(run({"▁t5", "never-seen", "</s>"}), run({"▁t5", "<unk>", "</s>"}));
}

TEST_F(NmtTranslate, DecodingStopsAtTheLengthLimit) {
  nmt::TranslateOptions options;
  options.max_decoding_length = 3;
  // At most, not exactly, 3 tokens: the model may choose the end token sooner.
  EXPECT_LE(run({"▁t5", "▁t9", "</s>"}, options).size(), 3u);
  options.max_decoding_length = 0;
  EXPECT_TRUE(run({"▁t5", "</s>"}, options).empty());
}

TEST(NmtTruncate, LongInputIsCutKeepingTheEndToken) {
  // A golden fixture: its outputs depend on the source, so a cut shows.
  auto t = nmt::Translator::load(fs::path(QM_SOURCE_DIR) / "tests/nmt/engine/fixtures/tiny-f32");
  ASSERT_TRUE(t.has_value()) << t.error().text;
  auto run = [&](const std::vector<std::string>& source, nmt::TranslateOptions options) {
    options.max_decoding_length = 20;
    // value() throws when the translation failed, which ends the test at that point.
    return (*t)->translate(source, options).value();
  };
  const std::vector<std::string> source = {"▁the", "▁cat", "▁sat", "▁on", "▁the", "▁mat", "</s>"};
  const std::vector<std::string> cut = {"▁the", "▁cat", "▁sat", "</s>"};
  nmt::TranslateOptions options;
  // The limit counts the end token: 4 keeps the first three of the seven tokens and then "</s>",
  // which is the list in `cut`.
  options.max_input_length = 4;
  EXPECT_EQ(run(source, options), run(cut, {}));
  // Shows that the full and the cut source translate differently; otherwise the equality above
  // would hold even if nothing were cut.
  EXPECT_NE(run(source, {}), run(cut, {}));
  options.max_input_length = 0;  // no limit
  EXPECT_EQ(run(source, options), run(source, {}));
}

// Sends 45 tokens to a table of 40 positions. It calls translate directly, as run() would count
// the expected error as a failure.
TEST_F(NmtTranslate, InputBeyondThePositionTableIsAnError) {
  std::vector<std::string> source(45, "▁t7");
  auto out = translator_->translate(source);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().text.find("the source has 45 tokens"), std::string::npos) << out.error().text;
}

// The second source holds only the end token and must still give a result, with one empty
// hypothesis, so that results stay in step with their sources.
TEST_F(NmtTranslate, BatchGivesOneHypothesisPerSource) {
  auto results = translator_->translate_batch({{"▁t5", "</s>"}, {"</s>"}});
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  ASSERT_EQ((*results)[0].hypotheses.size(), 1u);
  EXPECT_EQ((*results)[0].hypotheses[0], run({"▁t5", "</s>"}));
  EXPECT_TRUE((*results)[1].hypotheses[0].empty());
}

}  // namespace
