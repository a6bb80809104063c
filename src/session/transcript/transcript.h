#pragma once
// The transcript of a session: segments in arrival order, changed only through
// the segment state machine below.
//
//   transcript::TranscriptStore store;
//   auto changed = store.apply_engine_output(engine_segments);   // partial/final
//   auto ids = transcript::collect_untranslated_final_ids(*changed);
//   auto pending = store.mark_translation_pending(ids);
//   auto done = store.apply_translation_result(id, TranslationOutcome::success("你好"));
//
// Thread-safety: none of its own. The session keeps the store behind its
// transcript lock and holds it for exactly one operation.
// Errors: TranscriptError (Frozen, NotFinal, NotFound) with the user-facing text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace transcript {

enum class SegmentState : std::uint8_t { Partial = 0, Final = 1, Edited = 2 };
enum class TranslationState : std::uint8_t { Idle = 0, Pending = 1, Done = 2, Failed = 3 };

// "partial", "final", "edited"
std::string_view to_text(SegmentState s);
// "Partial", "Final", "Edited": the form used inside error texts.
std::string_view debug_name(SegmentState s);
// "idle", "pending", "done", "failed"
std::string_view to_text(TranslationState s);

// Final and edited segments no longer take recogniser output.
inline bool is_settled(SegmentState s) { return s != SegmentState::Partial; }

struct Segment {
  std::string id;  // UUID v4, one per utterance
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  std::optional<std::string> translation;
  TranslationState translation_state = TranslationState::Idle;
  SegmentState state = SegmentState::Partial;
  std::uint32_t revision = 0;

  bool settled() const { return is_settled(state); }
  bool operator==(const Segment&) const = default;
};

// {"id","startMs","endMs","text","translation","translationState","state","revision"}
// in that order; translation is null when absent.
nlohmann::ordered_json to_json(const Segment& s);
nlohmann::ordered_json to_json(const std::vector<Segment>& segments);

enum class TranscriptErrorKind { Frozen, NotFinal, NotFound };

struct TranscriptError {
  TranscriptErrorKind kind;
  std::string id;
  SegmentState state = SegmentState::Partial;  // the stored segment's state (Frozen, NotFinal)

  static TranscriptError frozen(std::string id, SegmentState stored);
  static TranscriptError not_final(std::string id, SegmentState stored);
  static TranscriptError not_found(std::string id);
  std::string text() const;
};

// What translate-worker hands back for one segment.
struct TranslationOutcome {
  bool ok = false;
  std::string text;  // the translation, or the failure's text
  static TranslationOutcome success(std::string t) { return {true, std::move(t)}; }
  static TranslationOutcome failure(std::string why) { return {false, std::move(why)}; }
};

class TranscriptStore {
 public:
  // Merges recogniser output. Returns copies of the accepted segments in batch
  // order. A segment whose id is already settled stops the batch with Frozen;
  // changes made for earlier segments of the batch stay.
  tl::expected<std::vector<Segment>, TranscriptError> apply_engine_output(std::vector<Segment> batch);

  // Settled, idle segments become pending (revision + 1); others are skipped.
  std::vector<Segment> mark_translation_pending(const std::vector<std::string>& ids);

  // Writes a translation result whatever the segment's state; revision + 1.
  tl::expected<Segment, TranscriptError> apply_translation_result(const std::string& id,
                                                                  const TranslationOutcome& outcome);

  const std::vector<Segment>& segments() const { return segments_; }
  std::size_t size() const { return segments_.size(); }

 private:
  std::vector<Segment> segments_;
  std::unordered_map<std::string, std::size_t> index_;  // id → position in segments_
};

// Ids of settled segments whose translation state is idle, in list order.
std::vector<std::string> collect_untranslated_final_ids(const std::vector<Segment>& segments);

// The settled segments, in list order (pointers into `segments`).
std::vector<const Segment*> collect_settled_segments(const std::vector<Segment>& segments);

}  // namespace transcript
