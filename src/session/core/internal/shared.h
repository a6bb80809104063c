#pragma once
// What the session's threads share: the managed state record, the session
// event channel, the running session and the hand-off channels of the three
// long-lived threads. Each lock guards one structure for one operation. The
// transcript is not shared: "session-events" owns it and answers messages.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/reply.h"
#include "base/task.h"
#include "base/thread.h"
#include "session/core/session.h"

namespace session {

struct AudioStatus {
  bool silent = false;
  double rms = 0;
  std::uint32_t segments = 0;
  // Nothing arrives from the capture (the sound server or the device went
  // away); it is being reopened.
  bool stalled = false;
};
// The "transcript://audio" payload: {silent, rms, segments, stalled}, in this order.
nlohmann::ordered_json audio_status_value(const AudioStatus& s);

// Messages to "session-events". These four become window events.
struct StateEvent { TaskStatus status; };
struct LevelEvent { double rms; };
struct AudioEvent { AudioStatus status; };
struct SegmentsEvent { std::vector<transcript::Segment> segments; };

// The rest reach what that thread owns: the transcript and the session's instants.
// A start: the first-output budget counts from `at`, no audio yet.
struct SessionBegins { base::MonoTime at; };
// The end of the running session's first block of audio.
struct FirstAudio { base::MonoTime at; };
// Recogniser output merged into the transcript; with `translating`, its
// settled, untranslated segments become pending.
struct AppliedOutput {
  tl::expected<std::vector<transcript::Segment>, transcript::TranscriptError> changed;
  std::vector<transcript::Segment> pending;
};
struct EngineOutput {
  std::vector<transcript::Segment> segments;
  bool translating = false;
  base::Answer<AppliedOutput> answer;
};
// A translation result: stored, logged, sent to the windows.
struct TranslationResult {
  std::string segment_id;
  transcript::TranslationOutcome outcome;
};
struct Summary {
  std::size_t segments = 0;
  std::optional<base::MonoTime> first_audio;
};
struct SummaryRequest { base::Answer<Summary> answer; };
struct SnapshotRequest { base::Answer<std::vector<transcript::Segment>> answer; };
// An empty transcript and an empty segments event; answered after both.
struct ClearRequest { base::Answer<bool> answer; };

using SessionEvent = std::variant<StateEvent, LevelEvent, AudioEvent, SegmentsEvent, SessionBegins, FirstAudio,
                                  EngineOutput, TranslationResult, SummaryRequest, SnapshotRequest, ClearRequest>;

using EventChannel = base::Channel<SessionEvent>;
// A sender is a share of the channel; a closed channel is a gone receiver.
using EventSender = std::shared_ptr<EventChannel>;
inline bool send_event(const EventSender& tx, SessionEvent e) { return tx && tx->send(std::move(e)); }

// Sends the message `make(answer)` and waits for its answer; nothing when
// "session-events" is gone. The wait needs no time-out: that thread never
// waits on anyone, and a message it will not handle drops its answer.
template <class T, class Make>
std::optional<T> ask_events(const EventSender& tx, Make make) {
  auto [answer, reply] = base::make_reply<T>();
  if (!send_event(tx, make(std::move(answer)))) return std::nullopt;
  auto r = reply.wait();
  if (!r) return std::nullopt;
  return std::move(*r);
}

// What "session-events" owns.
struct EventsState {
  transcript::TranscriptStore store;
  std::optional<base::MonoTime> started_at;
  bool first_output_logged = false;
  std::optional<base::MonoTime> first_audio;
};

// Answers a message about the transcript or the instants from `state`;
// false for the others (window events, translation results, clearing).
bool answer_from_state(EventsState& state, SessionEvent& message);

// The capture of a running session: releasing it raises the stop flag and
// waits for "audio-worker".
struct CaptureHandle {
  std::string device;
  std::uint32_t sample_rate = 0;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The worker sleeps on it between deliveries; the stop rings it.
  std::shared_ptr<marlune::WakeChannel> wake;
  std::unique_ptr<base::NamedThread> worker;
  // "audio-worker" owns the session's recogniser and hands it back here
  // when it ends, however it ends.
  std::optional<base::Reply<std::unique_ptr<asr::AsrEngine>>> recogniser;

  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) = default;
  CaptureHandle& operator=(CaptureHandle&&) = default;
  ~CaptureHandle() { release(); }
  // "audio-worker" sees it at once, whatever it waits for.
  void raise_stop() {
    if (stop) stop->store(true);
    if (wake) marlune::ring(*wake);
  }
  void release() {
    raise_stop();
    if (worker) {
      worker->join();
      worker.reset();
    }
  }
  // The recogniser handed back; none when the worker never ran. Call after release().
  std::unique_ptr<asr::AsrEngine> take_recogniser() {
    if (!recogniser) return nullptr;
    auto engine = recogniser->wait();
    recogniser.reset();
    return engine ? std::move(*engine) : nullptr;
  }
};

struct RunningSession {
  std::uint64_t generation = 0;
  EventSender events;
  CaptureHandle capture;
  std::string device;
  std::shared_ptr<translate::JobQueue> queue;       // none for "off"
  // Answered by "translate-worker" once it has closed the session's
  // translator (after the queue ended); none for "off".
  std::optional<base::Reply<bool>> translator_released;
  std::uint32_t device_sample_rate = 0;

  RunningSession() = default;
  RunningSession(RunningSession&&) = default;
  RunningSession& operator=(RunningSession&&) = default;
  // Dropped without a teardown (a failed start, a session replaced): the
  // capture ends and the queue's owner closes it, so "translate-worker" is
  // never left waiting on a queue nobody will close.
  ~RunningSession() {
    capture.release();
    if (queue) queue->close();
  }
};

// One session's work for "translate-worker", which owns the translator from
// here on: it initialises it, serves the queue until it ends, closes it.
struct TranslateTask {
  EventSender events;
  std::shared_ptr<translate::JobQueue> queue;
  std::unique_ptr<translate::Translator> translator;
  settings::TranslateConfig config;
  // The initialisation: the translator's caps, or the text that refuses the start.
  base::Answer<tl::expected<translate::TranslateCaps, std::string>> ready;
  base::Answer<bool> released;
};

// One entry per segment id, in order of first appearance; among entries of
// one id the highest revision wins, the later one among equals.
std::vector<transcript::Segment> coalesce_segment_batch(std::vector<transcript::Segment> batch);

struct Session::Shared {
  explicit Shared(SessionHost h);

  SessionHost host;
  std::shared_ptr<base::Clock> clock;

  // The managed record.
  mutable std::mutex running_mutex;
  std::optional<RunningSession> running;
  mutable std::mutex status_mutex;
  TaskStatus status = TaskStatus::Ready;
  // Why the status is "error" (guarded by status_mutex).
  std::optional<std::string> error_reason;
  std::atomic<bool> teardown_in_progress{false};
  // The running teardown's answer: "session-teardown" closes it when done
  // (a closed channel wakes every waiter). Set with teardown_in_progress.
  std::mutex teardown_mutex;
  std::shared_ptr<base::Channel<bool>> teardown_done;

  // A whole start runs under this lock, so two starts never interleave.
  std::mutex start_mutex;
  std::atomic<std::uint64_t> next_generation{1};
  // The last session whose capture ended by itself, and why.
  std::atomic<std::uint64_t> ended_generation{0};
  std::mutex ended_reason_mutex;
  std::string ended_reason;

  // Senders of the long-lived threads, stored once their thread runs.
  std::mutex senders_mutex;
  EventSender events_tx;
  std::shared_ptr<base::Channel<base::Task>> teardown_tx;
  std::shared_ptr<base::Channel<TranslateTask>> translate_tx;
  base::NamedThread events_thread;
  base::NamedThread teardown_thread;
  base::NamedThread translate_thread;

  // The one running probe.
  std::mutex probe_mutex;

  void set_task_status(TaskStatus s);
  TaskStatus task_status();
  EventSender event_sender();
  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  void broadcast_task_state(TaskStatus s);
  void track(std::string_view event, const nlohmann::ordered_json& props);
  // Asked of "session-events"; empty when it is not running.
  std::vector<transcript::Segment> snapshot_segments();
  Summary summary();
  // A terminal capture error of session `generation`: status "error" with
  // `reason` and its State event, unless that session was already stopped.
  void capture_ended(std::uint64_t generation, const std::string& reason);
  // Marks a teardown as running; the answer its job closes when done.
  std::shared_ptr<base::Channel<bool>> begin_teardown();
  // Waits (real time, at most `limit`) until the teardown has answered;
  // true when none runs any more.
  bool wait_teardown(std::chrono::milliseconds limit);
  // Whether the running session's capture has ended for good.
  bool capture_has_ended();
};

// What "session-events" does with one message (its loop; tests call it directly).
void handle_session_event(Session::Shared& s, EventsState& state, SessionEvent& message);

}  // namespace session
