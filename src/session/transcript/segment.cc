/*
 * Gives transcript values their outward forms: JSON objects for segments and Chinese messages for
 * errors. Two sets of state names exist side by side: the lower-case ones go into the JSON, the
 * capitalised ones into the messages. The error factories pair each kind with the fields that
 * text() later reads, so code that refuses a change passes only the id and, where there is one,
 * the stored state.
 */
#include "session/transcript/transcript.h"

namespace transcript {

std::string_view to_text(SegmentState s) {
  switch (s) {
    case SegmentState::Partial: return "partial";
    case SegmentState::Final: return "final";
    case SegmentState::Edited: return "edited";
  }
  return "partial";
}

std::string_view debug_name(SegmentState s) {
  switch (s) {
    case SegmentState::Partial: return "Partial";
    case SegmentState::Final: return "Final";
    case SegmentState::Edited: return "Edited";
  }
  return "Partial";
}

std::string_view to_text(TranslationState s) {
  switch (s) {
    case TranslationState::Idle: return "idle";
    case TranslationState::Pending: return "pending";
    case TranslationState::Done: return "done";
    case TranslationState::Failed: return "failed";
  }
  return "idle";
}

nlohmann::ordered_json to_json(const Segment& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["startMs"] = s.start_ms;
  j["endMs"] = s.end_ms;
  j["text"] = s.text;
  // The key is written in either case, so a reader finds null instead of a missing field. Both
  // branches are wrapped in the JSON type because the conditional operator needs one common type.
  j["translation"] = s.translation ? nlohmann::ordered_json(*s.translation) : nlohmann::ordered_json(nullptr);
  j["translationState"] = to_text(s.translation_state);
  j["state"] = to_text(s.state);
  j["revision"] = s.revision;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<Segment>& segments) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& s : segments) arr.push_back(to_json(s));
  return arr;
}

TranscriptError TranscriptError::frozen(std::string id, SegmentState stored) {
  return {TranscriptErrorKind::Frozen, std::move(id), stored};
}
TranscriptError TranscriptError::not_final(std::string id, SegmentState stored) {
  return {TranscriptErrorKind::NotFinal, std::move(id), stored};
}
TranscriptError TranscriptError::not_found(std::string id) {
  // No stored segment exists here, so Partial only fills the field; text() leaves the state out
  // for this kind.
  return {TranscriptErrorKind::NotFound, std::move(id), SegmentState::Partial};
}

std::string TranscriptError::text() const {
  const std::string st(debug_name(state));
  switch (kind) {
    case TranscriptErrorKind::Frozen:
      return "段落 " + id + " 已冻结（当前状态 " + st + "），MUST NOT 被引擎输出覆盖";
    case TranscriptErrorKind::NotFinal:
      return "段落 " + id + " 尚未定稿（当前状态 " + st + "），不可编辑";
    case TranscriptErrorKind::NotFound:
      return "段落 " + id + " 不存在";
  }
  return {};
}

}  // namespace transcript
