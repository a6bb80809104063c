// The simulated sound system: scripted endpoints on a virtual clock.
// One mutex and one condition variable guard the whole world: tests are small
// and this keeps every scripted change atomic with respect to the streams.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

#include "audio.h"

namespace audio {

namespace {

constexpr Format kProcessFormat{48000, 2, SampleEncoding::F32};

struct QueuedPacket {
  SimPacketSpec spec;
  std::uint64_t time_ns = 0;
};

struct EndpointData {
  SimEndpointSpec spec;
  bool present = true;
  std::deque<QueuedPacket> queue;
  bool free_running = false;
  SimGenerator gen;
  bool stalled = false;
  bool gap = false;
  std::uint64_t next_due_ns = 0;
  std::uint64_t generated_frames = 0;
  std::uint64_t failure_serial = 0;
  AudioError failure;
  std::map<SimCall, std::pair<AudioError, int>> fail_next;
  int refuse_opens = 0;
  AudioError refuse_error;
  bool hold_opens = false;
  int opens = 0;
  int live = 0;
  int running = 0;
  std::uint64_t released = 0;
  std::optional<CaptureRequest> last_request;
  std::unique_ptr<SimEndpoint> handle;
};

std::vector<std::byte> encode(const std::vector<float>& in, SampleEncoding enc) {
  std::vector<std::byte> out;
  auto put = [&out](const void* p, std::size_t n) {
    auto b = static_cast<const std::byte*>(p);
    out.insert(out.end(), b, b + n);
  };
  for (float x : in) {
    float c = std::clamp(x, -1.0f, 1.0f);
    switch (enc) {
      case SampleEncoding::F32: put(&x, 4); break;
      case SampleEncoding::I16: {
        auto v = static_cast<std::int16_t>(std::lrint(c * 32767.0f));
        put(&v, 2);
        break;
      }
      case SampleEncoding::U16: {
        auto v = static_cast<std::uint16_t>(std::lrint(c * 32767.0f) + 32768);
        put(&v, 2);
        break;
      }
      case SampleEncoding::I32: {
        auto v = static_cast<std::int32_t>(std::llrint(static_cast<double>(c) * 2147483647.0));
        put(&v, 4);
        break;
      }
      case SampleEncoding::Other: {
        std::uint8_t v = 0;
        put(&v, 1);
        break;
      }
    }
  }
  return out;
}

}  // namespace

struct SimWorld::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;  // insertion order of the endpoints
  std::map<std::string, EndpointData> eps;
  std::map<Direction, std::string> defaults;
  Result<std::vector<SessionInfo>> sessions = std::vector<SessionInfo>{};
  std::map<std::uint32_t, Result<std::string>> images;
  Result<MicAccess> mic = MicAccess::Allowed;
  Capabilities caps{true, true, true};
  std::optional<AudioError> listing_failure;
  bool hold_sessions = false;
  bool closing = false;
  SimClock* clock = nullptr;

  EndpointData& ep(const std::string& id) {
    auto it = eps.find(id);
    if (it == eps.end()) throw std::out_of_range("no simulated endpoint " + id);
    return it->second;
  }

  // Takes a scripted failure of `call`, if one is armed.
  std::optional<AudioError> take_failure(EndpointData& e, SimCall call) {
    auto it = e.fail_next.find(call);
    if (it == e.fail_next.end()) return std::nullopt;
    AudioError err = it->second.first;
    if (--it->second.second <= 0) e.fail_next.erase(it);
    return err;
  }

  std::uint64_t now() const { return clock->now_ns(); }

  Format stream_format(const EndpointData& e) const {
    return e.spec.mix_format.value_or(Format{48000, 2, SampleEncoding::F32});
  }

  // Produces the packets of free-running endpoints up to the current time.
  void generate() {
    const std::uint64_t now_ns = now();
    for (auto& [id, e] : eps) {
      if (!e.free_running || e.running == 0) continue;
      const Format f = stream_format(e);
      const std::uint64_t period_ns = 20'000'000;
      const std::uint32_t frames = f.sample_rate_hz / 50;
      while (e.next_due_ns + period_ns <= now_ns) {
        if (!e.stalled) {
          std::vector<float> samples(static_cast<std::size_t>(frames) * f.channels, 0.0f);
          if (e.gen) e.gen(samples.data(), frames, f.channels, e.generated_frames);
          QueuedPacket q;
          q.spec.frames = frames;
          q.spec.bytes = encode(samples, f.encoding);
          q.spec.flags = e.gap ? std::uint32_t{kPacketDiscontinuity} : 0u;
          e.gap = false;
          q.time_ns = e.next_due_ns;
          e.queue.push_back(std::move(q));
        }
        e.generated_frames += frames;
        e.next_due_ns += period_ns;
      }
    }
  }
};

// ---------------------------------------------------------------- clock

std::uint64_t SimClock::now_ns() const {
  std::lock_guard lk(mu_);
  return now_ns_;
}

void SimClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(mu_);
    now_ns_ += static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  }
  if (on_advance_) on_advance_();
}

// ---------------------------------------------------------------- streams

// What a simulated stream of either direction keeps: its endpoint, the open
// it belongs to (a device loss after that open fails it) and whether it counts
// as running there.
struct SimStreamCore {
  SimStreamCore(std::shared_ptr<SimWorld> w, std::string endpoint, Format f, std::uint32_t frames,
                std::uint64_t open_serial)
      : world(std::move(w)), id(std::move(endpoint)), format(f), buffer(frames), serial(open_serial) {}

  ~SimStreamCore() {
    auto& s = world->state();
    std::lock_guard lk(s.mu);
    auto& e = s.ep(id);
    if (started) e.running--;
    e.live--;
    s.cv.notify_all();
  }

  std::optional<AudioError> lost(const EndpointData& e) const {
    if (e.failure_serial != serial) return e.failure;
    return std::nullopt;
  }

  std::shared_ptr<SimWorld> world;
  std::string id;
  Format format;
  std::uint32_t buffer;
  std::uint64_t serial;
  bool started = false;
};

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
    if (auto f = s.take_failure(e, SimCall::Start)) return tl::unexpected(*f);
    if (auto f = core_.lost(e)) return tl::unexpected(*f);
    if (!core_.started) {
      core_.started = true;
      if (e.running++ == 0) e.next_due_ns = s.now();
    }
    s.cv.notify_all();
    return {};
  }

  Result<void> stop() override {
    auto& s = core_.world->state();
    std::lock_guard lk(s.mu);
    auto& e = s.ep(core_.id);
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
    const auto real_deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (woken_) {
        woken_ = false;
        return WaitResult::Woken;
      }
      if (core_.lost(e) || (core_.started && !e.queue.empty())) return WaitResult::Ready;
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
    p.data = (q.spec.null_data || q.spec.bytes.empty()) ? nullptr : q.spec.bytes.data();
    p.device_position = position_;
    p.time_ns = q.time_ns;
    return p;
  }

  Result<void> release_packet(std::uint32_t frames) override {
    auto& s = core_.world->state();
    std::lock_guard lk(s.mu);
    auto& e = s.ep(core_.id);
    if (auto f = s.take_failure(e, SimCall::ReleasePacket)) return tl::unexpected(*f);
    if (!e.queue.empty()) {
      e.queue.pop_front();
      e.released += frames;
      position_ += frames;
    }
    s.cv.notify_all();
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
    if (frames > core_.buffer - padding_)
      return tl::unexpected(AudioError::make(ErrorKind::Failed, "write_silence", "write exceeds the free buffer"));
    padding_ += frames;
    written_ += frames;
    return {};
  }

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
      const std::uint64_t frames = (now - last_ns_) * core_.format.sample_rate_hz / 1'000'000'000ull;
      padding_ -= static_cast<std::uint32_t>(std::min<std::uint64_t>(padding_, frames));
    }
    last_ns_ = now;
  }

  SimStreamCore core_;
  std::uint32_t padding_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t last_ns_ = 0;
};

// ---------------------------------------------------------------- endpoints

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
      const Direction want = req.kind == CaptureKind::Input ? Direction::Capture : Direction::Render;
      id = req.endpoint_id.empty() ? s.defaults[want] : req.endpoint_id;
      auto it = s.eps.find(id);
      if (id.empty() || it == s.eps.end() || !it->second.present || it->second.spec.direction != want)
        return tl::unexpected(AudioError::make(ErrorKind::NotFound, "open_capture", "no endpoint " + id));
    }
    auto& e = s.ep(id);
    e.last_request = req;
    s.cv.notify_all();
    s.cv.wait(lk, [&] { return !e.hold_opens || s.closing; });
    if (e.refuse_opens > 0) {
      e.refuse_opens--;
      return tl::unexpected(e.refuse_error);
    }
    if (auto f = s.take_failure(e, SimCall::Open)) return tl::unexpected(*f);
    if (!e.present) return tl::unexpected(AudioError::make(ErrorKind::NotFound, "open_capture", "no endpoint " + id));
    Format f;
    if (req.kind == CaptureKind::ProcessLoopback) {
      f = kProcessFormat;
    } else if (req.format) {
      f = *req.format;
    } else if (e.spec.mix_format) {
      f = *e.spec.mix_format;
    } else {
      return tl::unexpected(AudioError::make(ErrorKind::Unsupported, "open_capture", "endpoint has no format"));
    }
    e.opens++;
    e.live++;
    const std::uint32_t buffer = e.spec.buffer_frames ? e.spec.buffer_frames : f.sample_rate_hz;
    return std::unique_ptr<CaptureStream>(
        std::make_unique<SimCaptureStream>(world_, id, f, buffer, e.failure_serial));
  }

  Result<std::unique_ptr<RenderStream>> open_render(const RenderRequest& req) override {
    auto& s = world_->state();
    std::lock_guard lk(s.mu);
    const std::string id = req.endpoint_id.empty() ? s.defaults[Direction::Render] : req.endpoint_id;
    auto it = s.eps.find(id);
    if (id.empty() || it == s.eps.end() || !it->second.present || it->second.spec.direction != Direction::Render)
      return tl::unexpected(AudioError::make(ErrorKind::NotFound, "open_render", "no endpoint " + id));
    auto& e = it->second;
    if (auto f = s.take_failure(e, SimCall::Open)) return tl::unexpected(*f);
    Format f = req.format ? *req.format : e.spec.mix_format.value_or(Format{48000, 2, SampleEncoding::F32});
    e.opens++;
    e.live++;
    const std::uint32_t buffer = e.spec.buffer_frames ? e.spec.buffer_frames : f.sample_rate_hz / 10;
    return std::unique_ptr<RenderStream>(
        std::make_unique<SimRenderStream>(world_, id, f, buffer, e.failure_serial));
  }

  Result<std::vector<SessionInfo>> list_sessions() override {
    auto& s = world_->state();
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return !s.hold_sessions || s.closing; });
    return s.sessions;
  }

  ProcessImage process_image(std::uint32_t pid) override {
    auto& s = world_->state();
    std::lock_guard lk(s.mu);
    auto it = s.images.find(pid);
    if (it == s.images.end())
      return {pid, tl::unexpected(AudioError::make(ErrorKind::ProcessGone, "process_image", "no such process"))};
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

  std::uint64_t now_ns() override { return world_->clock().now_ns(); }

  static constexpr const char* kProcessId = "sim-process-loopback";

 private:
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

// ---------------------------------------------------------------- world

SimWorld::SimWorld() : state_(std::make_unique<State>()) {
  state_->clock = &clock_;
  clock_.on_advance_ = [this] {
    std::lock_guard lk(state_->mu);
    state_->generate();
    state_->cv.notify_all();
  };
}

SimWorld::~SimWorld() = default;

std::shared_ptr<SimWorld> SimWorld::create() {
  std::shared_ptr<SimWorld> w(new SimWorld());
  SimEndpointSpec p;
  p.id = SimEndpoints::kProcessId;
  p.name = "process loopback";
  p.direction = Direction::Render;
  p.mix_format = kProcessFormat;
  w->add(p);
  return w;
}

SimEndpoint& SimWorld::add(SimEndpointSpec spec) {
  std::lock_guard lk(state_->mu);
  auto id = spec.id;
  auto& e = state_->eps[id];
  e = EndpointData{};
  e.spec = std::move(spec);
  e.handle.reset(new SimEndpoint(this, e.spec));
  if (std::find(state_->order.begin(), state_->order.end(), id) == state_->order.end())
    state_->order.push_back(id);
  return *e.handle;
}

SimEndpoint& SimWorld::endpoint(const std::string& id) {
  std::lock_guard lk(state_->mu);
  return *state_->ep(id).handle;
}

SimEndpoint& SimWorld::process_source() { return endpoint(SimEndpoints::kProcessId); }

void SimWorld::remove(const std::string& id) {
  std::lock_guard lk(state_->mu);
  auto& e = state_->ep(id);
  e.present = false;
  e.failure = AudioError::make(ErrorKind::DeviceLost, "stream", "the endpoint was removed");
  e.failure_serial++;
  state_->cv.notify_all();
}

void SimWorld::set_default(Direction d, const std::string& id) {
  std::lock_guard lk(state_->mu);
  state_->defaults[d] = id;
}

void SimWorld::set_sessions(Result<std::vector<SessionInfo>> sessions) {
  std::lock_guard lk(state_->mu);
  state_->sessions = std::move(sessions);
}

void SimWorld::set_process_image(std::uint32_t pid, Result<std::string> path) {
  std::lock_guard lk(state_->mu);
  state_->images.insert_or_assign(pid, std::move(path));
}

void SimWorld::set_mic_access(Result<MicAccess> access) {
  std::lock_guard lk(state_->mu);
  state_->mic = std::move(access);
}

void SimWorld::set_capabilities(Capabilities caps) {
  std::lock_guard lk(state_->mu);
  state_->caps = caps;
}

void SimWorld::fail_listing(std::optional<AudioError> e) {
  std::lock_guard lk(state_->mu);
  state_->listing_failure = std::move(e);
}

void SimWorld::hold_sessions(bool on) {
  std::lock_guard lk(state_->mu);
  state_->hold_sessions = on;
  state_->cv.notify_all();
}

std::shared_ptr<AudioEndpoints> SimWorld::endpoints() {
  return std::make_shared<SimEndpoints>(shared_from_this());
}

// ---------------------------------------------------------------- endpoint handle

SimEndpoint::SimEndpoint(SimWorld* world, SimEndpointSpec spec) : world_(world), id_(std::move(spec.id)) {}

void SimEndpoint::push(const std::vector<float>& interleaved, std::uint32_t flags) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  auto& e = s.ep(id_);
  const Format f = s.stream_format(e);
  QueuedPacket q;
  q.spec.frames = static_cast<std::uint32_t>(interleaved.size() / std::max<std::uint16_t>(1, f.channels));
  q.spec.bytes = encode(interleaved, f.encoding);
  q.spec.flags = flags | (e.gap ? std::uint32_t{kPacketDiscontinuity} : 0u);
  e.gap = false;
  q.time_ns = s.now();
  e.queue.push_back(std::move(q));
  s.cv.notify_all();
}

void SimEndpoint::push_raw(SimPacketSpec packet) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  auto& e = s.ep(id_);
  QueuedPacket q;
  q.spec = std::move(packet);
  q.time_ns = s.now();
  e.queue.push_back(std::move(q));
  s.cv.notify_all();
}

void SimEndpoint::push_silent(std::uint32_t frames) {
  SimPacketSpec p;
  p.frames = frames;
  p.flags = kPacketSilent;
  p.null_data = true;
  push_raw(std::move(p));
}

void SimEndpoint::run(SimGenerator gen) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  auto& e = s.ep(id_);
  e.free_running = true;
  e.gen = std::move(gen);
  e.next_due_ns = s.now();
}

void SimEndpoint::halt() {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  s.ep(id_).free_running = false;
}

void SimEndpoint::stall(bool on) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  s.ep(id_).stalled = on;
}

void SimEndpoint::gap_next(bool on) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  s.ep(id_).gap = on;
}

void SimEndpoint::fail_streams(AudioError e) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  auto& d = s.ep(id_);
  d.failure = std::move(e);
  d.failure_serial++;
  s.cv.notify_all();
}

void SimEndpoint::fail_next(SimCall call, AudioError e, int times) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  s.ep(id_).fail_next.insert_or_assign(call, std::make_pair(std::move(e), times));
}

void SimEndpoint::refuse_opens(int times, AudioError e) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  auto& d = s.ep(id_);
  d.refuse_opens = times;
  d.refuse_error = std::move(e);
}

void SimEndpoint::hold_opens(bool on) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  s.ep(id_).hold_opens = on;
  s.cv.notify_all();
}

void SimEndpoint::set_format(std::optional<Format> f) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  s.ep(id_).spec.mix_format = f;
}

void SimEndpoint::set_buffer_frames(std::uint32_t frames) {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  s.ep(id_).spec.buffer_frames = frames;
}

int SimEndpoint::open_count() const {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  return s.ep(id_).opens;
}

int SimEndpoint::live_streams() const {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  return s.ep(id_).live;
}

bool SimEndpoint::running() const {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  return s.ep(id_).running > 0;
}

std::uint64_t SimEndpoint::frames_released() const {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  return s.ep(id_).released;
}

std::size_t SimEndpoint::queued_packets() const {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  return s.ep(id_).queue.size();
}

std::optional<CaptureRequest> SimEndpoint::last_request() const {
  auto& s = world_->state();
  std::lock_guard lk(s.mu);
  return s.ep(id_).last_request;
}

bool SimEndpoint::wait_drained(std::chrono::milliseconds timeout) const {
  auto& s = world_->state();
  std::unique_lock lk(s.mu);
  return s.cv.wait_for(lk, timeout, [&] { return s.ep(id_).queue.empty(); });
}

bool SimEndpoint::wait_running(bool running, std::chrono::milliseconds timeout) const {
  auto& s = world_->state();
  std::unique_lock lk(s.mu);
  return s.cv.wait_for(lk, timeout, [&] { return (s.ep(id_).running > 0) == running; });
}

}  // namespace audio
