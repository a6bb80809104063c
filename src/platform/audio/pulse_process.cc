// Process loopback on PulseAudio: every selected sink-input (those of a
// process, of a process tree, or every one of a sink but a tree's) is
// recorded on its own (pa_stream_set_monitor_stream) at 48 kHz stereo and
// the recordings are summed into 20 ms packets. Sink-inputs that appear
// while capturing are attached, ended ones detached, moved ones looked at
// again. While nothing selected plays, the stream hands out silent packets at
// the real-time pace, so silence reads as silence rather than as a stalled
// device.
//
// Everything below runs with the keeper's lock held: the public calls take
// it, the callbacks run on the keeper's thread, which holds it.

#include <algorithm>
#include <deque>
#include <map>

#include "platform/audio/internal/pulse_streams.h"

namespace audio::pulse {

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint64_t kStarvedNs = 100'000'000;    // an input silent this long no longer holds the mix back
constexpr std::size_t kMaxBacklogSamples = kRate * kChannels * 2;  // 2 s per input

struct Input {
  std::uint32_t index = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;
  std::deque<float> fifo;
  std::uint64_t since_ns = 0;  // attach time, then time of the last data
};

struct OutPacket {
  std::vector<float> samples;
  std::uint32_t flags = 0;
  std::uint64_t time_ns = 0;
};

class PulseProcessStream final : public CaptureStream {
 public:
  PulseProcessStream(std::shared_ptr<Keeper> k, StreamSelection selection, std::uint32_t period_ms)
      : k_(std::move(k)), sel_(selection), serial_(k_->context_serial()),
        frames_per_packet_(kRate * std::max<std::uint32_t>(1, period_ms) / 1000) {}

  // With the lock held: attach what plays now and follow the changes.
  Result<void> init() {
    auto rows = sink_inputs(*k_);
    if (!rows) return tl::unexpected(rows.error());
    for (const auto& r : *rows) reconsider(r);
    sink_listener_ = k_->add_sink_input_listener([this](pa_subscription_event_type_t t, std::uint32_t idx) {
      on_server_event(t, idx);
    });
    tick_listener_ = k_->add_tick_listener([this] { pump(); });
    return {};
  }

  ~PulseProcessStream() override {
    Keeper::Lock l(*k_);
    k_->remove_listener(sink_listener_);
    k_->remove_listener(tick_listener_);
    for (auto& [idx, in] : inputs_) release_stream(in->stream);
    inputs_.clear();
    // A pending info query may still answer: it finds `alive_` gone.
    *alive_ = false;
  }

  Format format() const override { return {kRate, kChannels, SampleEncoding::F32}; }
  std::uint32_t buffer_frames() const override { return frames_per_packet_; }

  Result<void> start() override {
    Keeper::Lock l(*k_);
    if (auto e = dead()) return tl::unexpected(*e);
    if (!started_) {
      started_ = true;
      last_emit_ns_ = monotonic_ns();
      for (auto& [idx, in] : inputs_) in->fifo.clear();
    }
    return {};
  }

  Result<void> stop() override {
    Keeper::Lock l(*k_);
    started_ = false;
    out_.clear();
    return {};
  }

  Result<WaitResult> wait(std::chrono::milliseconds timeout) override {
    Keeper::Lock l(*k_);
    WaitResult r = WaitResult::TimedOut;
    k_->wait_for(
        [&] {
          if (woken_) {
            woken_ = false;
            r = WaitResult::Woken;
            return true;
          }
          if (dead() || !out_.empty()) {
            r = WaitResult::Ready;
            return true;
          }
          return false;
        },
        timeout);
    return r;
  }

  Result<std::uint32_t> next_packet_frames() override {
    Keeper::Lock l(*k_);
    if (auto e = dead()) return tl::unexpected(*e);
    return out_.empty() ? 0u : frames_per_packet_;
  }

  Result<Packet> get_packet() override {
    Keeper::Lock l(*k_);
    if (auto e = dead()) return tl::unexpected(*e);
    if (out_.empty()) return Packet{};
    const auto& o = out_.front();
    Packet p;
    p.frames = frames_per_packet_;
    p.flags = o.flags;
    p.data = (o.flags & kPacketSilent) ? nullptr : o.samples.data();
    p.device_position = position_;
    p.time_ns = o.time_ns;
    return p;
  }

  Result<void> release_packet(std::uint32_t frames) override {
    Keeper::Lock l(*k_);
    if (!out_.empty()) {
      out_.pop_front();
      position_ += frames;
    }
    return {};
  }

  void wake() override {
    Keeper::Lock l(*k_);
    woken_ = true;
    k_->signal();
  }

 private:
  std::optional<AudioError> dead() {
    if (k_->context_serial() != serial_ || !k_->ready_context())
      return AudioError::make(ErrorKind::ServerGone, "pa_context", "connection to the sound server lost");
    if (sink_removed_) return AudioError::make(ErrorKind::DeviceLost, "pa_context_subscribe", "the device was removed");
    return std::nullopt;
  }

  void on_server_event(pa_subscription_event_type_t t, std::uint32_t idx) {
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK) {
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE && sel_.scope == ProcessScope::AllButTree && idx == sel_.sink) {
        sink_removed_ = true;
        k_->signal();
      }
      return;
    }
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      detach(idx);
      return;
    }
    // A new input, or a changed one (it may have moved to another sink).
    pa_context* ctx = k_->ready_context();
    if (!ctx) return;
    struct Query {
      PulseProcessStream* self;
      std::shared_ptr<bool> alive;
    };
    auto* q = new Query{this, alive_};
    pa_operation* op = pa_context_get_sink_input_info(
        ctx, idx,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
          auto* q = static_cast<Query*>(u);
          if (eol == 0 && i && *q->alive) q->self->reconsider(sink_input_row(*i));
        },
        q);
    if (!op) {
      delete q;
      return;
    }
    // The query is freed when the operation ends, answered or not: a
    // connection that goes away cancels it without an answer.
    pa_operation_set_state_callback(
        op,
        [](pa_operation* o, void* u) {
          if (pa_operation_get_state(o) != PA_OPERATION_RUNNING) delete static_cast<Query*>(u);
        },
        q);
    pa_operation_unref(op);
  }

  bool wanted(const SinkInputRow& r) const {
    switch (sel_.scope) {
      case ProcessScope::Tree: return r.pid != 0 && in_tree(r.pid, sel_.pid);
      case ProcessScope::Process: return r.pid != 0 && r.pid == sel_.pid;
      case ProcessScope::AllButTree: return r.sink == sel_.sink && !(r.pid != 0 && in_tree(r.pid, sel_.pid));
    }
    return false;
  }

  void reconsider(const SinkInputRow& r) {
    const bool want = wanted(r);
    if (auto it = inputs_.find(r.index); it != inputs_.end()) {
      if (want && PA_STREAM_IS_GOOD(pa_stream_get_state(it->second->stream))) return;
      // It moved to a sink we do not record, or the move ended its recording.
      detach(r.index);
    }
    if (want) attach(r);
  }

  void attach(const SinkInputRow& r) {
    pa_context* ctx = k_->ready_context();
    if (!ctx) return;
    const pa_sample_spec spec = float_spec(kRate, kChannels);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, kChannels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* s = pa_stream_new(ctx, "quillmere process loopback", &spec, &map);
    if (!s) return;
    if (pa_stream_set_monitor_stream(s, r.index) < 0) {
      pa_stream_unref(s);
      return;
    }
    auto in = std::make_unique<Input>();
    in->index = r.index;
    in->stream = s;
    in->since_ns = monotonic_ns();
    inputs_[r.index] = std::move(in);
    pa_stream_set_state_callback(s, &on_stream_event, k_.get());
    pa_stream_set_read_callback(
        s, [](pa_stream*, std::size_t, void* u) { static_cast<PulseProcessStream*>(u)->pump(); }, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(2'000'000, &spec));
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // No device: the server records the monitor of the sink this input plays on.
    if (pa_stream_connect_record(s, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) detach(r.index);
  }

  void detach(std::uint32_t idx) {
    auto it = inputs_.find(idx);
    if (it == inputs_.end()) return;
    // Whatever it still holds joins the mix once, padded with silence.
    flush_partial(*it->second);
    release_stream(it->second->stream);
    inputs_.erase(it);
  }

  void drain_input(Input& in) {
    const auto st = pa_stream_get_state(in.stream);
    if (st != PA_STREAM_READY) return;
    for (;;) {
      std::size_t n = pa_stream_readable_size(in.stream);
      if (n == 0 || n == static_cast<std::size_t>(-1)) break;
      const void* data = nullptr;
      if (pa_stream_peek(in.stream, &data, &n) < 0 || n == 0) break;
      const std::size_t samples = n / sizeof(float);
      if (data) {
        const float* f = static_cast<const float*>(data);
        in.fifo.insert(in.fifo.end(), f, f + samples);
      } else {
        in.fifo.insert(in.fifo.end(), samples, 0.0f);
      }
      pa_stream_drop(in.stream);
      in.since_ns = monotonic_ns();
    }
    if (in.fifo.size() > kMaxBacklogSamples) {
      in.fifo.erase(in.fifo.begin(), in.fifo.begin() + static_cast<std::ptrdiff_t>(in.fifo.size() - kMaxBacklogSamples));
      gap_ = true;
    }
  }

  void flush_partial(Input& in) {
    if (!started_ || in.fifo.empty()) return;
    pending_tail_.resize(std::max(pending_tail_.size(), in.fifo.size()), 0.0f);
    for (std::size_t i = 0; i < in.fifo.size(); ++i) pending_tail_[i] += in.fifo[i];
    in.fifo.clear();
  }

  void emit(std::vector<float> samples, std::uint32_t flags) {
    if (gap_) {
      flags |= kPacketDiscontinuity;
      gap_ = false;
    }
    const std::uint64_t now = monotonic_ns();
    const std::uint64_t dur = static_cast<std::uint64_t>(frames_per_packet_) * 1'000'000'000ull / kRate;
    out_.push_back({std::move(samples), flags, now > dur ? now - dur : 0});
    last_emit_ns_ = now;
    // A consumer that stopped reading must not grow us without bound.
    while (out_.size() > 100) {
      out_.pop_front();
      gap_ = true;
    }
  }

  // The mixer: runs on every input's data and on the keeper's tick.
  void pump() {
    std::vector<std::uint32_t> ended;
    for (auto& [idx, in] : inputs_) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(in->stream)))
        ended.push_back(idx);  // the sink-input ended: the server killed its monitor
      else
        drain_input(*in);
    }
    for (auto idx : ended) detach(idx);
    if (!started_) {
      for (auto& [idx, in] : inputs_) in->fifo.clear();
      pending_tail_.clear();
      return;
    }
    const std::size_t need = static_cast<std::size_t>(frames_per_packet_) * kChannels;
    const std::uint64_t now = monotonic_ns();
    bool emitted = false;
    for (;;) {
      bool any_ready = false, any_waiting = false;
      for (auto& [idx, in] : inputs_) {
        if (in->fifo.size() >= need)
          any_ready = true;
        else if (now - in->since_ns < kStarvedNs)
          any_waiting = true;
      }
      if (any_ready && !any_waiting) {
        std::vector<float> mix(need, 0.0f);
        take_tail(mix);
        for (auto& [idx, in] : inputs_) {
          const std::size_t n = std::min(need, in->fifo.size());
          // A starved input gives what it has, once; the rest of it is silence.
          for (std::size_t i = 0; i < n; ++i) mix[i] += in->fifo[i];
          in->fifo.erase(in->fifo.begin(), in->fifo.begin() + static_cast<std::ptrdiff_t>(n));
        }
        emit(std::move(mix), 0);
        emitted = true;
        continue;
      }
      if (any_waiting) break;
      // Nothing of the tree plays: keep the real-time pace with silence.
      if (!pending_tail_.empty()) {
        std::vector<float> mix(need, 0.0f);
        take_tail(mix);
        emit(std::move(mix), 0);
        emitted = true;
        continue;
      }
      const std::uint64_t period_ns = static_cast<std::uint64_t>(frames_per_packet_) * 1'000'000'000ull / kRate;
      if (now - last_emit_ns_ < period_ns) break;
      const std::uint64_t due_from = now - last_emit_ns_ > 10 * period_ns ? now - period_ns : last_emit_ns_;
      emit(std::vector<float>(need, 0.0f), kPacketSilent);
      last_emit_ns_ = due_from + period_ns;
      emitted = true;
    }
    if (emitted) k_->signal();
  }

  void take_tail(std::vector<float>& mix) {
    const std::size_t n = std::min(mix.size(), pending_tail_.size());
    for (std::size_t i = 0; i < n; ++i) mix[i] += pending_tail_[i];
    pending_tail_.erase(pending_tail_.begin(), pending_tail_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  std::shared_ptr<Keeper> k_;
  StreamSelection sel_;
  std::uint64_t serial_;
  std::uint32_t frames_per_packet_;
  std::map<std::uint32_t, std::unique_ptr<Input>> inputs_;
  std::deque<OutPacket> out_;
  std::vector<float> pending_tail_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int sink_listener_ = 0;
  int tick_listener_ = 0;
  bool started_ = false;
  bool woken_ = false;
  bool gap_ = false;
  bool sink_removed_ = false;
  std::uint64_t last_emit_ns_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace

Result<std::unique_ptr<CaptureStream>> open_process_capture(const std::shared_ptr<Keeper>& k,
                                                            StreamSelection selection, std::uint32_t period_ms) {
  if (selection.pid == 0)
    return tl::unexpected(AudioError::make(ErrorKind::NotFound, "open_process_capture", "pid 0"));
  auto c = k->context();
  if (!c) return tl::unexpected(c.error());
  auto s = std::make_unique<PulseProcessStream>(k, selection, period_ms);
  if (auto r = s->init(); !r) return tl::unexpected(r.error());
  return std::unique_ptr<CaptureStream>(std::move(s));
}

}  // namespace audio::pulse
