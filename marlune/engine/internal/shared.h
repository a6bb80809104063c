#pragma once
// The state a capture session shares between the caller's thread, the
// intake thread and the watchdog, and the helpers every engine thread uses.
//
// Lock order, outermost first: backend, delivery, terminal, native-tap, then
// loss-state, overrun and native-format; the notice queue's lock is innermost.
// The failures lock is released before a notice is posted; the producer locks
// are taken alone.

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/core.h"

namespace marlune::engine {

inline constexpr std::int64_t kUnsetFirstFrame = std::numeric_limits<std::int64_t>::min();

class NoticeQueue {
 public:
  void push(CaptureNotice n) {
    std::lock_guard g(lock_);
    queue_.push_back(std::move(n));
  }
  std::optional<CaptureNotice> pop() {
    std::lock_guard g(lock_);
    if (queue_.empty()) return std::nullopt;
    CaptureNotice n = std::move(queue_.front());
    queue_.pop_front();
    return n;
  }
  std::size_t size() {
    std::lock_guard g(lock_);
    return queue_.size();
  }
  void drop_front(std::size_t n) {
    std::lock_guard g(lock_);
    while (n-- > 0 && !queue_.empty()) queue_.pop_front();
  }

 private:
  std::mutex lock_;
  std::deque<CaptureNotice> queue_;
};

struct SessionShared {
  std::shared_ptr<Clock> clock;

  std::mutex terminal_lock;
  std::optional<CaptureError> terminal_error;
  std::atomic<bool> terminal_recorded{false};

  std::mutex failures_lock;
  std::vector<CaptureError> worker_failures;

  std::mutex loss_state_lock;
  std::shared_ptr<TapLossState> tap_loss_state;

  std::mutex overrun_lock;
  std::uint64_t tap_overruns_reported = 0;

  std::uint32_t output_rate = 0;
  std::uint16_t output_channels = 0;
  std::atomic<std::uint64_t> output_frames{0};
  std::atomic<std::uint64_t> tap_frames{0};

  std::mutex backend_lock;
  std::unique_ptr<CaptureBackend> backend;

  std::mutex native_tap_lock;
  std::optional<TapConsumer> native_tap;

  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::int64_t> progress_ns{0};

  std::mutex producer_lock;
  std::optional<ChunkRingProducer> chunk_producer;
  std::mutex tap_producer_lock;
  std::optional<ChunkRingProducer> tap_producer;

  std::atomic<std::int64_t> first_frame_ns{kUnsetFirstFrame};
  std::shared_ptr<NoticeQueue> notices;
  std::atomic<float> gain{1.0f};

  mutable std::mutex native_format_lock;
  std::uint32_t native_rate = 0;
  std::uint16_t native_channels = 0;

  std::optional<OutputSpec> tap_output;
  std::mutex delivery_lock;
  bool is_microphone = false;

  // The intake sleeps on its channel between passes: the backend's writes
  // into the native tap, a new generation and the end ring it. The watchdog
  // sleeps on its own until its next poll or the end.
  std::shared_ptr<WakeChannel> intake_wake = make_wake_channel();
  std::shared_ptr<WakeChannel> watchdog_wake = make_wake_channel();
  // The caller's thread sleeps on this one: every chunk pushed, every
  // notice posted and the end ring it.
  std::shared_ptr<WakeChannel> consumer_wake = make_wake_channel();

  std::atomic<bool> backend_stopped{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> reopened{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> restarted{false};

  // One capture clock for the whole session, so that every time stamp that
  // meets `first_frame_ns` lies on the same clock.
  std::mutex capture_clock_lock;
  CaptureClock capture_clock;

  std::int64_t now() const { return static_cast<std::int64_t>(clock->now_ns()); }
  std::int64_t capture_now() {
    const std::uint64_t engine = clock->now_ns();
    std::lock_guard g(capture_clock_lock);
    return capture_clock.map(engine);
  }
  NativeFormat native_format() const {
    std::lock_guard g(native_format_lock);
    return {native_rate, native_channels};
  }
};

// --- notices and failures (the caller of record_terminal_failure holds the delivery lock)
void post_notice(SessionShared& s, CaptureNotice n);
void record_terminal_failure(SessionShared& s, const CaptureError& error);
void post_worker_failure(SessionShared& s, const CaptureError& error);
void record_stop_failure(SessionShared& s, const CaptureError& error);
std::optional<CaptureError> collect_failures_since(SessionShared& s, std::size_t count);

// Sets `ended` (and clears `reopened`) and wakes the threads that wait for
// it. The caller holds the native-tap lock.
void set_ended(SessionShared& s);

// --- backend
enum class StartMode { First = 0, Reopen = 1 };
// Holds the backend lock throughout.
tl::expected<void, CaptureError> start_backend(SessionShared& s, StartMode mode);
// Stops the backend the first time only. `delivery_held`: the caller holds the delivery lock.
// The caller holds the backend lock.
void stop_backend_once(SessionShared& s, bool delivery_held);

// --- backend events (the caller holds the backend lock)
enum class PollResult { Empty = 0, Terminal = 1, More = 2 };
PollResult poll_backend_events(SessionShared& s, bool delivery_held);
void drain_mailbox(SessionShared& s);  // the caller holds the delivery lock
void finish_capture(SessionShared& s, bool final);

// --- loss accounting and timelines
void flush_pending_gap(SessionShared& s);
tl::expected<std::uint64_t, CaptureError> advance_timeline(std::atomic<std::uint64_t>& timeline,
                                                           std::uint64_t frames, std::uint32_t rate);
tl::expected<void, CaptureError> account_gap(SessionShared& s, std::uint64_t frames,
                                             std::uint32_t native_rate);
// Under the loss-state lock, then the overrun lock; the caller holds the native-tap lock.
tl::expected<std::vector<LossRecord>, CaptureError> collect_loss_records(SessionShared& s,
                                                                         NativeFormat format);
void post_loss_records(SessionShared& s,
                       const tl::expected<std::vector<LossRecord>, CaptureError>& records);
// The losses of a tap whose backend failed to start.
void drain_sink_losses(SessionShared& s, TapConsumer& ring, TapLossState& loss, NativeFormat format);

// The watchdog's waits: until `deadline` on the session clock, or until `ended`.
void sleep_until(SessionShared& s, std::uint64_t deadline_ns);

}  // namespace marlune::engine
