// The simulated endpoint layer that engines are handed: listings, opens, sessions.
#include <algorithm>
#include <cmath>

#include "platform/audio/internal/sim_state.h"

namespace audio {

using sim::EndpointData;
using sim::kProcessFormat;
using sim::kProcessId;
using sim::make_capture_stream;
using sim::make_render_stream;

namespace {

// Answers an engine's questions about endpoints, sessions and processes from the scripted state,
// and opens streams on it. Each answer is built under the world's mutex; open_capture and
// list_sessions can also be held there until the script lets them go or the world is closing. An
// open picks the endpoint, lets scripted failures speak first, settles format and buffer size, and
// only then counts the stream and makes it. Streams share ownership of the world, so it lives as
// long as they do.
class SimEndpoints final : public AudioEndpoints {
 public:
  explicit SimEndpoints(std::shared_ptr<SimWorld> world) : world_(std::move(world)) {}

  Result<std::vector<EndpointInfo>> list_endpoints(Direction d) override {
    auto& s = world_->state();
    std::lock_guard lk(s.mu);
    if (s.listing_failure) return tl::unexpected(*s.listing_failure);
    std::vector<EndpointInfo> out;
    for (const auto& id : s.order) {
      const auto& e = s.eps.at(id);
      // Removed endpoints keep their record and are skipped here. The process loopback source is
      // hidden too: it is reached through its own request kind.
      if (!e.present || e.spec.direction != d || id == kProcessId) continue;
      out.push_back(info(s, e));
    }
    return out;
  }

  Result<std::optional<EndpointInfo>> default_endpoint(Direction d) override {
    auto& s = world_->state();
    std::lock_guard lk(s.mu);
    if (s.listing_failure) return tl::unexpected(*s.listing_failure);
    auto it = s.defaults.find(d);
    // No default is a success with an empty value, as is a default whose endpoint is unknown or
    // removed; only a scripted listing failure is an error.
    if (it == s.defaults.end() || it->second.empty()) return std::optional<EndpointInfo>{};
    auto e = s.eps.find(it->second);
    if (e == s.eps.end() || !e->second.present) return std::optional<EndpointInfo>{};
    return std::optional<EndpointInfo>(info(s, e->second));
  }

  Result<std::unique_ptr<CaptureStream>> open_capture(const CaptureRequest& req) override {
    auto& s = world_->state();
    std::unique_lock lk(s.mu);
    std::string id;
    if (req.kind == CaptureKind::ProcessLoopback) {
      id = kProcessId;
    } else {
      // Any kind but Input that gets here records what a render endpoint plays, so it needs an
      // endpoint of that direction.
      const Direction want = req.kind == CaptureKind::Input ? Direction::Capture : Direction::Render;
      // Looking up a missing default yields an empty id, which the check below turns into
      // NotFound.
      id = req.endpoint_id.empty() ? s.defaults[want] : req.endpoint_id;
      auto it = s.eps.find(id);
      if (id.empty() || it == s.eps.end() || !it->second.present || it->second.spec.direction != want)
        return tl::unexpected(AudioError::make(ErrorKind::NotFound, "open_capture", "no endpoint " + id));
    }
    auto& e = s.ep(id);
    // Recorded and announced before the hold, so a test can see a request that is still held or is
    // refused later.
    e.last_request = req;
    s.cv.notify_all();
    // The wait gives up the mutex, so the endpoint may be removed meanwhile; that is why its
    // presence is checked again below.
    s.cv.wait(lk, [&] { return !e.hold_opens || s.closing; });
    // Refusals come first, so a refused open does not use up a failure scripted with fail_next.
    if (e.refuse_opens > 0) {
      e.refuse_opens--;
      return tl::unexpected(e.refuse_error);
    }
    if (auto f = s.take_failure(e, SimCall::Open)) return tl::unexpected(*f);
    if (!e.present) return tl::unexpected(AudioError::make(ErrorKind::NotFound, "open_capture", "no endpoint " + id));
    Format f;
    // Process loopback has one fixed format, whatever the request asks for; otherwise the
    // request's format goes before the endpoint's own.
    if (req.kind == CaptureKind::ProcessLoopback) {
      f = kProcessFormat;
    } else if (req.format) {
      f = *req.format;
    } else if (e.spec.mix_format) {
      f = *e.spec.mix_format;
    } else {
      return tl::unexpected(AudioError::make(ErrorKind::Unsupported, "open_capture", "endpoint has no format"));
    }
    // Counted after the last way to fail, so opens holds successes only and each live count has a
    // stream whose destructor takes it back.
    e.opens++;
    e.live++;
    // The default holds one second: 48000 frames at 48000 Hz.
    const std::uint32_t buffer = e.spec.buffer_frames ? e.spec.buffer_frames : f.sample_rate_hz;
    return make_capture_stream(world_, id, f, buffer, e.failure_serial);
  }

  Result<std::unique_ptr<RenderStream>> open_render(const RenderRequest& req) override {
    auto& s = world_->state();
    std::lock_guard lk(s.mu);
    const std::string id = req.endpoint_id.empty() ? s.defaults[Direction::Render] : req.endpoint_id;
    auto it = s.eps.find(id);
    if (id.empty() || it == s.eps.end() || !it->second.present || it->second.spec.direction != Direction::Render)
      return tl::unexpected(AudioError::make(ErrorKind::NotFound, "open_render", "no endpoint " + id));
    // The mutex is held from the lookup to the end, so unlike in open_capture the endpoint needs
    // no second check.
    auto& e = it->second;
    if (auto f = s.take_failure(e, SimCall::Open)) return tl::unexpected(*f);
    Format f = req.format ? *req.format : e.spec.mix_format.value_or(Format{48000, 2, SampleEncoding::F32});
    e.opens++;
    e.live++;
    // The default holds a tenth of a second: 4800 frames at 48000 Hz.
    const std::uint32_t buffer = e.spec.buffer_frames ? e.spec.buffer_frames : f.sample_rate_hz / 10;
    return make_render_stream(world_, id, f, buffer, e.failure_serial);
  }

  Result<std::vector<SessionInfo>> list_sessions() override {
    auto& s = world_->state();
    std::unique_lock lk(s.mu);
    // The mutex is free during the hold, so the script can still set the sessions; the answer is
    // what they are when the hold ends.
    s.cv.wait(lk, [&] { return !s.hold_sessions || s.closing; });
    return s.sessions;
  }

  ProcessImage process_image(std::uint32_t pid) override {
    auto& s = world_->state();
    std::lock_guard lk(s.mu);
    auto it = s.images.find(pid);
    if (it == s.images.end())
      return {pid, tl::unexpected(AudioError::make(ErrorKind::ProcessGone, "process_image", "no such process"))};
    // The stored value may itself be a scripted error, which is passed on for this process.
    return {pid, it->second};
  }

  Result<MicAccess> mic_access() override {
    auto& s = world_->state();
    std::lock_guard lk(s.mu);
    return s.mic;
  }

  Capabilities capabilities() override {
    auto& s = world_->state();
    std::lock_guard lk(s.mu);
    return s.caps;
  }

  // The clock has a mutex of its own, so the world's is not taken.
  std::uint64_t now_ns() override { return world_->clock().now_ns(); }

 private:
  // The caller must hold the state's mutex.
  static EndpointInfo info(const SimWorld::State& s, const EndpointData& e) {
    EndpointInfo i;
    i.id = e.spec.id;
    i.name = e.spec.name;
    i.direction = e.spec.direction;
    i.mix_format = e.spec.mix_format;
    auto d = s.defaults.find(e.spec.direction);
    i.is_default = d != s.defaults.end() && d->second == e.spec.id;
    return i;
  }

  std::shared_ptr<SimWorld> world_;
};

}  // namespace

std::shared_ptr<AudioEndpoints> SimWorld::endpoints() {
  // Needs a world owned by a shared_ptr, which SimWorld::create provides.
  return std::make_shared<SimEndpoints>(shared_from_this());
}

}  // namespace audio
