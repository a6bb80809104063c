// The Mix backend: owns the two child backends, starts their lanes and the
// `marlune-mix` worker, and serves the session from the shared mailbox and
// the children's own events.

#include "base/thread.h"
#include "marlune/engine/internal/mix.h"

namespace marlune::engine {
namespace {

std::optional<CaptureLane> lane_of(std::uint8_t lane) {
  return lane == 0 ? std::optional(CaptureLane::Microphone) : std::optional(CaptureLane::SystemAudio);
}

class MixBackend final : public CaptureBackend {
 public:
  MixBackend(std::unique_ptr<CaptureBackend> mic, std::unique_ptr<CaptureBackend> sys, float mg,
             float sg, std::shared_ptr<Clock> clock)
      : mic_(std::move(mic)), sys_(std::move(sys)), mic_gain_(mg), sys_gain_(sg),
        clock_(std::move(clock)) {}
  // Joins the worker through shutdown before the children are destroyed, then frees the microphone
  // first; the members' own order would free the system child first.
  ~MixBackend() override {
    shutdown();
    mic_.reset();
    sys_.reset();
  }

  NativeFormat native_format() override { return {kCanonicalRate, kCanonicalChannels}; }

  // Starts the microphone lane, the system lane and then the worker. A joinable worker means a run
  // is already under way, and the call succeeds without using `tap`. Each run gets its own
  // notices, stop flag, wake channel and gate, so a flag left set by an earlier stop can't end the
  // new worker.
  tl::expected<void, CaptureError> start(NativeTap tap) override {
    if (worker_.joinable()) return {};
    // The cached outcome must go first: stop() returns early while one is set, and `fail` relies
    // on its full path.
    auto previous_outcome = std::exchange(last_outcome_, std::nullopt);
    auto previous_notices = std::exchange(notices_, std::make_shared<MixNotices>());
    const bool previous_forwarded = std::exchange(event14_forwarded_, false);
    stop_ = std::make_shared<std::atomic<bool>>(false);
    wake_ = make_wake_channel();
    gate_ = std::make_shared<WakeGate>(wake_, clock_);

    // Undoes a start through stop() and returns its result. After an earlier completed run, that
    // run's outcome, notices and forwarding flag are put back, so a later stop() reports that run
    // again; otherwise the failed attempt's outcome stays cached.
    auto fail = [&](const CaptureError& error) -> tl::expected<void, CaptureError> {
      notices_->fail_start(error);
      auto result = stop();
      if (previous_outcome) {
        last_outcome_ = std::move(previous_outcome);
        notices_ = std::move(previous_notices);
        event14_forwarded_ = previous_forwarded;
      }
      return result;
    };

    auto mic = start_mix_child(*mic_, 0, notices_, clock_, gate_);
    if (!mic) return fail(mic.error());
    mic_started_ = true;
    auto sys = start_mix_child(*sys_, 1, notices_, clock_, gate_);
    if (!sys) {
      // The start error is recorded ahead of whatever the cleanup adds. The microphone is stopped
      // before its losses are drained, so that they include what it lost up to the stop, and its
      // cleared flag keeps stop() from stopping it twice.
      notices_->fail_start(sys.error());
      if (mic_started_) {
        mic_started_ = false;
        if (auto e = stop_child(*mic_, 0)) notices_->report_worker_failure(*e);
      }
      if (auto d = drain_lane_losses(*mic); !d) notices_->report_worker_failure(d.error());
      return fail(sys.error());
    }
    sys_started_ = true;
    // The lanes sit in a shared slot rather than in the lambda, so that they can be taken back and
    // their losses drained when the thread can't be created.
    auto slot = std::make_shared<LaneSlot>();
    slot->lanes.emplace(std::move(*mic), std::move(*sys));
    worker_panicked_ = std::make_shared<std::atomic<bool>>(false);
    try {
      worker_ = base::NamedThread("marlune-mix", [slot, tap = std::move(tap), stop = stop_, gate = gate_,
                                                  notices = notices_, mg = mic_gain_, sg = sys_gain_,
                                                  clock = clock_, panicked = worker_panicked_]() mutable {
        try {
          mix_thread_body(slot, std::move(tap), stop, gate, notices, mg, sg, clock);
        } catch (...) {
          // An exception leaving a thread's function would terminate the process; the flag carries
          // the news to stop(), which reads it after the join.
          panicked->store(true);
        }
      });
    } catch (const std::system_error& e) {
      CaptureError error = CaptureError::during(
          CaptureError::backend(std::string("spawn mix thread: ") + e.what()), CaptureOperation::Start);
      notices_->fail_start(error);
      for (auto [child, started, lane] : {std::tuple{mic_.get(), &mic_started_, 0},
                                          std::tuple{sys_.get(), &sys_started_, 1}}) {
        if (!*started) continue;
        *started = false;
        if (auto f = stop_child(*child, static_cast<std::uint8_t>(lane))) {
          notices_->report_worker_failure(*f);
        }
      }
      std::optional<std::pair<MixChild, MixChild>> lanes;
      {
        std::lock_guard g(slot->lock);
        lanes = std::exchange(slot->lanes, std::nullopt);
      }
      if (lanes) {
        if (auto d = drain_lane_losses(lanes->first); !d) notices_->report_worker_failure(d.error());
        if (auto d = drain_lane_losses(lanes->second); !d) notices_->report_worker_failure(d.error());
      }
      return fail(error);
    }
    return {};
  }

  void shutdown() override { (void)stop(); }

  // Stops the children, takes in their last events, then tells the worker to stop and joins it.
  // The outcome is cached, so repeated calls return the same result until start() clears it. A
  // call before the first start also works, since the stop flag, wake channel and notices have
  // defaults.
  tl::expected<void, CaptureError> stop() override {
    if (last_outcome_) return outcome_result(*last_outcome_);
    for (auto [child, started, lane] : {std::tuple{mic_.get(), &mic_started_, 0},
                                        std::tuple{sys_.get(), &sys_started_, 1}}) {
      if (!*started) continue;
      *started = false;
      if (auto e = stop_child(*child, static_cast<std::uint8_t>(lane))) {
        notices_->report_worker_failure(*e);
      }
    }
    drain_child_events(0);
    drain_child_events(1);
    stop_->store(true);
    // The flag is stored before the ring, so a worker woken by it finds the flag set.
    ring(*wake_);
    if (worker_.joinable()) {
      worker_.join();
      if (worker_panicked_ && worker_panicked_->load()) {
        notices_->report_failure(
            CaptureError::during(CaptureError::backend("mix worker panicked"), CaptureOperation::Join));
      }
    }
    last_outcome_ = notices_->take_owner_outcome();
    return outcome_result(*last_outcome_);
  }

  // A pending failure comes before everything else. Otherwise every second call looks at the
  // shared mailbox first, and the lane polled first alternates, beginning with the system lane, so
  // a busy source can't keep the others waiting. A child event that translates to nothing lets the
  // call go on to the next source.
  std::optional<CaptureNotice> poll_event() override {
    if (auto f = notices_->take_pending_failure()) return f;
    if (!std::exchange(mailbox_toggle_, !mailbox_toggle_)) {
      if (auto e = notices_->next_mix_event()) return e;
    }
    const bool toggle = std::exchange(lane_toggle_, !lane_toggle_);
    const std::uint8_t first = toggle ? 0 : 1, second = toggle ? 1 : 0;
    if (auto ev = poll_child(first)) {
      if (auto t = translate_child_event(std::move(*ev), first)) return t;
    }
    auto ev = poll_child(second);
    if (!ev) return notices_->next_mix_event();
    if (auto t = translate_child_event(std::move(*ev), second)) return t;
    return notices_->next_mix_event();
  }

 private:
  CaptureBackend& child(std::uint8_t lane) { return lane == 0 ? *mic_ : *sys_; }

  std::optional<CaptureNotice> poll_child(std::uint8_t lane) {
    try {
      return child(lane).poll_event();
    } catch (...) {
      return std::nullopt;
    }
  }

  // The failure goes through the shared notices rather than straight back to the caller, so that
  // they know of it too.
  std::optional<CaptureNotice> terminal(const CaptureError& e, std::uint8_t lane) {
    notices_->report_failure(CaptureError::during(e, CaptureOperation::Normalize, lane_of(lane)));
    return notices_->take_pending_failure();
  }

  // Turns a child's event into one for the session, or nullopt when it is used up here. Fatal
  // kinds become a failure tagged with the lane; a child's worker failure goes to the shared
  // notices instead of being handed out.
  std::optional<CaptureNotice> translate_child_event(CaptureNotice ev, std::uint8_t lane) {
    switch (ev.kind) {
      case NoticeKind::PermissionDenied:
        return terminal(CaptureError::permission_denied(ev.target == 0 ? PermissionTarget::Microphone
                                                                       : PermissionTarget::SystemAudio,
                                                        ev.text),
                        lane);
      case NoticeKind::LegacyError:
        return terminal(CaptureError::backend("legacy mix child failure"), lane);
      case NoticeKind::Failed:
        return terminal(ev.error ? *ev.error : CaptureError::backend("mix child failed"), lane);
      case NoticeKind::BackendError:
        if (ev.error && (ev.error->kind() == CaptureErrorKind::PermissionDenied ||
                         ev.error->kind() == CaptureErrorKind::NativeFormatChanged)) {
          return terminal(*ev.error, lane);
        }
        return ev;
      case NoticeKind::WorkerFailed:
        if (ev.error) {
          notices_->report_worker_failure(
              CaptureError::during(*ev.error, CaptureOperation::Stop, lane_of(lane)));
        }
        return std::nullopt;
      case NoticeKind::LossReport:
        // A capture loss that names no lane gets this child's lane here; one with a lane or
        // another scope passes unchanged.
        if (ev.loss && ev.loss->scope == kScopeCapture && ev.loss->lane == kNoLane) {
          auto attached = ev.loss->acquire_lane(static_cast<CaptureLane>(lane));
          if (!attached) return terminal(attached.error(), lane);
          return CaptureNotice::loss_report(*attached);
        }
        return ev;
      case NoticeKind::MixLaneNotice:
        // Passed on at most once per start, from the microphone alone, and not after the mix has
        // failed.
        if (lane == 0 && !event14_forwarded_ && !notices_->failed()) {
          event14_forwarded_ = true;
          return ev;
        }
        return std::nullopt;
      default:
        return ev;
    }
  }

  // Runs after the children's stop and before stop() takes the outcome, so that failures among the
  // last events are recorded in time.
  void drain_child_events(std::uint8_t lane) {
    for (int handled = 0;; ++handled) {
      // The check comes before the poll: 512 events are handled, and in place of a 513th poll the
      // drain gives up with a failure, so a child that keeps producing events can't hang stop().
      if (handled == 512) {
        notices_->report_failure(CaptureError::during(
            CaptureError::backend("mix child final event mailbox could not be reconciled"),
            CaptureOperation::Stop, lane_of(lane)));
        return;
      }
      std::optional<CaptureNotice> ev;
      try {
        ev = child(lane).poll_event();
      } catch (...) {
        notices_->report_failure(CaptureError::during(
            CaptureError::backend("mix child panicked during final event drain"),
            CaptureOperation::Stop, lane_of(lane)));
        return;
      }
      if (!ev) return;
      if (auto t = translate_child_event(std::move(*ev), lane)) notices_->post_lane_event(std::move(*t));
    }
  }

  std::optional<OwnerOutcome> last_outcome_;
  std::unique_ptr<CaptureBackend> mic_;
  std::unique_ptr<CaptureBackend> sys_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WakeChannel> wake_ = make_wake_channel();
  std::shared_ptr<WakeGate> gate_;
  std::shared_ptr<MixNotices> notices_ = std::make_shared<MixNotices>();
  base::NamedThread worker_;
  std::shared_ptr<std::atomic<bool>> worker_panicked_;
  float mic_gain_;
  float sys_gain_;
  std::shared_ptr<Clock> clock_;
  bool mic_started_ = false;
  bool sys_started_ = false;
  bool lane_toggle_ = false;
  bool mailbox_toggle_ = false;
  bool event14_forwarded_ = false;
};

}  // namespace

// Takes ownership of both children; neither is started until start() is called.
std::unique_ptr<CaptureBackend> make_mix_backend(std::unique_ptr<CaptureBackend> microphone,
                                                 std::unique_ptr<CaptureBackend> system,
                                                 float mic_gain, float system_gain,
                                                 std::shared_ptr<Clock> clock) {
  return std::make_unique<MixBackend>(std::move(microphone), std::move(system), mic_gain,
                                      system_gain, std::move(clock));
}

}  // namespace marlune::engine
