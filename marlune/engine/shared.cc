/*
 * Works on the state that a session's threads share: it starts and stops the backend, swaps in
 * each new native ring, records failures and accounts for lost frames. A successful start settles
 * the losses of the previous ring before the new reader, loss state and format replace it. The
 * first terminal error is kept, while other failures gather in a list without duplicates. Where
 * locks nest, backend_lock is taken before delivery_lock, and native_tap_lock before the locks of
 * the single fields.
 */
#include "internal/shared.h"

#include <algorithm>

namespace marlune::engine {

void post_notice(SessionShared& s, CaptureNotice n) {
  s.notices->push(std::move(n));
  ring(*s.consumer_wake);
}

void record_terminal_failure(SessionShared& s, const CaptureError& error) {
  {
    std::lock_guard g(s.terminal_lock);
    if (s.terminal_error) return;
    s.terminal_error = error;
    // Set after the error is stored, so whoever sees the flag and then takes terminal_lock finds
    // an error there.
    s.terminal_recorded.store(true);
  }
  {
    // install_generation reads ended and sets reopened under this same lock. Without it, reopened
    // could be raised again just after set_ended had cleared it.
    std::lock_guard g(s.native_tap_lock);
    set_ended(s);
  }
  // The permission notice is decided on the root of the error: engine errors
  // reach here wrapped in their context, and the caller must still learn that
  // access was refused.
  if (auto* denied = error.root().as<CaptureError::PermissionDenied>()) {
    post_notice(s, CaptureNotice::permission_denied(denied->target, denied->detail));
  } else {
    post_notice(s, CaptureNotice::failed(error));
  }
}

void set_ended(SessionShared& s) {
  // The flags change before the rings, so a thread that wakes sees the end.
  s.ended.store(true);
  s.reopened.store(false);
  ring(*s.intake_wake);
  ring(*s.watchdog_wake);
  ring(*s.consumer_wake);
}

void post_worker_failure(SessionShared& s, const CaptureError& error) {
  {
    std::lock_guard g(s.failures_lock);
    // An equal failure already in the list is dropped together with its notice.
    if (std::find(s.worker_failures.begin(), s.worker_failures.end(), error) !=
        s.worker_failures.end()) {
      return;
    }
    s.worker_failures.push_back(error);
  }
  post_notice(s, CaptureNotice::worker_failed(error));
}

namespace {
// A Stop context that also fills one of the other two fields does not count, so
// record_stop_failure wraps such an error once more.
bool is_stop_wrapped(const CaptureError& e) {
  auto* c = e.as<CaptureError::WithContext>();
  return c && c->context == ErrorContext{std::nullopt, std::nullopt, CaptureOperation::Stop};
}
}  // namespace

void record_stop_failure(SessionShared& s, const CaptureError& error) {
  {
    std::lock_guard g(s.terminal_lock);
    // Keeps the error that ended the capture from being reported a second time as a stop failure.
    if (s.terminal_error && *s.terminal_error == error) return;
  }
  post_worker_failure(s, is_stop_wrapped(error) ? error
                                                : CaptureError::during(error, CaptureOperation::Stop));
}

// count is a size of the list taken earlier: with 2 noted and 3 present, only the third is
// returned.
std::optional<CaptureError> collect_failures_since(SessionShared& s, std::size_t count) {
  std::vector<CaptureError> copy;
  {
    std::lock_guard g(s.failures_lock);
    copy = s.worker_failures;
  }
  if (count >= copy.size()) return std::nullopt;
  copy.erase(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(count));
  return combine_failures(copy);
}

// The exchange lets one caller through per start, as start_backend clears the flag. delivery_held
// must be true if the caller already holds delivery_lock; otherwise it would be locked twice.
void stop_backend_once(SessionShared& s, bool delivery_held) {
  if (s.backend_stopped.exchange(true)) return;
  std::optional<CaptureError> failure;
  try {
    auto r = s.backend->stop();
    if (!r) failure = CaptureError::during(r.error(), CaptureOperation::Stop);
  } catch (...) {
    failure = CaptureError::during(CaptureError::backend("backend panicked during stop"),
                                   CaptureOperation::Stop);
  }
  if (delivery_held) {
    drain_mailbox(s);
  } else {
    std::lock_guard g(s.delivery_lock);
    drain_mailbox(s);
  }
  if (!failure) return;
  // Unwrap our own stop wrapper, then report each member failure on its own.
  CaptureError e = std::move(*failure);
  if (is_stop_wrapped(e)) {
    // Copied out first, because inner lives inside e, which the next line overwrites.
    CaptureError inner = e.as<CaptureError::WithContext>()->inner;
    e = std::move(inner);
  }
  // Each member gets its own Stop wrapper again, so a wrapped A and B end up as two separate
  // failures.
  for (const auto& member : flatten_failures(e)) record_stop_failure(s, member);
}

namespace {

// With the native-tap lock held: the new generation becomes current in one step.
void install_generation(SessionShared& s, TapConsumer reader, std::shared_ptr<TapLossState> loss,
                        NativeFormat format, StartMode mode) {
  // Both calls read the old loss state, reader and format, so they must run before these are
  // replaced below.
  flush_pending_gap(s);
  post_loss_records(s, collect_loss_records(s, s.native_format()));
  {
    std::lock_guard g(s.native_format_lock);
    s.native_rate = format.rate;
    s.native_channels = format.channels;
  }
  {
    std::lock_guard g(s.loss_state_lock);
    s.tap_loss_state = std::move(loss);
  }
  {
    std::lock_guard g(s.overrun_lock);
    // The new ring counts its overflows from zero; a leftover 500 here would hide its first 500.
    s.tap_overruns_reported = 0;
  }
  s.native_tap = std::move(reader);
  s.generation.fetch_add(1);
  s.reopened.store(mode == StartMode::Reopen && !s.ended.load());
  s.restarted.store(false);
  ring(*s.intake_wake);
}

}  // namespace

tl::expected<void, CaptureError> start_backend(SessionShared& s, StartMode mode) {
  std::lock_guard backend_guard(s.backend_lock);
  // A first start skips this test, since the session's start() has just cleared both flags.
  if (mode == StartMode::Reopen && (s.stopping.load() || s.ended.load())) {
    return tl::unexpected(CaptureError::invalid_state("capture is stopping"));
  }
  const NativeFormat format = s.backend->native_format();
  if (auto n = Normalizer::create(format.rate, format.channels, kCanonicalRate, kCanonicalChannels);
      !n) {
    return tl::unexpected(n.error());
  }
  // Cleared before the backend's start(), so that stop_backend_once below still does its work when
  // that start fails.
  s.backend_stopped.store(false);
  auto [tap, reader] = make_native_tap(format.rate, format.channels, s.intake_wake);
  // Kept because tap is moved into the backend, while both outcomes below still need its loss
  // state.
  auto loss = tap.loss;
  {
    std::lock_guard g(s.terminal_lock);
    if (s.terminal_error) return tl::unexpected(*s.terminal_error);
  }
  tl::expected<void, CaptureError> started;
  try {
    started = s.backend->start(std::move(tap));
  } catch (...) {
    started = tl::unexpected(CaptureError::backend("backend panicked during start()"));
  }
  if (started) {
    {
      std::lock_guard g(s.native_tap_lock);
      install_generation(s, std::move(reader), std::move(loss), format, mode);
    }
    s.progress_ns.store(s.now());
    return {};
  }
  const auto kind = started.error().kind();
  // These two kinds end the session for good; other errors are only returned, which leaves room
  // for another try. Holding delivery_lock keeps next_chunk from handing out a chunk meanwhile.
  if (kind == CaptureErrorKind::PermissionDenied || kind == CaptureErrorKind::NativeFormatChanged) {
    std::lock_guard g(s.delivery_lock);
    record_terminal_failure(s, started.error());
  }
  stop_backend_once(s, false);
  // This reader was never installed, so collect_loss_records cannot see it and its losses are
  // reported from the local objects.
  drain_sink_losses(s, reader, *loss, format);
  return started;
}

void flush_pending_gap(SessionShared& s) {
  std::optional<PendingReport> gap;
  {
    std::lock_guard g(s.loss_state_lock);
    if (s.tap_loss_state) gap = s.tap_loss_state->take_pending_report();
  }
  if (!gap) return;
  if (auto r = account_gap(s, gap->frames, gap->rate); !r) post_worker_failure(s, r.error());
  if (gap->rate != 0) {
    std::int64_t unset = kUnsetFirstFrame;
    // The first frame is dated back by the gap: 4800 frames at 48000 Hz put it 100 ms before now.
    // A time already set is kept.
    s.first_frame_ns.compare_exchange_strong(
        unset, saturating_sub(s.capture_now(), frames_to_ns(gap->frames, gap->rate)));
  }
  post_notice(s, CaptureNotice::loss_frames(gap->frames));
}

// Moves the timeline on by frames and returns its old position in canonical frames. If
// kCanonicalRate were twice rate, position 100 plus 50 frames would store 150 and return 200.
tl::expected<std::uint64_t, CaptureError> advance_timeline(std::atomic<std::uint64_t>& timeline,
                                                           std::uint64_t frames,
                                                           std::uint32_t rate) {
  if (rate == 0) {
    return tl::unexpected(CaptureError::invalid_argument("frame index sample rate must be nonzero"));
  }
  auto exhausted = [] {
    return tl::unexpected(CaptureError::invalid_state("canonical frame timeline exhausted"));
  };
  auto fits = [rate](std::uint64_t v) {
    return static_cast<unsigned __int128>(v) * kCanonicalRate / rate <=
           std::numeric_limits<std::uint64_t>::max();
  };
  std::uint64_t pos = timeline.load();
  for (;;) {
    std::uint64_t next;
    // The new position is tested, not the old one, so any stored value can later be converted
    // without overflow. On failure the timeline is unchanged.
    if (__builtin_add_overflow(pos, frames, &next) || !fits(next)) return exhausted();
    // A failed exchange reloads pos and the sum is redone; a successful one leaves the old
    // position in pos for the return below.
    if (timeline.compare_exchange_weak(pos, next)) break;
  }
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(pos) * kCanonicalRate / rate);
}

tl::expected<void, CaptureError> account_gap(SessionShared& s, std::uint64_t frames,
                                             std::uint32_t native_rate) {
  if (native_rate == 0) {
    return tl::unexpected(CaptureError::invalid_state(
        "startup gap has no native sample rate; recreate the capture stream"));
  }
  auto scaled = [&](std::uint32_t rate) -> tl::expected<std::uint64_t, CaptureError> {
    // Rounds down: 100 frames at 44100 Hz become 108 at 48000 Hz. The 128-bit product cannot
    // overflow.
    const unsigned __int128 q = static_cast<unsigned __int128>(frames) * rate / native_rate;
    if (q > std::numeric_limits<std::uint64_t>::max()) {
      return tl::unexpected(
          CaptureError::invalid_state("startup frame timeline exhausted; reopen the stream"));
    }
    return static_cast<std::uint64_t>(q);
  };
  auto out = scaled(s.output_rate);
  if (!out) return tl::unexpected(out.error());
  if (auto r = advance_timeline(s.output_frames, *out, s.output_rate); !r) {
    return tl::unexpected(r.error());
  }
  const std::uint32_t tap_rate = s.tap_output ? s.tap_output->sample_rate : kCanonicalRate;
  auto tap = scaled(tap_rate);
  if (!tap) return tl::unexpected(tap.error());
  if (auto r = advance_timeline(s.tap_frames, *tap, tap_rate); !r) return tl::unexpected(r.error());
  return {};
}

// Call with native_tap_lock held, because native_tap is read here without a lock of its own.
tl::expected<std::vector<LossRecord>, CaptureError> collect_loss_records(SessionShared& s,
                                                                         NativeFormat format) {
  std::vector<LossRecord> records;
  {
    std::lock_guard g(s.loss_state_lock);
    if (s.tap_loss_state) {
      auto drained = s.tap_loss_state->drain_discards();
      if (!drained) return tl::unexpected(drained.error());
      records = std::move(*drained);
    }
  }
  const std::uint64_t total = s.native_tap ? s.native_tap->overflow_count() : 0;
  std::lock_guard g(s.overrun_lock);
  // overflow_count is a running total, so only its growth is reported: 700 with 500 already
  // reported gives 200.
  if (total > s.tap_overruns_reported) {
    auto r = loss_record(kNoLane, total - s.tap_overruns_reported, format.rate, format.channels);
    if (!r) return tl::unexpected(r.error());
    records.push_back(*r);
    s.tap_overruns_reported = total;
  }
  return records;
}

void post_loss_records(SessionShared& s,
                       const tl::expected<std::vector<LossRecord>, CaptureError>& records) {
  if (!records) {
    post_worker_failure(s, records.error());
    return;
  }
  for (const auto& r : *records) post_notice(s, CaptureNotice::loss_report(r));
}

void drain_sink_losses(SessionShared& s, TapConsumer& ring, TapLossState& loss,
                       NativeFormat format) {
  auto drained = loss.drain_discards();
  if (!drained) {
    post_worker_failure(s, drained.error());
  } else {
    for (const auto& r : *drained) post_notice(s, CaptureNotice::loss_report(r));
  }
  // The ring is new to this start, so its whole count is unreported and tap_overruns_reported is
  // not touched.
  if (const std::uint64_t overflow = ring.overflow_count(); overflow != 0) {
    auto r = loss_record(kNoLane, overflow, format.rate, format.channels);
    if (r) {
      post_notice(s, CaptureNotice::loss_report(*r));
    } else {
      post_worker_failure(s, r.error());
    }
  }
}

void sleep_until(SessionShared& s, std::uint64_t deadline_ns) {
  for (;;) {
    const std::uint64_t now = s.clock->now_ns();
    if (now >= deadline_ns || s.ended.load()) return;
    // A ring can end the wait early, so the loop checks the time and ended again. The difference
    // cannot wrap, as now is below the deadline here.
    s.clock->wait_ns(*s.watchdog_wake, deadline_ns - now);
  }
}

}  // namespace marlune::engine
