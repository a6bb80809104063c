/*
 * Holds the segments in a vector and finds them by id through a map of positions; nothing here
 * removes or reorders segments, which keeps those positions valid. Engine output can replace a
 * segment only until it is settled. After that mark_translation_pending accepts it once, and
 * apply_translation_result records the outcome.
 */
#include "logging/log.h"
#include "session/transcript/transcript.h"

namespace transcript {

tl::expected<std::vector<Segment>, TranscriptError> TranscriptStore::apply_engine_output(
    std::vector<Segment> batch) {
  std::vector<Segment> changed;
  changed.reserve(batch.size());
  for (auto& incoming : batch) {
    auto it = index_.find(incoming.id);
    if (it == index_.end()) {
      // Runs before the push_back, while size() is still the position the new segment will get:
      // with 3 stored, the id maps to 3.
      index_.emplace(incoming.id, segments_.size());
      changed.push_back(incoming);
      segments_.push_back(std::move(incoming));
      continue;
    }
    Segment& stored = segments_[it->second];
    // Tested before the revision, so even an old repeat of a settled segment is refused and not
    // skipped.
    if (stored.settled()) return tl::unexpected(TranscriptError::frozen(incoming.id, stored.state));
    // A late or repeated emission never overwrites a newer one.
    if (incoming.revision <= stored.revision) continue;
    changed.push_back(incoming);
    stored = std::move(incoming);
  }
  return changed;
}

std::vector<Segment> TranscriptStore::mark_translation_pending(const std::vector<std::string>& ids) {
  std::vector<Segment> changed;
  for (const auto& id : ids) {
    auto it = index_.find(id);
    if (it == index_.end()) continue;
    Segment& s = segments_[it->second];
    // The idle test also covers an id listed twice: the second pass finds it pending, so the
    // revision rises once.
    if (!s.settled() || s.translation_state != TranslationState::Idle) continue;
    s.translation_state = TranslationState::Pending;
    ++s.revision;
    changed.push_back(s);
  }
  return changed;
}

tl::expected<Segment, TranscriptError> TranscriptStore::apply_translation_result(
    const std::string& id, const TranslationOutcome& outcome) {
  auto it = index_.find(id);
  if (it == index_.end()) return tl::unexpected(TranscriptError::not_found(id));
  Segment& s = segments_[it->second];
  if (outcome.ok) {
    s.translation = outcome.text;
    s.translation_state = TranslationState::Done;
  } else {
    logging::logger("app_lib::transcript")->warn("翻译失败：{} id={}", outcome.text, id);
    // Drops the result of an earlier success, so a failed segment holds no translation; the
    // failure's text goes to the log only.
    s.translation.reset();
    s.translation_state = TranslationState::Failed;
  }
  ++s.revision;
  return s;
}

std::vector<std::string> collect_untranslated_final_ids(const std::vector<Segment>& segments) {
  std::vector<std::string> ids;
  for (const auto& s : segments) {
    if (s.settled() && s.translation_state == TranslationState::Idle) ids.push_back(s.id);
  }
  return ids;
}

std::vector<const Segment*> collect_settled_segments(const std::vector<Segment>& segments) {
  std::vector<const Segment*> out;
  for (const auto& s : segments) {
    // The pointer stays valid only while the caller's vector lives and keeps its elements in
    // place.
    if (s.settled()) out.push_back(&s);
  }
  return out;
}

}  // namespace transcript
