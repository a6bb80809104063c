/*
 * Checks how a transcript store merges batches of engine output by segment id and revision,
 * carries final segments through translation, and how segments are filtered and written as JSON.
 * The store tests start from an empty store, feed it segments from one helper and compare the
 * returned changes or the stored list. Order of calls matters: a segment has to be final before it
 * can be marked pending, and marking it or applying a result raises its revision by one. One test
 * also listens to the module's logger through a temporary sink.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "logging/log.h"
#include "session/transcript/transcript.h"

namespace transcript {
namespace {

// Times are fixed at 100 and 900, so cases differ only in id, revision, state and text. The
// translation fields keep their defaults, which the JSON test sees as null and "idle".
Segment seg(std::string id, std::uint32_t revision, SegmentState state = SegmentState::Partial,
            std::string text = "hello") {
  Segment s;
  s.id = std::move(id);
  s.start_ms = 100;
  s.end_ms = 900;
  s.text = std::move(text);
  s.state = state;
  s.revision = revision;
  return s;
}

// Turns segments into "id@revision" in list order, so one comparison covers order, identity and
// revision. Text and state are not part of it; tests that care about those compare whole segments.
std::vector<std::string> ids_of(const std::vector<Segment>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.id + "@" + std::to_string(s.revision));
  return out;
}

TEST(TranscriptStore, EmptyBatchChangesNothing) {
  TranscriptStore store;
  auto r = store.apply_engine_output({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(store.size(), 0u);
}

// Each case: batches applied in order; the last batch's changed list (ids@revision)
// and the store afterwards.
struct RevisionCase {
  const char* name;
  std::vector<std::vector<Segment>> batches;
  std::vector<std::string> last_changed;
  std::vector<std::string> stored;
};

TEST(TranscriptStore, RevisionRules) {
  // In the first case the text differs but the revision does not, so the new text is not taken.
  // With "n" twice in one batch the entries are applied one by one: n@1 is inserted, then n@2
  // replaces it, so both are reported as changed while the store holds just n@2.
  const RevisionCase cases[] = {
      {"same revision ignored", {{seg("a", 3)}, {seg("a", 3, SegmentState::Partial, "x")}}, {}, {"a@3"}},
      {"lower revision ignored", {{seg("a", 3)}, {seg("a", 2)}}, {}, {"a@3"}},
      {"higher revision replaces in place", {{seg("a", 1), seg("b", 1)}, {seg("a", 2)}}, {"a@2"}, {"a@2", "b@1"}},
      {"final replaces partial", {{seg("a", 2)}, {seg("a", 3, SegmentState::Final)}}, {"a@3"}, {"a@3"}},
      {"new id twice in one batch", {{seg("n", 1), seg("n", 2)}}, {"n@1", "n@2"}, {"n@2"}},
      {"first emission already final", {{seg("f", 1, SegmentState::Final)}}, {"f@1"}, {"f@1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptStore store;
    std::vector<Segment> last;
    for (const auto& b : c.batches) {
      auto r = store.apply_engine_output(b);
      ASSERT_TRUE(r);
      last = *r;
    }
    EXPECT_EQ(ids_of(last), c.last_changed);
    EXPECT_EQ(ids_of(store.segments()), c.stored);
  }
}

TEST(TranscriptStore, ReplacementTakesEveryFieldAsGiven) {
  TranscriptStore store;
  ASSERT_TRUE(store.apply_engine_output({seg("a", 1, SegmentState::Partial, "he")}));
  Segment next = seg("a", 2, SegmentState::Final, "hello there");
  // Differs from the helper's 900, so the comparison below would catch a merge that kept the old
  // end time.
  next.end_ms = 2000;
  ASSERT_TRUE(store.apply_engine_output({next}));
  EXPECT_EQ(store.segments().at(0), next);
}

TEST(TranscriptStore, SettledIdIsFrozenAndStopsTheBatch) {
  TranscriptStore store;
  ASSERT_TRUE(store.apply_engine_output({seg("b", 2)}));
  ASSERT_TRUE(store.apply_engine_output({seg("b", 3, SegmentState::Final)}));

  // Entries are applied in order up to the first frozen id, without rollback. A@1 is added, b@9 is
  // refused because b is Final even though 9 is above 3, and C is not reached. An error therefore
  // does not mean that the store is unchanged.
  auto r = store.apply_engine_output({seg("A", 1), seg("b", 9), seg("C", 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TranscriptErrorKind::Frozen);
  EXPECT_EQ(r.error().text(), "段落 b 已冻结（当前状态 Final），MUST NOT 被引擎输出覆盖");
  // A stays, C never arrived, b is untouched.
  EXPECT_EQ(ids_of(store.segments()), (std::vector<std::string>{"b@3", "A@1"}));
}

TEST(TranscriptStore, TranslationSteps) {
  TranscriptStore store;
  // p is stored at index 0 and f at index 1; the index checks below rely on this order.
  ASSERT_TRUE(store.apply_engine_output({seg("p", 1), seg("f", 4, SegmentState::Final)}));

  auto ids = collect_untranslated_final_ids(store.segments());
  EXPECT_EQ(ids, std::vector<std::string>{"f"});

  // Partial, unknown and already pending ids are skipped.
  auto pending = store.mark_translation_pending({"p", "zz", "f"});
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].translation_state, TranslationState::Pending);
  // Marking raises f from revision 4 to 5. The repeated call below returns nothing and must leave
  // it at 5.
  EXPECT_EQ(pending[0].revision, 5u);
  EXPECT_TRUE(store.mark_translation_pending({"f"}).empty());
  EXPECT_EQ(store.segments()[1].revision, 5u);
  EXPECT_EQ(store.segments()[0].revision, 1u);

  auto done = store.apply_translation_result("f", TranslationOutcome::success("你好"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->translation, "你好");
  EXPECT_EQ(done->translation_state, TranslationState::Done);
  EXPECT_EQ(done->revision, 6u);
  EXPECT_EQ(store.segments()[1], *done);
}

TEST(TranscriptStore, FailedTranslationDropsTheOldOneAndWarns) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto log = logging::logger("app_lib::transcript");
  log->sinks().push_back(sink);

  TranscriptStore store;
  ASSERT_TRUE(store.apply_engine_output({seg("f", 4, SegmentState::Final)}));
  store.mark_translation_pending({"f"});
  ASSERT_TRUE(store.apply_translation_result("f", TranslationOutcome::success("旧")));
  auto failed = store.apply_translation_result("f", TranslationOutcome::failure("model gone"));
  // Takes off the sink pushed last, which is the one added above.
  log->sinks().pop_back();

  ASSERT_TRUE(failed);
  // The failure clears the earlier text instead of keeping it. A result is also accepted for a
  // segment that is already Done; the revision runs 4, 5 (pending), 6 (success), 7 (failure).
  EXPECT_EQ(failed->translation, std::nullopt);
  EXPECT_EQ(failed->translation_state, TranslationState::Failed);
  EXPECT_EQ(failed->revision, 7u);
  auto lines = sink->last_raw();
  // Exactly one line, so neither the marking nor the successful result may reach the sink.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(std::string(lines[0].payload.data(), lines[0].payload.size()), "翻译失败：model gone id=f");
}

TEST(TranscriptStore, ResultForUnknownIdIsNotFound) {
  TranscriptStore store;  // as after session_clear
  auto r = store.apply_translation_result("gone", TranslationOutcome::success("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TranscriptErrorKind::NotFound);
  EXPECT_EQ(r.error().text(), "段落 gone 不存在");
  EXPECT_EQ(TranscriptError::not_final("e", SegmentState::Partial).text(),
            "段落 e 尚未定稿（当前状态 Partial），不可编辑");
}

TEST(TranscriptStore, SettledFilterKeepsFinalAndEdited) {
  std::vector<Segment> v{seg("a", 1), seg("b", 1, SegmentState::Final), seg("c", 1, SegmentState::Edited)};
  auto settled = collect_settled_segments(v);
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(settled[0]->id, "b");
  EXPECT_EQ(settled[1]->id, "c");
  // Edited segments count as well, although the function name speaks of final ones.
  EXPECT_EQ(collect_untranslated_final_ids(v), (std::vector<std::string>{"b", "c"}));
}

TEST(SegmentJson, KeysInOrderWithNullTranslation) {
  Segment s = seg("0b7e6a1c-2f3d-4e5a-9b8c-7d6e5f4a3b2c", 1);
  // The dumped string is compared, so key order counts: a JSON type that sorts its keys would put
  // endMs first.
  EXPECT_EQ(to_json(s).dump(),
            R"({"id":"0b7e6a1c-2f3d-4e5a-9b8c-7d6e5f4a3b2c","startMs":100,"endMs":900,"text":"hello",)"
            R"("translation":null,"translationState":"idle","state":"partial","revision":1})");
  s.translation = "你好";
  s.translation_state = TranslationState::Done;
  s.state = SegmentState::Edited;
  // The largest unsigned 64-bit value fits neither a signed 64-bit integer nor a double exactly,
  // so a conversion on the way to JSON would show up.
  s.start_ms = 18446744073709551615ull;
  auto j = to_json(std::vector<Segment>{s});
  EXPECT_EQ(j[0]["translation"], "你好");
  EXPECT_EQ(j[0]["translationState"], "done");
  EXPECT_EQ(j[0]["state"], "edited");
  EXPECT_EQ(j[0]["startMs"].get<std::uint64_t>(), 18446744073709551615ull);
}

}  // namespace
}  // namespace transcript
