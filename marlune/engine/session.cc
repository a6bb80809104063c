// The capture session: open's checks and construction, start, the caller's
// polling operations, stop and close.
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/thread.h"
#include "engine.h"
#include "internal/mix.h"
#include "internal/shared.h"
#include "internal/threads.h"

namespace marlune {

using engine::SessionShared;

std::string format_gain(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[128];
  // Gives the shortest digits that read back as the same float, without an exponent, so 0.5 prints
  // as "0.5". The longest finite float in this form needs well under 128 characters, so the
  // conversion cannot run out of room.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

bool valid_gain(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Tested first because signbit below would reject it. So -0.0 passes, while -0.5 fails on its
  // sign and NaN and the infinities fail isfinite.
  if (bits == 0x80000000u) return true;  // negative zero
  return std::isfinite(value) && !std::signbit(value);
}

namespace {

// An engine thread whose body ended by an exception reports it at join.
struct EngineThread {
  base::NamedThread thread;
  // Held by both this struct and the thread body, so the flag stays valid when the struct is
  // moved.
  std::shared_ptr<std::atomic<bool>> panicked = std::make_shared<std::atomic<bool>>(false);
};

// What the body throws stays inside the thread and becomes the panicked flag, which stop() turns
// into a worker failure after the join. Failing to create the thread is different: the
// system_error comes back at once as an error in the Start operation, with what as its prefix.
template <typename Body>
tl::expected<EngineThread, CaptureError> spawn(const char* name, const char* what, Body body) {
  EngineThread t;
  try {
    t.thread = base::NamedThread(name, [body = std::move(body), panicked = t.panicked]() mutable {
      try {
        body();
      } catch (...) {
        panicked->store(true);
      }
    });
  } catch (const std::system_error& e) {
    return tl::unexpected(CaptureError::during(
        CaptureError::backend(std::string(what) + ": " + e.what()), CaptureOperation::Start));
  }
  return t;
}

tl::expected<void, CaptureError> check_exclude_pids(const CaptureConfig& c) {
  // build_backend passes the list on for these two kinds only, so for the others its content is
  // not checked.
  if (c.source_kind != SourceKind::SystemAudio && c.source_kind != SourceKind::Mix) return {};
  for (auto pid : c.exclude_pids) {
    if (pid == 0) {
      return tl::unexpected(
          CaptureError::invalid_argument("exclude_pids: pid 0 is not a valid process id"));
    }
  }
  return {};
}

tl::expected<void, CaptureError> check_gain(const char* field, float value) {
  if (valid_gain(value)) return {};
  return tl::unexpected(CaptureError::invalid_argument(std::string(field) +
                                                       " must be finite and >= 0.0, got " +
                                                       format_gain(value)));
}

BackendResult build_backend(const CaptureConfig& c, BackendFactory& factory,
                            const std::shared_ptr<Clock>& clock) {
  switch (c.source_kind) {
    case SourceKind::Microphone:
      return factory.microphone(c.device);
    case SourceKind::SystemAudio:
      return factory.system_audio(c.device, c.exclude_self, c.exclude_pids);
    case SourceKind::ProcessLoopback:
      if (!c.target_pid) {
        return tl::unexpected(CaptureError::invalid_argument("ProcessLoopback requires target_pid"));
      }
      return factory.process_loopback(*c.target_pid, c.include_tree);
    case SourceKind::Mix: {
      // Both gains are checked before the factory is asked for anything, so a bad gain never
      // causes a backend to be built.
      if (auto r = check_gain("mix_mic_gain", c.mix_mic_gain); !r) return tl::unexpected(r.error());
      if (auto r = check_gain("mix_system_gain", c.mix_system_gain); !r) {
        return tl::unexpected(r.error());
      }
      auto mic = factory.microphone(c.mix_mic_device);
      if (!mic) return mic;
      auto sys = factory.system_audio(c.mix_system_device, c.exclude_self, c.exclude_pids);
      // The microphone backend built above is destroyed on this return, as mic still owns it.
      if (!sys) return sys;
      return engine::make_mix_backend(std::move(*mic), std::move(*sys), c.mix_mic_gain,
                                      c.mix_system_gain, clock);
    }
  }
  return tl::unexpected(CaptureError(CaptureError::Unsupported{}));
}

// The outcome of a finished stop. While it is kept, stop() answers from it without doing the work
// again; start() takes it out and reads its presence as a sign of an earlier attempt.
struct StopRecord {
  std::vector<CaptureError> failures;
  std::optional<CaptureError> terminal;
};

// The terminal error leads, or the oldest worker failure if there is none. Terminal T with
// failures [A, B] gives combine(T, A, [B]), a lone [A] comes back uncombined, and with neither the
// stop succeeded.
tl::expected<void, CaptureError> stop_result(const StopRecord& r) {
  std::optional<CaptureError> primary = r.terminal;
  std::vector<CaptureError> others = r.failures;
  if (!primary && !others.empty()) {
    primary = others.front();
    others.erase(others.begin());
  }
  if (!primary) return {};
  if (others.empty()) return tl::unexpected(*primary);
  CaptureError second = others.front();
  others.erase(others.begin());
  return tl::unexpected(CaptureError::combine(*primary, std::move(second), std::move(others)));
}

}  // namespace

// Holds the reading ends of the rings. The writing ends wait in shared until start() moves them
// into the intake thread.
struct CaptureSession::Impl {
  Impl(CaptureConfig c, std::shared_ptr<SessionShared> s, ChunkRingConsumer r)
      : config(std::move(c)), shared(std::move(s)), consumer(std::move(r)) {}
  CaptureConfig config;
  std::shared_ptr<SessionShared> shared;
  ChunkRingConsumer consumer;
  std::optional<AudioChunk> pending;
  std::optional<ChunkRingConsumer> extra_consumer;
  std::optional<EngineThread> intake;
  std::optional<EngineThread> watchdog;
  bool running = false;
  std::optional<StopRecord> stop_record;

  tl::expected<void, CaptureError> start();
  tl::expected<void, CaptureError> stop();
  std::optional<CaptureError> take_fatal_error();
  tl::expected<void, CaptureError> fail_start(CaptureError error, std::size_t noted_failures);
};

// Builds the session without starting the backend or any thread. The config checks that need no
// device run first, so that a wrong argument is refused before the factory is called; the checks
// on the native format have to wait for the backend.
tl::expected<CaptureSession, CaptureError> CaptureSession::open(CaptureConfig config,
                                                                BackendFactory& factory,
                                                                EngineOptions options) {
  if (auto r = check_chunk_ms(config.chunk_ms); !r) return tl::unexpected(r.error());
  if (auto r = check_output_spec(config.output); !r) return tl::unexpected(r.error());
  if (auto r = check_exclude_pids(config); !r) return tl::unexpected(r.error());
  auto clock = options.clock ? options.clock : system_clock();
  auto backend = build_backend(config, factory, clock);
  if (!backend) return tl::unexpected(backend.error());

  // The pipeline; on failure the backend is destroyed (and so shut down).
  if (auto r = check_chunk_ms(config.chunk_ms); !r) return tl::unexpected(r.error());
  // This and the gain check come after the backend is built, so a factory error is reported ahead
  // of either.
  if (config.ring_capacity_chunks == 0) {
    return tl::unexpected(CaptureError::invalid_argument("ring_capacity_chunks must be > 0"));
  }
  if (auto r = check_gain("gain", config.gain); !r) return tl::unexpected(r.error());
  if (auto r = check_output_spec(config.output); !r) return tl::unexpected(r.error());
  if (auto r = check_exclude_pids(config); !r) return tl::unexpected(r.error());
  if (config.tap_output) {
    if (auto r = check_output_spec(*config.tap_output); !r) return tl::unexpected(r.error());
  }
  const NativeFormat native = (*backend)->native_format();
  if (native.rate == 0 || native.channels == 0) {
    return tl::unexpected(CaptureError::invalid_argument(
        "backend native_format must have non-zero rate and channels"));
  }
  // A trial only: the Normalizer is thrown away, but a format pair it cannot convert fails here
  // and not after the threads are running.
  if (auto n = Normalizer::create(native.rate, native.channels, config.output.sample_rate,
                                  config.output.channels);
      !n) {
    return tl::unexpected(n.error());
  }
  auto [producer, consumer] = chunk_ring(config.ring_capacity_chunks);

  auto shared = std::make_shared<SessionShared>();
  shared->clock = clock;
  shared->output_rate = config.output.sample_rate;
  shared->output_channels = config.output.channels;
  shared->backend = std::move(*backend);
  shared->chunk_producer.emplace(std::move(producer));
  shared->notices = std::make_shared<engine::NoticeQueue>();
  shared->gain.store(config.gain);
  shared->native_rate = native.rate;
  shared->native_channels = native.channels;
  shared->tap_output = config.tap_output;
  shared->is_microphone = config.source_kind == SourceKind::Microphone;

  auto impl = std::unique_ptr<Impl>(new Impl(config, shared, std::move(consumer)));
  if (config.tap_output) {
    // The tap has a ring of its own, so tap chunks nobody reads take no room from the main output.
    auto [extra_producer, extra_consumer] = chunk_ring(config.ring_capacity_chunks);
    shared->tap_producer.emplace(std::move(extra_producer));
    impl->extra_consumer.emplace(std::move(extra_consumer));
  }
  return CaptureSession(std::move(impl));
}

CaptureSession::CaptureSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CaptureSession::CaptureSession(CaptureSession&&) noexcept = default;
CaptureSession& CaptureSession::operator=(CaptureSession&& other) noexcept {
  if (this != &other) {
    // The session being replaced is stopped and its threads joined before its Impl goes away.
    // Without the self check, assigning a session to itself would stop it.
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
CaptureSession::~CaptureSession() { close(); }

tl::expected<void, CaptureError> CaptureSession::start() { return impl_->start(); }

// Undoes a start that got part of the way. stop() joins whatever was spawned and files a stop
// record, which marks the next start as a retry. noted is the number of worker failures before
// this start, so only those added since are combined with error.
tl::expected<void, CaptureError> CaptureSession::Impl::fail_start(CaptureError error,
                                                                  std::size_t noted) {
  (void)stop();
  auto collected = engine::collect_failures_since(*shared, noted);
  if (!collected) return tl::unexpected(std::move(error));
  return tl::unexpected(CaptureError::combine(std::move(error), std::move(*collected), {}));
}

tl::expected<void, CaptureError> CaptureSession::Impl::start() {
  auto& s = *shared;
  // A recorded fatal error is returned even if the session is running; without one, starting a
  // running session does nothing.
  if (auto e = take_fatal_error()) return tl::unexpected(std::move(*e));
  if (running) return {};
  std::optional<ChunkRingProducer> producer, extra;
  {
    std::lock_guard g(s.producer_lock);
    producer = std::exchange(s.chunk_producer, std::nullopt);
  }
  // The producer goes to the intake thread below, and this method puts it back only when
  // start_backend fails. Returning here leaves stop_record untouched, so stop() still gives its
  // earlier answer.
  if (!producer) {
    return tl::unexpected(CaptureError::invalid_state("chunk producer already taken"));
  }
  {
    std::lock_guard g(s.tap_producer_lock);
    extra = std::exchange(s.tap_producer, std::nullopt);
  }
  // The old record must be gone before anything below can fail: with it in place, the stop()
  // inside fail_start would return the old result and tear nothing down.
  std::optional<StopRecord> retry = std::exchange(stop_record, std::nullopt);
  std::size_t noted_failures;
  {
    std::lock_guard g(s.failures_lock);
    // Marks where this attempt begins. With 2 failures noted and 3 in the list at the end, only
    // the third belongs to this start.
    noted_failures = s.worker_failures.size();
  }
  const std::size_t noted_notices = s.notices->size();
  // stop() leaves stopping set after a failed attempt, so the flags are cleared before the backend
  // and the threads can read them.
  s.ended.store(false);
  s.stopping.store(false);
  // flush_pending_gap writes the first frame time only while it holds this marker.
  s.first_frame_ns.store(engine::kUnsetFirstFrame);

  if (auto r = engine::start_backend(s, engine::StartMode::First); !r) {
    auto result = fail_start(r.error(), noted_failures);
    {
      // Nothing has been moved out of producer and extra yet, so both go back whole and the next
      // start can take them.
      std::lock_guard g(s.producer_lock);
      s.chunk_producer = std::move(producer);
    }
    {
      std::lock_guard g(s.tap_producer_lock);
      s.tap_producer = std::move(extra);
    }
    return result;
  }
  // Spawned after start_backend, which has by then installed the reader this thread works from.
  auto intake_thread = spawn("marlune-intake", "spawn intake thread",
                             [sh = shared, p = std::move(*producer), x = std::move(extra),
                              out = config.output, tap = config.tap_output]() mutable {
                               engine::intake_loop(sh, std::move(p), std::move(x), out, tap);
                             });
  if (!intake_thread) return fail_start(intake_thread.error(), noted_failures);
  // Stored before the watchdog is spawned, so that fail_start can join this thread if that spawn
  // fails.
  intake = std::move(*intake_thread);
  auto watchdog_thread =
      spawn("marlune-watchdog", "spawn watchdog thread", [sh = shared] { engine::watchdog_loop(sh); });
  if (!watchdog_thread) return fail_start(watchdog_thread.error(), noted_failures);
  watchdog = std::move(*watchdog_thread);
  if (retry) {
    // What the failed attempt before this one left behind is dropped.
    {
      std::lock_guard g(s.failures_lock);
      const auto n = std::min(noted_failures, s.worker_failures.size());
      // Only the noted ones go, from the front; failures added during this start were appended
      // behind them and stay.
      s.worker_failures.erase(s.worker_failures.begin(),
                              s.worker_failures.begin() + static_cast<std::ptrdiff_t>(n));
    }
    s.notices->drop_front(noted_notices);
  }
  running = true;
  return {};
}

// An empty result means either that no chunk is ready or that a terminal error is recorded, after
// which chunks still in the ring are withheld. take_fatal_error tells the two apart.
std::optional<AudioChunk> CaptureSession::next_chunk() {
  auto& s = *impl_->shared;
  std::lock_guard g(s.delivery_lock);
  if (s.terminal_recorded.load()) return std::nullopt;
  if (!impl_->pending) impl_->pending = impl_->consumer.pop();
  return std::exchange(impl_->pending, std::nullopt);
}

std::optional<CaptureNotice> CaptureSession::next_notice() { return impl_->shared->notices->pop(); }

std::shared_ptr<WakeChannel> CaptureSession::wake_channel() const { return impl_->shared->consumer_wake; }

std::optional<AudioChunk> CaptureSession::next_tap_chunk() {
  auto& s = *impl_->shared;
  std::lock_guard g(s.delivery_lock);
  if (s.terminal_recorded.load() || !impl_->extra_consumer) return std::nullopt;
  return impl_->extra_consumer->pop();
}

NativeFormat CaptureSession::native_format() const { return impl_->shared->native_format(); }

std::optional<CaptureError> CaptureSession::take_fatal_error() { return impl_->take_fatal_error(); }

// Returns a copy and leaves the error in place, so later calls report it again. The backend is
// stopped before the caller gets the error. The first test takes no lock, which keeps polling a
// healthy session cheap.
std::optional<CaptureError> CaptureSession::Impl::take_fatal_error() {
  auto& s = *shared;
  if (!s.terminal_recorded.load()) return std::nullopt;
  std::lock_guard g(s.backend_lock);
  engine::stop_backend_once(s, false);
  std::lock_guard t(s.terminal_lock);
  return s.terminal_error;
}

tl::expected<void, CaptureError> CaptureSession::stop() { return impl_->stop(); }

tl::expected<void, CaptureError> CaptureSession::Impl::stop() {
  if (stop_record) return stop_result(*stop_record);
  auto& s = *shared;
  // Raised before backend_lock is taken. start_backend holds that lock throughout, so a reopen has
  // either finished by the time this gets the lock or sees the flag and refuses.
  s.stopping.store(true);
  {
    std::lock_guard g(s.backend_lock);
    engine::finish_capture(s, true);
  }
  // The joins happen with backend_lock released, since a thread waiting for it in start_backend
  // could otherwise never end.
  for (auto* t : {&intake, &watchdog}) {
    if (!*t) continue;
    if ((*t)->thread.joinable()) (*t)->thread.join();
    if ((*t)->panicked->load()) {
      engine::post_worker_failure(
          s, CaptureError::during(CaptureError::backend("capture worker panicked"),
                                  CaptureOperation::Join));
    }
    t->reset();
  }
  // This and the loss collection can both post worker failures, so they come before the failures
  // are copied into the record.
  engine::flush_pending_gap(s);
  {
    std::lock_guard g(s.native_tap_lock);
    engine::post_loss_records(s, engine::collect_loss_records(s, s.native_format()));
  }
  running = false;
  StopRecord record;
  {
    std::lock_guard g(s.terminal_lock);
    record.terminal = s.terminal_error;
  }
  {
    std::lock_guard g(s.failures_lock);
    // Copied and not moved, because start() counts this list to tell old failures from new ones.
    record.failures = s.worker_failures;
  }
  stop_record = record;
  return stop_result(record);
}

void CaptureSession::close() {
  // impl_ is null once the session has been moved from. The result is dropped here, so a caller
  // who wants the failures has to call stop() first.
  if (impl_) (void)impl_->stop();
}

}  // namespace marlune
