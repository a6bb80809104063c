#pragma once
// A capture session under test: opens and starts it, collects its chunks and
// notices, and moves the test's time source until a condition holds. The
// capture engine's tests build their rigs on it (scripted backends, the Mix
// lanes, the simulated sound system).
//
//   struct Rig : marlune::testing::SessionRig {
//     void start() { SessionRig::start(config, factory, EngineOptions{clock}); }
//   };
//   rig.start();
//   ASSERT_TRUE(rig.advance_until([&] { clock->advance_ns(kStep); }, [&] { return rig.got.size() >= 2; }));

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "marlune/engine/engine.h"

namespace marlune::testing {

// Waits (real time, bounded) for a condition the engine threads bring about.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct SessionRig {
  std::optional<CaptureSession> session;
  std::vector<AudioChunk> got;
  std::vector<CaptureNotice> seen;

  tl::expected<void, CaptureError> open(const CaptureConfig& config, BackendFactory& factory, EngineOptions options) {
    auto s = CaptureSession::open(config, factory, std::move(options));
    if (!s) return tl::unexpected(s.error());
    session.emplace(std::move(*s));
    return {};
  }
  void start(const CaptureConfig& config, BackendFactory& factory, EngineOptions options) {
    auto opened = open(config, factory, std::move(options));
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto r = session->start();
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void poll() {
    while (auto n = session->next_notice()) seen.push_back(std::move(*n));
    while (auto c = session->next_chunk()) got.push_back(std::move(*c));
  }
  std::size_t count(NoticeKind kind) const {
    std::size_t n = 0;
    for (const auto& x : seen) n += x.kind == kind;
    return n;
  }
  bool wait_chunks(std::size_t n) {
    return eventually([&] {
      poll();
      return got.size() >= n;
    });
  }
  bool wait_notice(NoticeKind kind, std::size_t n = 1) {
    return eventually([&] {
      poll();
      return count(kind) >= n;
    });
  }
  // Takes one `step` of the test's time source at a time, each followed by a
  // short real wait for `pred`, until it holds (at most `max_steps` steps).
  template <typename Step, typename Pred>
  bool advance_until(Step step, Pred pred, int max_steps, std::chrono::milliseconds settle) {
    for (int i = 0; i < max_steps; ++i) {
      poll();
      if (pred()) return true;
      step();
      eventually([&] { poll(); return pred(); }, settle);
    }
    poll();
    return pred();
  }
};

}  // namespace marlune::testing
