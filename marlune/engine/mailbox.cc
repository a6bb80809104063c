// Backend events: how the events a backend's owner hands out become notices,
// terminal failures or forwarded notices.
#include "marlune/engine/internal/shared.h"

namespace marlune::engine {
namespace {

constexpr int kEventsPerPoll = 64;
constexpr int kPollsPerDrain = 64;

// Decides which events end the session. A BackendError is terminal just for a denied permission or
// a changed native format; with another error, or none attached, nullopt leaves it to be forwarded
// as an ordinary notice.
std::optional<CaptureError> terminal_error_of(const CaptureNotice& ev) {
  switch (ev.kind) {
    case NoticeKind::PermissionDenied:
      return CaptureError::permission_denied(
          ev.target == 0 ? PermissionTarget::Microphone : PermissionTarget::SystemAudio, ev.text);
    case NoticeKind::LegacyError:
      return CaptureError::backend("backend reported a failure through a legacy error event");
    case NoticeKind::Failed:
      return ev.error ? *ev.error : CaptureError::backend("backend failed");
    case NoticeKind::BackendError:
      if (ev.error && (ev.error->kind() == CaptureErrorKind::PermissionDenied ||
                       ev.error->kind() == CaptureErrorKind::NativeFormatChanged)) {
        return *ev.error;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Handles up to 64 events, then returns More so that one call can't run on without end.
// `s.backend` must not be null, and `delivery_held` must be truthful, since the delivery mutex
// isn't recursive.
PollResult poll_backend_events(SessionShared& s, bool delivery_held) {
  for (int handled = 0; handled < kEventsPerPoll;) {
    std::optional<CaptureNotice> ev;
    try {
      ev = s.backend->poll_event();
    } catch (...) {
      post_notice(s, CaptureNotice::backend_error(
                         CaptureError::backend("backend panicked during poll_event")));
      return PollResult::More;
    }
    if (!ev) return PollResult::Empty;
    if (auto terminal = terminal_error_of(*ev)) {
      if (delivery_held) {
        record_terminal_failure(s, *terminal);
      } else {
        // This guard ends before stop_backend_once, which is told that the lock is not held.
        std::lock_guard g(s.delivery_lock);
        record_terminal_failure(s, *terminal);
      }
      stop_backend_once(s, delivery_held);
      return PollResult::Terminal;
    }
    switch (ev->kind) {
      case NoticeKind::WorkerFailed:
        if (ev->error) record_stop_failure(s, *ev->error);
        break;
      case NoticeKind::LossReport:
        if (ev->loss && ev->loss->scope != kScopeOutputRing) s.restarted.store(true);
        post_notice(s, std::move(*ev));
        break;
      default:
        post_notice(s, std::move(*ev));
        break;
    }
    ++handled;
  }
  return PollResult::More;
}

// Runs up to 64 passes of at most 64 events, 4096 in all. Terminal doesn't end the loop, so events
// queued behind a fatal one are still read; running out of passes is itself recorded as a terminal
// failure.
void drain_mailbox(SessionShared& s) {
  for (int i = 0; i < kPollsPerDrain; ++i) {
    if (poll_backend_events(s, true) == PollResult::Empty) return;
  }
  record_terminal_failure(s, CaptureError::backend(
                                 "backend event mailbox could not be reconciled; capture "
                                 "terminated before delivering buffered audio"));
  stop_backend_once(s, true);
}

void finish_capture(SessionShared& s, bool final) {
  std::lock_guard g(s.delivery_lock);
  drain_mailbox(s);
  stop_backend_once(s, true);
  if (final) {
    // `ended` is set last, after the events are read and the backend is stopped, under the lock
    // that set_ended requires.
    std::lock_guard t(s.native_tap_lock);
    set_ended(s);
  }
}

}  // namespace marlune::engine
