// The engine against the NumPy reference of gen_fixtures.py: exact greedy
// tokens and per-step logits on every fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "nmt/engine/internal/model_file.h"
#include "nmt/engine/internal/transformer.h"
#include "nmt/engine/internal/vocabulary.h"
#include "nmt/engine/nmt.h"

namespace {

const std::filesystem::path kFixtures = std::filesystem::path(QM_SOURCE_DIR) / "tests/nmt/engine/fixtures";

// A golden.json that cannot be opened reads as an empty string, on which parse throws, so the test
// fails instead of running with no cases.
nlohmann::json read_golden(const std::string& fixture) {
  std::ifstream in(kFixtures / fixture / "golden.json");
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str());
}

// One fixture folder by name, with the largest absolute difference allowed between a computed
// logit and the reference.
struct FixtureCase {
  std::string name;
  double logit_tolerance;
};

class Golden : public ::testing::TestWithParam<FixtureCase> {};

// Goes through the public interface only. The length limit comes from the golden case, because a
// different limit could cut the output at another token.
TEST_P(Golden, GreedyTokensMatchExactly) {
  const auto& fx = GetParam();
  auto translator = nmt::Translator::load(kFixtures / fx.name);
  ASSERT_TRUE(translator.has_value()) << translator.error().text;
  const auto golden = read_golden(fx.name);
  for (const auto& c : golden["cases"]) {
    auto source = c["source"].get<std::vector<std::string>>();
    SCOPED_TRACE(c["source"].dump());
    nmt::TranslateOptions options;
    options.max_decoding_length = c["max_decoding_length"].get<size_t>();
    auto out = (*translator)->translate(source, options);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(*out, c["target_tokens"].get<std::vector<std::string>>());
  }
}

// Drives the encoder and decoder directly, as translate returns tokens and not logits. Each step
// is fed the reference's token instead of the engine's own choice, so a single wrong step does not
// spoil the comparison of those after it.
TEST_P(Golden, StepLogitsMatchTheReference) {
  const auto& fx = GetParam();
  const auto folder = kFixtures / fx.name;
  auto file = nmt::internal::ModelFile::read(folder / "model.bin");
  ASSERT_TRUE(file.has_value()) << file.error().text;
  auto config = nmt::internal::ModelConfig::read(folder);
  ASSERT_TRUE(config.has_value());
  auto model = nmt::internal::Transformer::bind(*file, config->layer_norm_epsilon);
  ASSERT_TRUE(model.has_value()) << model.error().text;
  auto vocab = nmt::internal::Vocabulary::read(folder, "shared_vocabulary", "<unk>");
  // Fixtures keep either one shared vocabulary or separate ones; the source vocabulary is read
  // only when no shared one turned up.
  if (!*vocab) vocab = nmt::internal::Vocabulary::read(folder, "source_vocabulary", "<unk>");
  ASSERT_TRUE(vocab.has_value() && vocab->has_value());

  size_t compared = 0;
  const auto golden = read_golden(fx.name);
  for (const auto& c : golden["cases"]) {
    // Cases without recorded logits are left to the token test.
    if (c["logits"].empty()) continue;
    SCOPED_TRACE(c["source"].dump());
    std::vector<size_t> ids;
    for (const auto& t : c["source"]) ids.push_back((*vocab)->find(t.get<std::string>()).value_or((*vocab)->unk_id()));
    // The reference ids include the end token when the config asks for it, so it is added here by
    // hand; the vocabulary must then contain "</s>".
    if (config->add_source_eos) ids.push_back(*(*vocab)->find("</s>"));
    nmt::internal::DecoderState state;
    ASSERT_TRUE((*model)->encode(ids, state).has_value());
    const auto targets = c["target_ids"].get<std::vector<size_t>>();
    std::vector<float> logits;
    // Decoding starts from id 0. With targets {5, 9} and three rows of logits, the inputs of the
    // steps are 0, 5 and 9.
    size_t previous = 0;
    for (size_t step = 0; step < c["logits"].size(); ++step) {
      ASSERT_TRUE((*model)->decode_step(previous, state, logits).has_value());
      const auto expected = c["logits"][step].get<std::vector<double>>();
      ASSERT_EQ(logits.size(), expected.size());
      // Step 0 refuses the end token; the reference records that as -FLT_MAX.
      for (size_t j = step == 0 ? 1 : 0; j < logits.size(); ++j) {
        EXPECT_NEAR(logits[j], expected[j], fx.logit_tolerance) << "step " << step << " id " << j;
        ++compared;
      }
      // There may be more rows of logits than targets, so the index is checked before the next
      // input is taken.
      if (step < targets.size()) previous = targets[step];
    }
  }
  // Guards against a pass in which every case was skipped and nothing was compared.
  EXPECT_GT(compared, 0u);
}

TEST_P(Golden, AttributesAreRankZeroAsTheConverterWritesThem) {
  // Reference engines refuse the shape-[1] form, so fixtures that used it
  // would test a file users never have.
  auto file = nmt::internal::ModelFile::read(kFixtures / GetParam().name / "model.bin");
  ASSERT_TRUE(file.has_value()) << file.error().text;
  size_t scalars = 0;
  for (const auto& name : file->names()) {
    const auto* v = file->find(name);
    // A rank-0 variable has an empty shape and still counts one element, so this keeps both the
    // rank-0 and the shape-[1] form and lets the next check tell them apart.
    if (v->elements() != 1) continue;
    EXPECT_TRUE(v->shape.empty()) << name << " has rank " << v->shape.size();
    ++scalars;
  }
  // Four attributes in each of two stacks, encoder and decoder, make 8; a lower count would mean
  // that the loop checked too little.
  EXPECT_GE(scalars, 8u);  // num_heads, activation, pre_norm, scale_embeddings per stack
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Golden,
                         ::testing::Values(FixtureCase{"tiny-f32", 1e-4},
                                           FixtureCase{"split-f32", 1e-4},
                                           FixtureCase{"tiny-int8", 1e-4}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "tiny-f32" becomes "tiny_f32".
                           std::string n = info.param.name;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
