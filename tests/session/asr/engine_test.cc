// The recogniser engine end to end through the real sherpa-onnx library on the
// generated model (see make_test_model.py): tone bursts give fixed words.

#include <gtest/gtest.h>

#include <regex>

#include "session/asr/asr.h"
#include "audio_script.h"
#include "engine_fixture.h"

namespace asr {
namespace {

using asr_test::kAgain;
using asr_test::kHello;
using asr_test::kNihao;
using asr_test::kWorld;
using asr_test::render;
using transcript::Segment;
using transcript::SegmentState;
constexpr auto P = SegmentState::Partial;
constexpr auto F = SegmentState::Final;

// Emission order is kept, so final i of one run can be set against final i of another, and the end
// of one utterance against the start of the next.
std::vector<Segment> finals(const std::vector<Segment>& v) {
  std::vector<Segment> out;
  for (const auto& s : v) {
    if (s.state == F) out.push_back(s);
  }
  return out;
}

// Two utterances: "HELLO" … "WORLD", a pause, then "你好" … "again".
const std::vector<asr_test::Piece> kTwoUtterances = {{0, 500},    {kHello, 400}, {0, 500},   {kWorld, 400},
                                                     {0, 1500},   {kNihao, 300}, {0, 300},   {kAgain, 300},
                                                     {0, 2000}};

// The start is that of the utterance, not of the word: HELLO sounds from 500 ms, yet its rows
// start at 0, and the second utterance starts at 2800, where the first ended. The revision grows
// by one with each row of an utterance even when the text stays the same, and the final takes the
// next number.
TEST(OnlineTransducerEngine, ScriptedAudioGivesTheExactSegments) {
  struct Want {
    SegmentState state;
    const char* text;
    std::uint64_t start_ms, end_ms;
    std::uint32_t revision;
  };
  // 100 ms blocks; the model decodes 160 ms chunks, so some blocks add nothing.
  const Want want[] = {
      {P, "Hello", 0, 1000, 1},          {P, "Hello", 0, 1200, 2},          {P, "Hello", 0, 1300, 3},
      {P, "Hello", 0, 1500, 4},          {P, "Hello", 0, 1700, 5},          {P, "Hello", 0, 1800, 6},
      {P, "Hello world", 0, 2000, 7},    {P, "Hello world", 0, 2100, 8},    {P, "Hello world", 0, 2300, 9},
      {P, "Hello world", 0, 2500, 10},   {P, "Hello world", 0, 2600, 11},   {F, "Hello world", 0, 2800, 12},
      {P, "你好", 2800, 3700, 1},        {P, "你好", 2800, 3900, 2},        {P, "你好", 2800, 4100, 3},
      {P, "你好", 2800, 4200, 4},        {P, "你好 again", 2800, 4400, 5},  {P, "你好 again", 2800, 4500, 6},
      {P, "你好 again", 2800, 4700, 7},  {P, "你好 again", 2800, 4900, 8},  {P, "你好 again", 2800, 5000, 9},
      {F, "你好 again", 2800, 5200, 10},
  };
  // 1600 samples are 100 ms at 16 kHz, so each end_ms above is a multiple of 100. The script lasts
  // 6200 ms; the silence after 5200 and the flush must add no segment.
  auto got = run_engine(render(kTwoUtterances), 1600, {});
  ASSERT_EQ(got.size(), std::size(want));
  // The pattern wants a version 4 UUID in lower case: a 4 opens the third group, and 8, 9, a or b
  // the fourth.
  const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].state, want[i].state);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].start_ms, want[i].start_ms);
    EXPECT_EQ(got[i].end_ms, want[i].end_ms);
    EXPECT_EQ(got[i].revision, want[i].revision);
    EXPECT_EQ(got[i].translation, std::nullopt);
    EXPECT_EQ(got[i].translation_state, transcript::TranslationState::Idle);
    EXPECT_TRUE(std::regex_match(got[i].id, uuid_v4)) << got[i].id;
    // One id per utterance.
    EXPECT_EQ(got[i].id == got[0].id, i < 12);
  }

  // The store takes the whole stream: two settled segments remain.
  transcript::TranscriptStore store;
  // Segments go in one at a time, and the partials must give way to the final of their utterance.
  // Indexes 11 and 21 are the finals that close the 12 and 10 rows of the two utterances.
  for (const auto& s : got) ASSERT_TRUE(store.apply_engine_output({s}));
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store.segments()[0], got[11]);
  EXPECT_EQ(store.segments()[1], got[21]);
}

// With 700 ms of trailing silence HELLO and WORLD part, though the default 800 ms joined them
// above. A word is emitted only after its burst, so what counts is roughly burst end to burst end:
// 500 + 400 = 900 ms here, but 300 + 300 = 600 ms between 你好 and again, which stay together.
TEST(OnlineTransducerEngine, SameFinalsWhateverTheBlockSize) {
  std::vector<asr_test::Piece> script = kTwoUtterances;
  // Six more words, again first, each followed by 1100 ms of silence. That exceeds the 700 ms
  // limit, so each becomes a final of its own: 3 + 6 = 9 texts.
  for (int i = 0; i < 6; ++i) script.push_back({i % 2 ? kHello : kAgain, 300}), script.push_back({0, 1100});
  const auto audio = render(script);
  const auto reference = finals(run_engine(audio, 160, {.trailing_silence_ms = 700}));
  std::vector<std::string> texts;
  for (const auto& s : reference) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Hello", "World", "你好 again", "again", "Hello", "again", "Hello",
                                             "again", "Hello"}));
  // These blocks last 20 ms, 100 ms, 500 ms and 3 s; the reference used 10 ms. The 3 s block is
  // long enough to hold more than one endpoint.
  for (std::size_t block : {320u, 1600u, 8000u, 48000u}) {
    SCOPED_TRACE(block);
    const auto got = finals(run_engine(audio, block, {.trailing_silence_ms = 700}));
    ASSERT_EQ(got.size(), reference.size());
    const std::uint64_t block_ms = block / 16;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, reference[i].text);
      // Times are those of the feed call that saw the endpoint: later by less than a block.
      EXPECT_GE(got[i].end_ms, reference[i].end_ms);
      EXPECT_LT(got[i].end_ms, reference[i].end_ms + block_ms);
      // Utterances adjoin without a gap. This holds even when two end in one call, where the later
      // one starts and ends at the same time.
      if (i > 0) {
        EXPECT_EQ(got[i].start_ms, got[i - 1].end_ms);
      }
    }
  }
}

// The endpoint comes after the configured silence, within one 160 ms decode
// chunk plus the 40 ms frame that emits the word.
constexpr std::uint64_t kLatencyMs = 240;

// Flushing is off, so the final can come only from the endpoint. At 400 ms more than 2.4 s of
// silence remain after it, and the empty utterance that ends there must add no second segment.
TEST(OnlineTransducerEngine, TrailingSilenceEndsTheUtterance) {
  for (std::uint32_t trailing : {400u, 800u, 1200u, 2000u}) {
    SCOPED_TRACE(trailing);
    // The burst ends at 700 ms.
    auto got = finals(run_engine(render({{0, 300}, {kHello, 400}, {0, 3500}}), 160,
                                 {.trailing_silence_ms = trailing}, kModelDir, /*flush=*/false));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "Hello");
    // For 800 ms of trailing silence the end must lie between 1500 and 1740 ms.
    EXPECT_GE(got[0].end_ms, 700 + trailing);
    EXPECT_LE(got[0].end_ms, 700 + trailing + kLatencyMs);
  }
}

TEST(OnlineTransducerEngine, MaxUtteranceCutsContinuousSpeech) {
  // A word every 600 ms: never 800 ms of silence, so only the length rule ends utterances.
  std::vector<asr_test::Piece> script;
  for (int i = 0; i < 12; ++i) script.push_back({i % 2 ? kWorld : kHello, 300}), script.push_back({0, 300});
  const auto audio = render(script);
  for (std::uint32_t max_ms : {2000u, 3000u, 5000u}) {
    SCOPED_TRACE(max_ms);
    auto got = finals(run_engine(audio, 160, {.max_utterance_ms = max_ms}, kModelDir, /*flush=*/false));
    // The script lasts 12 * 600 = 7200 ms, so whole-number division gives 3, 2 and 1 cuts. Each
    // cut may come up to 240 ms late and delays the next, but three late cuts at 2000 ms still end
    // by 6720 ms.
    ASSERT_EQ(got.size(), 7200 / max_ms);
    for (const auto& s : got) {
      EXPECT_GE(s.end_ms - s.start_ms, max_ms);
      EXPECT_LE(s.end_ms - s.start_ms, max_ms + kLatencyMs);
    }
    // The shortest limit, 2000 ms, has room for the bursts ending at 300, 900 and 1500 ms. Longer
    // limits add words, so only the beginning of the text is compared.
    EXPECT_EQ(got[0].text.rfind("Hello world hello", 0), 0u) << got[0].text;
  }
}

TEST(OnlineTransducerEngine, LongSilenceEndsAnEmptyUtteranceWithoutASegment) {
  OnlineTransducerEngine e;
  ASSERT_TRUE(e.init(model_config()));
  auto silence = render({{0, 3000}});
  auto out = e.feed(silence);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  // Rule 1 (2.4 s) fired: the next utterance starts at that call.
  EXPECT_EQ(e.utterance_index(), 1u);
  // The 300 ms of silence after the burst lets the word come out. Its utterance starts at 3000,
  // the end of the earlier call, not at the 2.4 s where the rule was met.
  auto word = e.feed(render({{kHello, 300}, {0, 300}}));
  ASSERT_TRUE(word);
  ASSERT_EQ(word->size(), 1u);
  EXPECT_EQ((*word)[0].start_ms, 3000u);
  EXPECT_EQ((*word)[0].end_ms, 3600u);
}

// One call carries 2600 ms of audio with two pauses of 1000 ms, each well over the 400 ms limit,
// so the decoding must carry on after the first endpoint.
TEST(OnlineTransducerEngine, TwoEndpointsInOneCall) {
  OnlineTransducerEngine e;
  ASSERT_TRUE(e.init(model_config({.trailing_silence_ms = 400})));
  auto out = e.feed(render({{kHello, 300}, {0, 1000}, {kWorld, 300}, {0, 1000}}));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  const auto& a = (*out)[0];
  const auto& b = (*out)[1];
  EXPECT_EQ(a.text, "Hello");
  EXPECT_EQ(b.text, "World");
  EXPECT_EQ(a.state, F);
  EXPECT_EQ(b.state, F);
  EXPECT_EQ(a.end_ms, 2600u);
  EXPECT_EQ(b.end_ms, 2600u);
  // Both endpoints bear the time of the call, so the second segment has no length: it starts and
  // ends at 2600.
  EXPECT_EQ(b.start_ms, a.end_ms);
  EXPECT_NE(a.id, b.id);
  // No partial is reported for an utterance that begins and ends within the call, so its final is
  // revision 1.
  EXPECT_EQ(a.revision, 1u);
  EXPECT_EQ(b.revision, 1u);
}

TEST(OnlineTransducerEngine, FlushSettlesThePendingPartial) {
  OnlineTransducerEngine e;
  ASSERT_TRUE(e.init(model_config()));
  // The burst is followed by 400 ms of silence. Even with the 300 ms the flush adds, that stays
  // below the default 800 ms, so the final is owed to the flush and not to an endpoint.
  auto out = e.feed(render({{0, 200}, {kHello, 400}, {0, 400}}));
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->empty());
  const Segment partial = out->back();
  EXPECT_EQ(partial.state, P);

  auto last = e.flush();
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].id, partial.id);
  EXPECT_EQ((*last)[0].state, F);
  EXPECT_EQ((*last)[0].text, "Hello");
  // The final continues the partial under the same id with the next revision, so it updates that
  // segment instead of adding another.
  EXPECT_EQ((*last)[0].revision, partial.revision + 1);
  EXPECT_EQ((*last)[0].end_ms, 1000u + 300u);  // the padding counts

  // The first flush settled the utterance, so a second one has nothing to repeat.
  auto again = e.flush();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(OnlineTransducerEngine, FlushDecodesTheLastPartialChunk) {
  // The burst runs to the very end: its word is emitted only once silence follows.
  OnlineTransducerEngine e;
  ASSERT_TRUE(e.init(model_config()));
  auto out = e.feed(render({{0, 200}, {kWorld, 300}}));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  auto last = e.flush();
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].text, "World");
  EXPECT_EQ((*last)[0].state, F);
  // No partial was shown before, so the final opens the numbering.
  EXPECT_EQ((*last)[0].revision, 1u);
}

TEST(OnlineTransducerEngine, FlushSettlesAPartialEvenWhenThePaddingDecodesNothing) {
  // A 480 ms decode chunk: 300 ms of padding may not complete another chunk,
  // and the partial shown earlier must still become final.
  OnlineTransducerEngine e;
  ASSERT_TRUE(e.init(model_config({}, kLongChunkModelDir)));
  // The audio lasts 1050 ms, or 1350 with the padding. Two chunks of 480 ms take 960 ms and show
  // the word; a third would need 1440.
  auto audio = render({{0, 200}, {kHello, 300}, {0, 550}});
  Segment partial;
  for (std::size_t i = 0; i < audio.size(); i += 1600) {
    auto out = e.feed(std::span<const float>(audio).subspan(i, std::min<std::size_t>(1600, audio.size() - i)));
    ASSERT_TRUE(out);
    // Only the newest partial matters: the flush must carry on from its id and revision.
    if (!out->empty()) partial = out->back();
  }
  ASSERT_EQ(partial.state, P);
  ASSERT_EQ(partial.text, "Hello");
  auto last = e.flush();
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].id, partial.id);
  EXPECT_EQ((*last)[0].state, F);
  EXPECT_EQ((*last)[0].text, "Hello");
  EXPECT_EQ((*last)[0].revision, partial.revision + 1);
  EXPECT_EQ((*last)[0].end_ms, 1050u + 300u);
}

TEST(OnlineTransducerEngine, FlushWithNothingPendingIsEmpty) {
  OnlineTransducerEngine e;
  ASSERT_TRUE(e.init(model_config()));
  ASSERT_TRUE(e.feed(render({{0, 500}})));
  auto last = e.flush();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->empty());
  // 500 ms are 8000 samples and the 300 ms of padding 4800. The padding is counted even when no
  // segment results.
  EXPECT_EQ(e.samples_fed(), 8000u + 4800u);
}

TEST(OnlineTransducerEngine, NotInitializedBeforeInitAndAfterClose) {
  OnlineTransducerEngine e;
  const std::vector<float> block(1600, 0.0f);
  const EngineCaps want{.streaming = true, .produces_partial = true, .requires_full_utterance = false,
                        .supports_endpoint = true};
  EXPECT_EQ(e.caps(), want);
  EXPECT_EQ(e.caps().debug(),
            "EngineCaps { streaming: true, produces_partial: true, requires_full_utterance: false, "
            "supports_endpoint: true }");
  // Round 0 tests an engine never initialised; its end initialises and closes the engine, so round
  // 1 expects the same errors after close.
  for (int round = 0; round < 2; ++round) {
    auto f = e.feed(block);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "引擎未初始化");
    auto fl = e.flush();
    ASSERT_FALSE(fl);
    EXPECT_EQ(fl.error().kind, EngineErrorKind::NotInitialized);
    if (round == 0) {
      ASSERT_TRUE(e.init(model_config()));
      ASSERT_TRUE(e.feed(block));
      e.close();
      e.close();  // harmless
    }
  }
  EXPECT_EQ(e.caps(), want);
}

TEST(OnlineTransducerEngine, InitAgainStartsAFreshStream) {
  OnlineTransducerEngine e;
  ASSERT_TRUE(e.init(model_config()));
  auto first = e.feed(render({{kHello, 300}, {0, 300}}));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  // A second init without close drops the pending partial: the sample count returns to 0, and the
  // same word comes back under a new id, from revision 1 and time 0.
  ASSERT_TRUE(e.init(model_config()));
  EXPECT_EQ(e.samples_fed(), 0u);
  auto second = e.feed(render({{kHello, 300}, {0, 300}}));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_NE((*second)[0].id, (*first)[0].id);
  EXPECT_EQ((*second)[0].revision, 1u);
  EXPECT_EQ((*second)[0].start_ms, 0u);
}

}  // namespace
}  // namespace asr
