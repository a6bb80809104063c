#pragma once
// The process-wide PulseAudio keeper: one pa_threaded_mainloop and one
// context per server address. Every libpulse call of the layer runs with the
// keeper's lock held (`Lock`); callbacks run on the keeper's thread, which
// holds the same lock. The context is re-created on demand after the server
// went away, so a restarted daemon is found again by the next open.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/audio/audio.h"

namespace audio::pulse {

std::uint64_t monotonic_ns();

AudioError map_pa_error(int pa_errno, std::string call);

class Keeper : public std::enable_shared_from_this<Keeper> {
 public:
  // The keeper of `opts.server`, shared by every user in the process.
  static Result<std::shared_ptr<Keeper>> get(const PulseOptions& opts);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  class Lock {
   public:
    explicit Lock(Keeper& k) : k_(k) { pa_threaded_mainloop_lock(k_.ml_); }
    ~Lock() { pa_threaded_mainloop_unlock(k_.ml_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Keeper& k_;
  };

  // With the lock held: a READY context, connecting (bounded) when needed.
  Result<pa_context*> context();
  // With the lock held: the context when it is READY, else null; never connects
  // (safe on the keeper's own thread).
  pa_context* ready_context() const {
    return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY ? ctx_ : nullptr;
  }
  // With the lock held: waits (releasing the lock meanwhile) until `done`
  // holds or the keeper's time-out passes; false on time-out. `done` is
  // checked again each time the loop is signalled and at the time-out only,
  // so whatever it waits for must signal (state, data and operation
  // callbacks do).
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  bool wait_for(const std::function<bool()>& done) { return wait_for(done, timeout_); }
  // With the lock held: runs an operation to its end (bounded), unrefs it.
  Result<void> finish(pa_operation* op, const char* call);
  void signal() { pa_threaded_mainloop_signal(ml_, 0); }
  pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(ml_); }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Listeners of sink-input and sink events (the facility is in the event
  // type) and of the 20 ms tick, which runs only while it has a listener;
  // called on the keeper's thread with the lock held. Register and remove
  // with the lock held.
  using SinkInputListener = std::function<void(pa_subscription_event_type_t, std::uint32_t index)>;
  using TickListener = std::function<void()>;
  int add_sink_input_listener(SinkInputListener l);
  int add_tick_listener(TickListener l);
  void remove_listener(int id);
  // Bumped each time a new context is made: streams of an older one are dead.
  std::uint64_t context_serial() const { return serial_; }

 private:
  Keeper(PulseOptions opts, pa_threaded_mainloop* ml);
  static void on_context_state(pa_context* c, void* self);
  static void on_subscribe(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* self);
  static void on_tick(pa_mainloop_api* a, pa_time_event* e, const struct timeval* tv, void* self);
  static void on_alarm(pa_mainloop_api* a, pa_time_event* e, const struct timeval* tv, void* self);
  static timeval after_us(std::uint64_t us);
  // With the lock held: the alarm rings at `at_ns` (monotonic).
  void arm_alarm(std::uint64_t at_ns);

  PulseOptions opts_;
  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* ml_;
  pa_context* ctx_ = nullptr;
  pa_time_event* tick_ = nullptr;
  // Time-outs of the callers in wait_for, and the one the alarm is set for
  // (0: none).
  std::multiset<std::uint64_t> deadlines_;
  pa_time_event* alarm_ = nullptr;
  std::uint64_t alarm_ns_ = 0;
  std::uint64_t serial_ = 0;
  int next_listener_ = 1;
  std::map<int, SinkInputListener> sink_input_listeners_;
  std::map<int, TickListener> tick_listeners_;
};

// Parent pid of a process from /proc/<pid>/stat; 0 when unknown.
std::uint32_t parent_pid(std::uint32_t pid);
// True when `pid` is `root` or one of its descendants.
bool in_tree(std::uint32_t pid, std::uint32_t root);

}  // namespace audio::pulse
