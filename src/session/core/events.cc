// "session-events": the one thread that turns session messages into
// "transcript://" events for both windows, and the first-output budget.

#include <unordered_map>

#include "session/core/internal/shared.h"
#include "base/utf8.h"
#include "logging/log.h"

namespace session {
namespace {

// Serialises transcript access and window events on one thread. events_loop takes messages from a
// channel and hands them to handle_session_event, which first lets answer_from_state deal with
// those that only touch the state or want a reply, then broadcasts the others. EventsState, with
// the transcript store in it, is local to the loop and needs no lock; other threads reach it by
// sending a message and waiting for the answer. spawn_session_events_thread must have succeeded
// before event_sender returns a usable channel.
constexpr auto kIdleWait = std::chrono::seconds(5);
constexpr std::int64_t kSlowEmitMs = 300;
constexpr std::int64_t kFirstOutputBudgetMs = 200;

bool blank(const std::string& text) { return base::utf8::trim_white_space(text).empty(); }

// The windows hear `segments`; the first visible text is judged against the budget.
void broadcast_segments(Session::Shared& s, EventsState& state, const std::vector<transcript::Segment>& segments) {
  bool visible = false;
  for (const auto& seg : segments) visible = visible || !blank(seg.text);
  if (visible && !state.first_output_logged) {
    // Set even when no start time is known, so the budget is judged at most once per
    // SessionBegins. The limit is inclusive: 200 ms passes, 201 ms warns.
    state.first_output_logged = true;
    if (state.started_at) {
      const auto ms = base::elapsed_ms(*state.started_at, s.clock->now());
      auto log = logging::logger("app_lib::session");
      if (ms <= kFirstOutputBudgetMs) {
        log->info("首次出字：达标 ms={} budget={}", ms, kFirstOutputBudgetMs);
      } else {
        log->warn("首次出字：**超出预算**（含引擎加载——模型是在点开始时才加载的） ms={} budget={}", ms,
                  kFirstOutputBudgetMs);
      }
    }
  }
  s.emit("transcript://segments", transcript::to_json(segments));
}

void apply_translation(Session::Shared& s, EventsState& state, const TranslationResult& m) {
  auto updated = state.store.apply_translation_result(m.segment_id, m.outcome);
  if (!updated) return;  // cleared meanwhile: nothing to tell
  auto log = logging::logger("app_lib::session");
  if (updated->translation_state == transcript::TranslationState::Done) {
    log->info("[译文] {}", updated->translation.value_or(""));
  } else {
    log->warn("[译文] 失败，该段只显示原文 id={}", updated->id);
  }
  // Sent for a failure too, so the windows learn the segment's new translation state.
  broadcast_segments(s, state, {std::move(*updated)});
}

void events_loop(Session::Shared& s, const EventSender& rx) {
  auto log = logging::logger("app_lib::session");
  EventsState state;  // this thread's own
  for (;;) {
    std::optional<SessionEvent> message;
    const auto status = rx->recv_until(std::chrono::steady_clock::now() + kIdleWait, message);
    // A timeout only means that nothing arrived; the loop ends when the channel is closed.
    if (status == base::RecvStatus::TimedOut) continue;
    if (status == base::RecvStatus::Closed) {
      log->debug("事件线程退出");
      return;
    }
    // Covers the whole handling of a message, as a slow one holds up every message queued behind
    // it.
    const auto t0 = s.clock->now();
    handle_session_event(s, state, *message);
    const auto ms = base::elapsed_ms(t0, s.clock->now());
    if (ms >= kSlowEmitMs) log->warn("事件广播耗时异常 ms={}", ms);
  }
}

}  // namespace

nlohmann::ordered_json audio_status_value(const AudioStatus& st) {
  nlohmann::ordered_json v;
  v["silent"] = st.silent;
  v["rms"] = st.rms;
  v["segments"] = st.segments;
  v["stalled"] = st.stalled;
  return v;
}

// Keeps one entry per segment id, in order of first appearance. Example: A rev 1, B rev 1, A rev 2
// becomes A rev 2, B rev 1. An older revision that comes late is dropped; on equal revisions the
// later entry wins.
std::vector<transcript::Segment> coalesce_segment_batch(std::vector<transcript::Segment> batch) {
  std::vector<transcript::Segment> out;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& s : batch) {
    // out.size() is the index the segment gets if it is new. The map copies the id, so moving the
    // segment afterwards leaves the key intact.
    auto [it, fresh] = at.try_emplace(s.id, out.size());
    if (fresh) {
      out.push_back(std::move(s));
    } else if (s.revision >= out[it->second].revision) {
      out[it->second] = std::move(s);
    }
  }
  return out;
}

void Session::Shared::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // The host may have set no emitter; events are then dropped.
  if (host.emit) host.emit(event, payload);
}

void Session::Shared::broadcast_task_state(TaskStatus st) { emit("transcript://state", std::string(to_text(st))); }

// Handles the messages that need no broadcast and returns true for them; false leaves the message
// untouched for handle_session_event.
bool answer_from_state(EventsState& state, SessionEvent& message) {
  return std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SessionBegins>) {
          // A new session resets the timing marks but keeps the store, so earlier segments remain
          // until a ClearRequest.
          state.started_at = m.at;
          state.first_output_logged = false;
          state.first_audio.reset();
        } else if constexpr (std::is_same_v<M, FirstAudio>) {
          // The first report wins until the next SessionBegins.
          if (!state.first_audio) state.first_audio = m.at;
        } else if constexpr (std::is_same_v<M, EngineOutput>) {
          AppliedOutput out{state.store.apply_engine_output(std::move(m.segments)), {}};
          // Nothing is marked pending if the store refused the output or no translation runs.
          // changed was filled before the marking, so a segment can be in both lists.
          if (out.changed && m.translating) {
            out.pending = state.store.mark_translation_pending(transcript::collect_untranslated_final_ids(*out.changed));
          }
          m.answer.send(std::move(out));
        } else if constexpr (std::is_same_v<M, SummaryRequest>) {
          m.answer.send(Summary{state.store.size(), state.first_audio});
        } else if constexpr (std::is_same_v<M, SnapshotRequest>) {
          m.answer.send(state.store.segments());
        } else {
          return false;
        }
        return true;
      },
      message);
}

void handle_session_event(Session::Shared& s, EventsState& state, SessionEvent& message) {
  // Must come first: the visit below has no branch for the types handled there and would ignore
  // them.
  if (answer_from_state(state, message)) return;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, StateEvent>) {
          s.broadcast_task_state(m.status);
        } else if constexpr (std::is_same_v<M, LevelEvent>) {
          s.emit("transcript://level", m.rms);
        } else if constexpr (std::is_same_v<M, AudioEvent>) {
          s.emit("transcript://audio", audio_status_value(m.status));
        } else if constexpr (std::is_same_v<M, SegmentsEvent>) {
          broadcast_segments(s, state, m.segments);
        } else if constexpr (std::is_same_v<M, TranslationResult>) {
          apply_translation(s, state, m);
        } else if constexpr (std::is_same_v<M, ClearRequest>) {
          // Replaces the store, tells the windows with an empty list, and only then answers, so
          // the asker knows that both are done. A translation arriving later for a cleared segment
          // is dropped in apply_translation.
          state.store = transcript::TranscriptStore{};
          broadcast_segments(s, state, {});
          m.answer.send(true);
        }
      },
      message);
}

// Returns a copy of the shared pointer, so the caller can send after the lock is released. It is
// null until the thread has been started.
EventSender Session::Shared::event_sender() {
  std::lock_guard lk(senders_mutex);
  return events_tx;
}

tl::expected<void, std::string> Session::spawn_session_events_thread() {
  auto& s = *shared_;
  auto rx = std::make_shared<EventChannel>();
  // Held until the sender is published, so two callers at once cannot both start a thread.
  std::lock_guard lk(s.senders_mutex);
  if (s.events_tx) return {};  // the first one stays
  try {
    // An abnormal stop closes the channel: senders see a gone receiver, and
    // the questions still queued are dropped, which wakes whoever asked.
    s.events_thread = base::NamedThread(
        "session-events", [&s, rx] { events_loop(s, rx); },
        [rx](std::string_view) {
          rx->close();
          (void)rx->drain();
        });
  } catch (const std::system_error& e) {
    return tl::unexpected("启动事件线程失败：" + std::string(e.what()));
  }
  // Published after the thread exists: a failed start leaves events_tx empty, and a later call can
  // try again.
  s.events_tx = rx;
  return {};
}

}  // namespace session
