/*
 * Keeps a connection to each sound server address in use and lets callers block on its event loop.
 * Keeper::get finds or starts the loop, context() connects when no ready connection exists, and
 * finish() sees one request through; both of these block in wait_for. Callbacks for state changes,
 * answers, ticks and alarms signal the loop, upon which the waiters test their conditions again.
 * Connection, listeners and deadlines are shared under the loop's lock. The functions at the end
 * climb the parent links in /proc to place a process in a tree.
 */
#include "platform/audio/internal/pulse_keeper.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

namespace audio::pulse {

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

AudioError map_pa_error(int e, std::string call) {
  ErrorKind k = ErrorKind::Failed;
  switch (e) {
    case PA_ERR_ACCESS: k = ErrorKind::AccessDenied; break;
    case PA_ERR_NOENTITY: k = ErrorKind::NotFound; break;
    case PA_ERR_KILLED: k = ErrorKind::DeviceLost; break;
    case PA_ERR_TIMEOUT: k = ErrorKind::TimedOut; break;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED: k = ErrorKind::Unsupported; break;
    case PA_ERR_BUSY: k = ErrorKind::InUse; break;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED: k = ErrorKind::ServerGone; break;
    default: break;
  }
  return AudioError::make(k, std::move(call), pa_strerror(e));
}

namespace {
std::mutex g_keepers_mu;
// Weak entries keep no keeper alive: when the last user lets go, its thread ends, and the next
// get() for that address makes a new one.
std::map<std::string, std::weak_ptr<Keeper>> g_keepers;
constexpr std::uint64_t kTickUs = 20'000;
}  // namespace

// The mutex is held throughout, so two threads cannot make two keepers for one address. Only the
// address is the key: while a keeper lives, later callers share the client name and time-out of
// the one who made it.
Result<std::shared_ptr<Keeper>> Keeper::get(const PulseOptions& opts) {
  std::lock_guard lk(g_keepers_mu);
  if (auto k = g_keepers[opts.server].lock()) return k;
  pa_threaded_mainloop* ml = pa_threaded_mainloop_new();
  if (!ml) return tl::unexpected(AudioError::make(ErrorKind::Failed, "pa_threaded_mainloop_new", "out of memory"));
  pa_threaded_mainloop_set_name(ml, "pulse-keeper");
  // From here the keeper owns the loop: if the start below fails, its destructor frees it.
  std::shared_ptr<Keeper> k(new Keeper(opts, ml));
  if (pa_threaded_mainloop_start(ml) < 0)
    return tl::unexpected(AudioError::make(ErrorKind::Failed, "pa_threaded_mainloop_start", "cannot start"));
  g_keepers[opts.server] = k;
  return k;
}

Keeper::Keeper(PulseOptions opts, pa_threaded_mainloop* ml)
    : opts_(std::move(opts)), timeout_(opts_.timeout), ml_(ml) {}

Keeper::~Keeper() {
  {
    Lock l(*this);
    if (tick_) api()->time_free(tick_);
    tick_ = nullptr;
    if (alarm_) api()->time_free(alarm_);
    alarm_ = nullptr;
    if (ctx_) {
      // Callbacks go first, since disconnecting changes the state and would call back into an
      // object being destroyed.
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
  }
  // Stopping waits for the thread to end, and that thread may need the lock to get there, so the
  // block above has to give it up first.
  pa_threaded_mainloop_stop(ml_);
  pa_threaded_mainloop_free(ml_);
}

// Time events are set in wall-clock time while deadlines here are monotonic, so only a delay from
// now passes between the two.
timeval Keeper::after_us(std::uint64_t us) {
  timeval tv{};
  pa_timeval_add(pa_gettimeofday(&tv), us);
  return tv;
}

void Keeper::on_tick(pa_mainloop_api* a, pa_time_event* e, const struct timeval*, void* self) {
  auto* k = static_cast<Keeper*>(self);
  // Runs over a copy, because a listener may add or remove listeners; such changes take effect
  // from the next tick.
  for (auto& [id, l] : std::map<int, TickListener>(k->tick_listeners_)) l();
  // A fired event stays off: the tick goes on only while someone listens.
  if (!k->tick_listeners_.empty()) {
    const timeval tv = after_us(kTickUs);
    a->time_restart(e, &tv);
  }
  k->signal();
}

void Keeper::arm_alarm(std::uint64_t at_ns) {
  const std::uint64_t now = monotonic_ns();
  // Rounds up to whole microseconds: 1500 ns ahead becomes 2 us, as 1 us would ring before the
  // deadline and need a second alarm. A deadline already past rings at once.
  const timeval tv = after_us(at_ns > now ? (at_ns - now + 999) / 1000 : 0);
  if (alarm_)
    api()->time_restart(alarm_, &tv);
  else
    alarm_ = api()->time_new(api(), &tv, &Keeper::on_alarm, this);
  alarm_ns_ = at_ns;
}

void Keeper::on_alarm(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* k = static_cast<Keeper*>(self);
  // Marks the alarm as spent; a stale time left here would keep wait_for from arming it for later
  // deadlines.
  k->alarm_ns_ = 0;
  // The waiters whose time is up see it on this signal; the next one still
  // waiting gets the alarm.
  const auto next = k->deadlines_.upper_bound(monotonic_ns());
  // With deadlines 100, 200 and 300 and the time at 200, the alarm moves to 300. The first two
  // stay in the set until their waiters wake and erase them.
  if (next != k->deadlines_.end()) k->arm_alarm(*next);
  k->signal();
}

void Keeper::on_context_state(pa_context*, void* self) { static_cast<Keeper*>(self)->signal(); }

void Keeper::on_subscribe(pa_context*, pa_subscription_event_type_t t, std::uint32_t idx, void* self) {
  auto* k = static_cast<Keeper*>(self);
  const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT && facility != PA_SUBSCRIPTION_EVENT_SINK) return;
  for (auto& [id, l] : std::map<int, SinkInputListener>(k->sink_input_listeners_)) l(t, idx);
}

Result<pa_context*> Keeper::context() {
  if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return ctx_;
  // A lost connection or a failed attempt stays in ctx_ until the next call, which replaces it
  // here.
  if (ctx_) {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, opts_.client_name.c_str());
  ctx_ = pa_context_new_with_proplist(api(), opts_.client_name.c_str(), props);
  pa_proplist_free(props);
  if (!ctx_) return tl::unexpected(AudioError::make(ErrorKind::Failed, "pa_context_new", "out of memory"));
  // Counted before connecting, so streams of the previous context are recognised as dead even if
  // this attempt fails.
  ++serial_;
  pa_context_set_state_callback(ctx_, &Keeper::on_context_state, this);
  const char* server = opts_.server.empty() ? nullptr : opts_.server.c_str();
  if (pa_context_connect(ctx_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return tl::unexpected(map_pa_error(pa_context_errno(ctx_), "pa_context_connect"));
  const bool settled = wait_for([this] {
    auto s = pa_context_get_state(ctx_);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!settled)
    return tl::unexpected(AudioError::make(ErrorKind::TimedOut, "pa_context_connect",
                                           "the sound server did not answer within " +
                                               std::to_string(timeout_.count()) + " ms"));
  if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
    auto e = map_pa_error(pa_context_errno(ctx_), "pa_context_connect");
    // A failure with no closer kind counts as an unreachable server; a refusal of access, for one,
    // keeps its own kind.
    if (e.kind == ErrorKind::Failed) e.kind = ErrorKind::ServerGone;
    return tl::unexpected(e);
  }
  pa_context_set_subscribe_callback(ctx_, &Keeper::on_subscribe, this);
  pa_operation* op = pa_context_subscribe(
      ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK), nullptr,
      nullptr);
  // Gives up only our reference: the request goes on, and nobody waits for its answer.
  if (op) pa_operation_unref(op);
  return ctx_;
}

// Not for the keeper's own thread, which would be waiting for signals that it has to send itself.
bool Keeper::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  const std::uint64_t deadline =
      monotonic_ns() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, timeout.count())) * 1'000'000ull;
  // One alarm serves every waiter at the earliest time-out; a later one
  // leaves it as it is, so steady waits do not wake the loop to re-arm.
  const auto mine = deadlines_.insert(deadline);
  // If one caller waits until 5000 and another then until 2000, the alarm moves to 2000, and
  // on_alarm sets it back to 5000.
  if (alarm_ns_ == 0 || deadline < alarm_ns_) arm_alarm(deadline);
  bool settled = false;
  while (!(settled = done()) && monotonic_ns() < deadline) pa_threaded_mainloop_wait(ml_);
  // Erases this one entry by iterator, so another waiter with an equal deadline keeps its own.
  deadlines_.erase(mine);
  return settled;
}

Result<void> Keeper::finish(pa_operation* op, const char* call) {
  if (!op) {
    // A null operation means the request was never sent; the context holds the reason.
    int e = ctx_ ? pa_context_errno(ctx_) : PA_ERR_CONNECTIONTERMINATED;
    return tl::unexpected(map_pa_error(e, call));
  }
  // The answer wakes the waiter at once rather than at the next tick.
  pa_operation_set_state_callback(op, [](pa_operation*, void* k) { static_cast<Keeper*>(k)->signal(); }, this);
  const bool done = wait_for([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!done) {
    // Cancelled so that the request's callback cannot run later, when the data it writes to may be
    // gone.
    pa_operation_cancel(op);
    pa_operation_unref(op);
    return tl::unexpected(AudioError::make(ErrorKind::TimedOut, call,
                                           "the sound server did not answer within " +
                                               std::to_string(timeout_.count()) + " ms"));
  }
  // DONE means that an answer came, not that the server granted the request; that is for the
  // request's own callback to tell. A lost connection cancels the operation instead.
  const bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  if (!ok) {
    if (!ctx_ || pa_context_get_state(ctx_) != PA_CONTEXT_READY)
      return tl::unexpected(AudioError::make(ErrorKind::ServerGone, call, "connection to the sound server lost"));
    return tl::unexpected(map_pa_error(pa_context_errno(ctx_), call));
  }
  return {};
}

int Keeper::add_sink_input_listener(SinkInputListener l) {
  // Both kinds of listener draw on one counter, so an id alone tells remove_listener which one to
  // erase. Ids start at 1, which leaves 0 for "not registered".
  int id = next_listener_++;
  sink_input_listeners_[id] = std::move(l);
  return id;
}

int Keeper::add_tick_listener(TickListener l) {
  int id = next_listener_++;
  tick_listeners_[id] = std::move(l);
  // Only the first listener starts the tick; restarting it for each further one would put off a
  // tick already due.
  if (tick_listeners_.size() == 1) {
    const timeval tv = after_us(kTickUs);
    if (tick_)
      api()->time_restart(tick_, &tv);
    else
      tick_ = api()->time_new(api(), &tv, &Keeper::on_tick, this);
  }
  return id;
}

void Keeper::remove_listener(int id) {
  sink_input_listeners_.erase(id);
  // The last listener gone, the loop sleeps until the server or a caller
  // has something for it.
  if (tick_listeners_.erase(id) && tick_listeners_.empty() && tick_) api()->time_restart(tick_, nullptr);
}

std::uint32_t parent_pid(std::uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that has ended has no such file; the 0 then also ends the climb in in_tree.
  if (!std::getline(f, line)) return 0;
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // From "42 (a) b) S 7 1" this leaves " S 7 1", so the state is S and the parent 7.
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  std::uint32_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Climbs from pid towards init: with parents 30 to 20 to 10, pid 30 is in the tree of 10. The root
// is compared before the stop at pid 1, so 1 itself can be the root. The bound of 64 ends the
// climb should pids reused meanwhile form a loop.
bool in_tree(std::uint32_t pid, std::uint32_t root) {
  for (int depth = 0; pid != 0 && depth < 64; ++depth) {
    if (pid == root) return true;
    if (pid == 1) return false;
    pid = parent_pid(pid);
  }
  return false;
}

}  // namespace audio::pulse
