// A simulated capture stream: hands out the endpoint's queued packets.
#include <algorithm>
#include <cmath>

#include "platform/audio/internal/sim_state.h"

namespace audio::sim {
namespace {

// Serves a reader the packets that wait in an endpoint's queue, one at a time and oldest first.
// The reader starts the stream, waits until it is ready, then looks at the front packet with
// next_packet_frames or get_packet and pops it with release_packet. The queue and the running
// count belong to the endpoint record in the world's state and are touched under its mutex; the
// stream itself adds a started flag, a wake flag and its frame position. Waiters sleep on the
// state's condition variable, which start, stop and wake notify.
class SimCaptureStream final : public CaptureStream {
 public:
  SimCaptureStream(std::shared_ptr<SimWorld> world, std::string id, Format f, std::uint32_t buffer,
                   std::uint64_t serial)
      : core_(std::move(world), std::move(id), f, buffer, serial) {}

  Format format() const override { return core_.format; }
  std::uint32_t buffer_frames() const override { return core_.buffer; }

  Result<void> start() override {
    auto& s = core_.world->state();
    std::lock_guard lk(s.mu);
    auto& e = s.ep(core_.id);
    // A failure returned here or by the loss check leaves the started flag and the running count
    // as they were.
    if (auto f = s.take_failure(e, SimCall::Start)) return tl::unexpected(*f);
    if (auto f = core_.lost(e)) return tl::unexpected(*f);
    if (!core_.started) {
      core_.started = true;
      // The first stream to run restarts the packet schedule at the present. Otherwise a
      // free-running endpoint stopped at 1 s and restarted at 5 s would owe 200 packets of 20 ms
      // for the pause.
      if (e.running++ == 0) e.next_due_ns = s.now();
    }
    s.cv.notify_all();
    return {};
  }

  Result<void> stop() override {
    auto& s = core_.world->state();
    std::lock_guard lk(s.mu);
    auto& e = s.ep(core_.id);
    // Loss is not checked here, so a stream on a removed endpoint can still give back its running
    // count.
    if (auto f = s.take_failure(e, SimCall::Stop)) return tl::unexpected(*f);
    if (core_.started) {
      core_.started = false;
      e.running--;
    }
    s.cv.notify_all();
    return {};
  }

  Result<WaitResult> wait(std::chrono::milliseconds timeout) override {
    auto& s = core_.world->state();
    std::unique_lock lk(s.mu);
    auto& e = s.ep(core_.id);
    if (auto f = s.take_failure(e, SimCall::Wait)) return tl::unexpected(*f);
    const std::uint64_t deadline = s.now() + static_cast<std::uint64_t>(timeout.count()) * 1'000'000;
    // Two deadlines hold at once: the virtual one passes when the clock is advanced, this one ends
    // the wait when nobody advances it.
    const auto real_deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The flag outlasts the notification, so a wake that comes before wait still ends it.
      // Several wakes before one wait count as one, and a wake goes ahead of waiting packets.
      if (woken_) {
        woken_ = false;
        return WaitResult::Woken;
      }
      // A lost stream counts as ready, so the reader goes on to the packet calls and gets the
      // error there. Packets queued on a stream that is not started do not end the wait.
      if (core_.lost(e) || (core_.started && !e.queue.empty())) return WaitResult::Ready;
      // Checked after the queue, so a packet that arrives with the very advance that reaches the
      // deadline is still reported.
      if (s.now() >= deadline) return WaitResult::TimedOut;
      if (s.cv.wait_until(lk, real_deadline) == std::cv_status::timeout) return WaitResult::TimedOut;
    }
  }

  Result<std::uint32_t> next_packet_frames() override {
    auto& s = core_.world->state();
    std::lock_guard lk(s.mu);
    auto& e = s.ep(core_.id);
    if (auto f = s.take_failure(e, SimCall::NextPacketFrames)) return tl::unexpected(*f);
    if (auto f = core_.lost(e)) return tl::unexpected(*f);
    if (!core_.started || e.queue.empty()) return 0u;
    return e.queue.front().spec.frames;
  }

  Result<Packet> get_packet() override {
    auto& s = core_.world->state();
    std::lock_guard lk(s.mu);
    auto& e = s.ep(core_.id);
    if (auto f = s.take_failure(e, SimCall::GetPacket)) return tl::unexpected(*f);
    if (auto f = core_.lost(e)) return tl::unexpected(*f);
    if (!core_.started || e.queue.empty()) return Packet{};
    const auto& q = e.queue.front();
    Packet p;
    p.frames = q.spec.frames;
    p.flags = q.spec.flags;
    // This points into the queued packet's own bytes and must not be used once release_packet has
    // popped it. A packet without bytes still reports its frame count.
    p.data = (q.spec.null_data || q.spec.bytes.empty()) ? nullptr : q.spec.bytes.data();
    // The frames this stream released before, so the first packet is at 0 and, after a release of
    // 960, the next is at 960.
    p.device_position = position_;
    p.time_ns = q.time_ns;
    return p;
  }

  Result<void> release_packet(std::uint32_t frames) override {
    auto& s = core_.world->state();
    std::lock_guard lk(s.mu);
    auto& e = s.ep(core_.id);
    if (auto f = s.take_failure(e, SimCall::ReleasePacket)) return tl::unexpected(*f);
    // One whole packet goes per call; the caller's count moves only the two counters. On an empty
    // queue nothing changes.
    if (!e.queue.empty()) {
      e.queue.pop_front();
      e.released += frames;
      position_ += frames;
    }
    // SimEndpoint::wait_drained sleeps on this second condition variable.
    s.released.notify_all();
    return {};
  }

  void wake() override {
    auto& s = core_.world->state();
    std::lock_guard lk(s.mu);
    woken_ = true;
    s.cv.notify_all();
  }

 private:
  SimStreamCore core_;
  bool woken_ = false;
  std::uint64_t position_ = 0;
};

}  // namespace

// Called by open_capture with the state's mutex held and the stream already counted as live; the
// core's destructor takes that count back.
std::unique_ptr<CaptureStream> make_capture_stream(std::shared_ptr<SimWorld> world, std::string id, Format f,
                                                   std::uint32_t buffer, std::uint64_t serial) {
  return std::make_unique<SimCaptureStream>(std::move(world), std::move(id), f, buffer, serial);
}

}  // namespace audio::sim
