// A simulated render stream: plays what it was given as virtual time passes.
#include <algorithm>
#include <cmath>

#include "platform/audio/internal/sim_state.h"

namespace audio::sim {
namespace {

// Models a playback buffer by frame counts alone. Writes raise the fill level, and play lowers it
// by the virtual time that has passed since it last ran. No thread drains the buffer:
// padding_frames, write_silence and stop each settle the elapsed time first, so the level is right
// whenever it is used. Everything happens under the world's mutex, which also guards the
// endpoint's running count.
class SimRenderStream final : public RenderStream {
 public:
  SimRenderStream(std::shared_ptr<SimWorld> world, std::string id, Format f, std::uint32_t buffer,
                  std::uint64_t serial)
      : core_(std::move(world), std::move(id), f, buffer, serial) {}

  Format format() const override { return core_.format; }
  std::uint32_t buffer_frames() const override { return core_.buffer; }

  Result<std::uint32_t> padding_frames() override {
    auto& s = core_.world->state();
    std::lock_guard lk(s.mu);
    auto& e = s.ep(core_.id);
    if (auto f = s.take_failure(e, SimCall::RenderPadding)) return tl::unexpected(*f);
    if (auto f = core_.lost(e)) return tl::unexpected(*f);
    play(s);
    return padding_;
  }

  Result<void> write_silence(std::uint32_t frames) override {
    auto& s = core_.world->state();
    std::lock_guard lk(s.mu);
    auto& e = s.ep(core_.id);
    if (auto f = s.take_failure(e, SimCall::RenderWrite)) return tl::unexpected(*f);
    if (auto f = core_.lost(e)) return tl::unexpected(*f);
    play(s);
    // The fill level stays between 0 and the buffer size, so this subtraction cannot wrap. With
    // 3840 of 4800 frames filled, 960 fit and 961 are refused with nothing added.
    if (frames > core_.buffer - padding_)
      return tl::unexpected(AudioError::make(ErrorKind::Failed, "write_silence", "write exceeds the free buffer"));
    padding_ += frames;
    written_ += frames;
    return {};
  }

  // The samples are not read; a write counts just like silence of the same length.
  Result<void> write(const void* data, std::uint32_t frames) override { return write_silence(frames); }

  Result<void> start() override {
    auto& s = core_.world->state();
    std::lock_guard lk(s.mu);
    auto& e = s.ep(core_.id);
    if (auto f = s.take_failure(e, SimCall::RenderStart)) return tl::unexpected(*f);
    if (auto f = core_.lost(e)) return tl::unexpected(*f);
    if (!core_.started) {
      core_.started = true;
      e.running++;
      // Playing begins now: frames written before the start must not be drained for the time they
      // lay waiting. A repeated start changes neither this nor the running count.
      last_ns_ = s.now();
    }
    s.cv.notify_all();
    return {};
  }

  Result<void> stop() override {
    auto& s = core_.world->state();
    std::lock_guard lk(s.mu);
    auto& e = s.ep(core_.id);
    if (auto f = s.take_failure(e, SimCall::RenderStop)) return tl::unexpected(*f);
    if (core_.started) {
      // Must come before the flag is cleared, since play drains nothing from a stopped stream and
      // the time since the last call would be lost.
      play(s);
      core_.started = false;
      e.running--;
    }
    s.cv.notify_all();
    return {};
  }

 private:
  // A started stream plays its queued frames as virtual time passes.
  void play(SimWorld::State& s) {
    const std::uint64_t now = s.now();
    if (core_.started && now > last_ns_) {
      // 10 ms at 48000 Hz is 10,000,000 * 48000 / 1,000,000,000 = 480 frames.
      const std::uint64_t frames = (now - last_ns_) * core_.format.sample_rate_hz / 1'000'000'000ull;
      // An underrun stops at zero: with 300 frames left and 480 due, 300 are taken.
      padding_ -= static_cast<std::uint32_t>(std::min<std::uint64_t>(padding_, frames));
    }
    // Moves on for a stopped stream too, so stopped time is not played later.
    last_ns_ = now;
  }

  SimStreamCore core_;
  std::uint32_t padding_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t last_ns_ = 0;
};

}  // namespace

// open_render calls this with the state's mutex held, after counting the stream as live.
std::unique_ptr<RenderStream> make_render_stream(std::shared_ptr<SimWorld> world, std::string id, Format f,
                                                 std::uint32_t buffer, std::uint64_t serial) {
  return std::make_unique<SimRenderStream>(std::move(world), std::move(id), f, buffer, serial);
}

}  // namespace audio::sim
