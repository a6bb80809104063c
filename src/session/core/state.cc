// The session's managed record: status, running session, transcript
// snapshots, and the Session object's life.

#include <cstdlib>
#include <thread>

#include "session/core/internal/shared.h"
#include "logging/log.h"

namespace session {

// Keeps the session's status, error reason and running record consistent between the callers'
// threads and the end of a capture, and turns the status into text and JSON. Where both locks are
// needed, running_mutex is taken before status_mutex. Transcript snapshots and summaries are
// requests sent over the event channel and answered there, not reads of shared data. Shutdown
// stops a running session first, then ends the teardown, translate and event threads in that
// order, since the earlier ones still depend on the later ones.
std::string_view to_text(TaskStatus s) {
  switch (s) {
    case TaskStatus::Ready: return "ready";
    case TaskStatus::Capturing: return "capturing";
    case TaskStatus::Error: return "error";
  }
  return "ready";
}

nlohmann::json task_status_to_value(TaskStatus s) { return std::string(to_text(s)); }

nlohmann::ordered_json session_status_to_value(const SessionStatus& s) {
  nlohmann::ordered_json v;
  v["status"] = std::string(to_text(s.status));
  // An absent value becomes an explicit null, so the key is present either way; the sample rate
  // and error below follow the same rule.
  v["device"] = s.device ? nlohmann::ordered_json(*s.device) : nlohmann::ordered_json(nullptr);
  v["deviceSampleRate"] =
      s.device_sample_rate ? nlohmann::ordered_json(*s.device_sample_rate) : nlohmann::ordered_json(nullptr);
  v["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return v;
}

namespace {

// Fills only the hooks the host left empty, so the session can call these without testing them.
// The track and build_translator hooks get no default here, and their callers test them before
// use.
SessionHost with_defaults(SessionHost h) {
  if (!h.clock) h.clock = base::system_clock();
  if (!h.load_prefs) h.load_prefs = [] { return settings::default_prefs(); };
  if (!h.model_roots) h.model_roots = [] { return models::ModelRoots{}; };
  if (!h.env) {
    h.env = [](std::string_view name) -> std::optional<std::string> {
      // getenv needs a terminated string, which a string_view does not promise, hence the copy. An
      // unset variable gives nullopt, while one set to nothing gives an empty string.
      const char* v = std::getenv(std::string(name).c_str());
      if (!v) return std::nullopt;
      return std::string(v);
    };
  }
  if (!h.make_engine) h.make_engine = [] { return std::make_unique<asr::OnlineTransducerEngine>(); };
  return h;
}

}  // namespace

// The clock is taken from the host after the defaults are filled in. Members are initialised in
// declaration order, so host must stay declared before clock.
Session::Shared::Shared(SessionHost h) : host(with_defaults(std::move(h))), clock(host.clock) {}

void Session::Shared::set_task_status(TaskStatus s) {
  std::lock_guard lk(status_mutex);
  status = s;
  // A reason belongs to the Error status alone; leaving Error drops it, so a later failure cannot
  // show an old text.
  if (s != TaskStatus::Error) error_reason.reset();
}

TaskStatus Session::Shared::task_status() {
  std::lock_guard lk(status_mutex);
  return status;
}

void Session::Shared::track(std::string_view event, const nlohmann::ordered_json& props) {
  if (host.track) host.track(event, props);
}

std::vector<transcript::Segment> Session::Shared::snapshot_segments() {
  // Without an answer from the event thread the caller gets an empty list, which looks the same as
  // an empty transcript.
  return ask_events<std::vector<transcript::Segment>>(event_sender(), [](auto answer) {
           return SnapshotRequest{std::move(answer)};
         }).value_or(std::vector<transcript::Segment>{});
}

Summary Session::Shared::summary() {
  return ask_events<Summary>(event_sender(), [](auto answer) { return SummaryRequest{std::move(answer)}; })
      .value_or(Summary{});
}

void Session::Shared::capture_ended(std::uint64_t generation, const std::string& reason) {
  {
    // The reason is written before the generation is published: register_session compares the
    // generation first and then reads the reason.
    std::lock_guard lk(ended_reason_mutex);
    ended_reason = reason;
  }
  // Under the running lock: a stop that already took the session announces
  // "ready" itself, and this must not overwrite it.
  ended_generation.store(generation);
  std::lock_guard lk(running_mutex);
  // If generation 5 ends before it is registered, this returns here with the end already recorded,
  // and register_session calls again once the session is stored. A late end of generation 4 while
  // 5 runs also stops here and leaves the status alone.
  if (!running || running->generation != generation) return;
  {
    std::lock_guard slk(status_mutex);
    status = TaskStatus::Error;
    error_reason = reason;
  }
  logging::logger("app_lib::session")->error("会话因采集中断而结束：{}", reason);
  send_event(running->events, StateEvent{TaskStatus::Error});
}

bool Session::Shared::capture_has_ended() {
  std::lock_guard lk(running_mutex);
  // True for a session that is still registered although its capture is over. start_session uses
  // this to take the old session down instead of refusing the new one.
  return running && running->generation == ended_generation.load();
}

Session::Session(SessionHost host) : shared_(std::make_shared<Shared>(std::move(host))) {}

Session::~Session() {
  auto& s = *shared_;
  if (is_session_running()) stop_running_session();
  std::shared_ptr<base::Channel<base::Task>> teardown;
  std::shared_ptr<base::Channel<TranslateTask>> translate;
  EventSender events;
  {
    std::lock_guard lk(s.senders_mutex);
    teardown = s.teardown_tx;
    translate = s.translate_tx;
    events = s.events_tx;
  }
  // Each thread finishes what it holds before it sees the end of its channel.
  if (teardown) teardown->close();
  // The teardown job asks the event thread for an answer and waits for the translator's release,
  // so both other threads must still be serving at this point.
  s.teardown_thread.join();
  if (translate) translate->close();
  // Translation results go to the event channel, so that channel is closed only after this join.
  s.translate_thread.join();
  if (events) events->close();
  s.events_thread.join();
}

bool Session::is_session_running() const {
  std::lock_guard lk(shared_->running_mutex);
  // Stays true after the capture has failed, until a stop takes the record out.
  return shared_->running.has_value();
}

TaskStatus Session::task_status() const { return shared_->task_status(); }

SessionStatus Session::session_status_snapshot() const {
  auto& s = *shared_;
  // Held across both reads, so the status and the device describe the same moment with respect to
  // capture_ended.
  std::lock_guard lk(s.running_mutex);
  SessionStatus out;
  {
    std::lock_guard slk(s.status_mutex);
    out.status = s.status;
    if (s.status == TaskStatus::Error) out.error = s.error_reason;
  }
  if (s.running) {
    out.device = s.running->device;
    out.device_sample_rate = s.running->device_sample_rate;
  }
  return out;
}

std::vector<transcript::Segment> Session::snapshot_segments() const { return shared_->snapshot_segments(); }

void Session::clear_transcript() {
  (void)ask_events<bool>(shared_->event_sender(), [](auto answer) { return ClearRequest{std::move(answer)}; });
}

bool Session::wait_teardown_idle(std::chrono::milliseconds limit) { return shared_->wait_teardown(limit); }

}  // namespace session
