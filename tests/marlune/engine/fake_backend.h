#pragma once
// A scripted backend: the test thread plays the owner and writes into the
// tap the session handed over; starts, stops and events are scripted.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "capture_session_rig.h"
#include "marlune/engine/engine.h"

namespace marlune::testing {

struct FakeState {
  std::mutex m;
  NativeFormat format{48000, 2};
  // Holds a value from a successful start until a successful stop, which makes it the sign that a
  // stream runs.
  std::optional<NativeTap> tap;
  // Counts failed attempts too, whereas stops counts only calls that ended a running stream.
  int starts = 0;
  int stops = 0;
  std::deque<CaptureError> start_failures;  // one per start attempt, then success
  std::deque<CaptureNotice> events;
  // Stays in force until the test clears it, and while set, stop leaves the tap in place.
  std::optional<CaptureError> stop_error;

  // Writes as the owner would; false when no stream runs.
  bool write(std::span<const float> samples) {
    std::lock_guard g(m);
    if (!tap) return false;
    tap->write(samples);
    return true;
  }
  void post(CaptureNotice n) {
    std::lock_guard g(m);
    events.push_back(std::move(n));
  }
  int start_count() {
    std::lock_guard g(m);
    return starts;
  }
  int stop_count() {
    std::lock_guard g(m);
    return stops;
  }
  std::shared_ptr<TapLossState> loss() {
    std::lock_guard g(m);
    return tap ? tap->loss : nullptr;
  }
};

class FakeBackend final : public CaptureBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  // Stopping here drops the tap, so later writes return false. The mutex is not recursive: a
  // thread that holds it must not destroy or stop the backend.
  ~FakeBackend() override { shutdown(); }
  NativeFormat native_format() override {
    std::lock_guard g(s_->m);
    return s_->format;
  }
  tl::expected<void, CaptureError> start(NativeTap sink) override {
    std::lock_guard g(s_->m);
    ++s_->starts;
    if (!s_->start_failures.empty()) {
      auto e = s_->start_failures.front();
      s_->start_failures.pop_front();
      return tl::unexpected(e);
    }
    s_->tap.emplace(std::move(sink));
    return {};
  }
  void shutdown() override { (void)stop(); }
  tl::expected<void, CaptureError> stop() override {
    std::lock_guard g(s_->m);
    if (s_->stop_error) return tl::unexpected(*s_->stop_error);
    if (!s_->tap) return {};
    ++s_->stops;
    s_->tap.reset();
    return {};
  }
  std::optional<CaptureNotice> poll_event() override {
    std::lock_guard g(s_->m);
    if (s_->events.empty()) return std::nullopt;
    auto n = std::move(s_->events.front());
    s_->events.pop_front();
    return n;
  }

 private:
  std::shared_ptr<FakeState> s_;
};

// Ignores devices, pids and options. Backends made for the same kind of source share one state, so
// counters run on across reopens.
class FakeFactory final : public BackendFactory {
 public:
  std::shared_ptr<FakeState> mic = std::make_shared<FakeState>();
  std::shared_ptr<FakeState> system = std::make_shared<FakeState>();
  std::shared_ptr<FakeState> process = std::make_shared<FakeState>();
  BackendResult microphone(const std::optional<std::string>&) override {
    return std::make_unique<FakeBackend>(mic);
  }
  BackendResult system_audio(const std::optional<std::string>&, bool,
                             const std::vector<std::uint32_t>&) override {
    return std::make_unique<FakeBackend>(system);
  }
  BackendResult process_loopback(std::uint32_t, bool) override {
    return std::make_unique<FakeBackend>(process);
  }
};

}  // namespace marlune::testing
