/*
 * Opens float32 PulseAudio record and playback streams through a shared Keeper, wraps them as
 * CaptureStream and RenderStream, and lists the server's devices and sink inputs. An open function
 * creates a stream, sets its callbacks, connects it corked and waits until it is ready; start()
 * then uncorks it. The callbacks just signal the keeper or set an underflow flag, while the stream
 * methods move the data themselves under the keeper's lock. A stream keeps the serial of the
 * connection it was made on, so that a later failure can be told apart as a lost server or a lost
 * device.
 */
#include "platform/audio/internal/pulse_streams.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace audio::pulse {

// Failure of a stream: a dead connection is the server going away; a stream
// the server killed (its device was removed) is a lost device.
AudioError stream_failure(Keeper& k, pa_stream* s, std::uint64_t serial, const char* call) {
  // A failed stream lets go of its context: ask the keeper's.
  pa_context* c = k.ready_context();
  // A differing serial means the keeper has moved on to another connection. The stream belonged to
  // the old one, so the new context's error code would say nothing about it.
  if (k.context_serial() != serial || !c)
    return AudioError::make(ErrorKind::ServerGone, call, "connection to the sound server lost");
  int e = pa_context_errno(c);
  auto err = map_pa_error(e, call);
  // PA_OK counts too: the stream failed while the context has no error recorded, so the connection
  // is fine and the device is what went away. Other codes keep the kind that map_pa_error chose.
  if (e == PA_ERR_KILLED || e == PA_ERR_NOENTITY || e == PA_OK) {
    err.kind = ErrorKind::DeviceLost;
    err.text = "the device was removed";
  }
  return err;
}

// PA_STREAM_IS_GOOD holds for the creating and ready states only, so a stream that was never
// connected counts as dead as well as one that failed or terminated.
bool stream_dead(pa_stream* s) { return !PA_STREAM_IS_GOOD(pa_stream_get_state(s)); }

// Call it after the connect call: an unconnected stream is not "good" and would end the wait at
// once as a failure. The predicate is tested again when on_stream_event signals the keeper, and it
// also stops on a failed state so that an error need not wait for the timeout.
Result<void> wait_ready(Keeper& k, pa_stream* s, std::uint64_t serial, const char* call) {
  const bool settled = k.wait_for([s] {
    auto st = pa_stream_get_state(s);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  });
  if (!settled)
    return tl::unexpected(AudioError::make(ErrorKind::TimedOut, call,
                                           "the sound server did not answer within " +
                                               std::to_string(k.timeout().count()) + " ms"));
  if (pa_stream_get_state(s) != PA_STREAM_READY) {
    auto e = stream_failure(k, s, serial, call);
    // At connect time a vanished device is simply not there.
    if (e.kind == ErrorKind::DeviceLost) e.kind = ErrorKind::NotFound;
    return tl::unexpected(e);
  }
  return {};
}

// Both callbacks carry no data; they make the keeper's waiters test their predicates again.
// Recorded bytes stay in the stream until someone peeks and drops them.
void on_stream_event(pa_stream*, void* keeper) { static_cast<Keeper*>(keeper)->signal(); }
void on_stream_data(pa_stream*, std::size_t, void* keeper) { static_cast<Keeper*>(keeper)->signal(); }

// Gives up the caller's reference, so `s` must not be used afterwards. The callbacks go first,
// because disconnecting changes the state and would otherwise call back with a pointer whose owner
// may be going away.
void release_stream(pa_stream* s) {
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_set_write_callback(s, nullptr, nullptr);
  pa_stream_set_overflow_callback(s, nullptr, nullptr);
  // The server may still report an underflow after we let go: the stream
  // lives on in the context until the disconnect is done, and its flag dies
  // with our stream object.
  pa_stream_set_underflow_callback(s, nullptr, nullptr);
  // A stream whose connect call was refused is still unconnected, and one that failed has nothing
  // left to disconnect; both just need the unref.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
  pa_stream_unref(s);
}

namespace {

DeviceRow sink_row(const pa_sink_info& i) {
  DeviceRow r;
  r.index = i.index;
  // PulseAudio may hand over null strings, and a std::string must not be built from one; a missing
  // name becomes empty.
  r.name = i.name ? i.name : "";
  r.description = i.description ? i.description : "";
  r.spec = i.sample_spec;
  r.monitor_source = i.monitor_source_name ? i.monitor_source_name : "";
  // A suspended sink is not idle in this sense, nor is a running one: the flag marks a sink that
  // is open with nothing playing.
  r.idle = i.state == PA_SINK_IDLE;
  return r;
}

DeviceRow source_row(const pa_source_info& i) {
  DeviceRow r;
  r.index = i.index;
  r.name = i.name ? i.name : "";
  r.description = i.description ? i.description : "";
  r.spec = i.sample_spec;
  // For a source that is not a monitor PulseAudio sets this to PA_INVALID_INDEX.
  r.monitor_of_sink = i.monitor_of_sink;
  return r;
}

// Returns 0 for "unknown". The whole string must be a number that fits 32 bits: "1234" gives 1234,
// while "12a", an empty string and null give 0.
std::uint32_t parse_pid(const char* s) {
  if (!s) return 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (end == s || *end != '\0' || v > 0xFFFFFFFFul) return 0;
  return static_cast<std::uint32_t>(v);
}

// ---------------------------------------------------------------- capture

class PulseCaptureStream final : public CaptureStream {
 public:
  PulseCaptureStream(std::shared_ptr<Keeper> k, pa_stream* s, Format f, std::uint64_t serial)
      : k_(std::move(k)), s_(s), format_(f), serial_(serial) {
    const pa_buffer_attr* a = pa_stream_get_buffer_attr(s_);
    const std::uint32_t fb = format_.bytes_per_frame();
    // Uses the size the server granted, not the one requested: 768000 bytes at 8 bytes per frame
    // make 96000 frames. Without a usable size it assumes two seconds.
    buffer_ = a && a->maxlength != static_cast<std::uint32_t>(-1) ? a->maxlength / fb : f.sample_rate_hz * 2;
  }

  ~PulseCaptureStream() override {
    Keeper::Lock l(*k_);
    // A fragment still held is given back before the stream goes. The lock ends with this body,
    // before k_ lets go of the keeper.
    if (peeked_ && !stream_dead(s_)) pa_stream_drop(s_);
    release_stream(s_);
  }

  Format format() const override { return format_; }
  std::uint32_t buffer_frames() const override { return buffer_; }

  Result<void> start() override { return cork(false, "pa_stream_cork(0)"); }
  Result<void> stop() override { return cork(true, "pa_stream_cork(1)"); }

  // Returns Ready for a dead stream too, so that the caller goes on to next_packet_frames() and
  // gets the error there. A fragment already peeked is also Ready, since it has yet to be
  // released.
  Result<WaitResult> wait(std::chrono::milliseconds timeout) override {
    Keeper::Lock l(*k_);
    WaitResult r = WaitResult::TimedOut;
    k_->wait_for(
        [&] {
          // The flag is used up here, under the lock, so a wake() made before the wait still ends
          // it, and ends just one. It goes ahead of data, which the next wait will report.
          if (woken_) {
            woken_ = false;
            r = WaitResult::Woken;
            return true;
          }
          if (stream_dead(s_) || peeked_ || readable() > 0) {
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
    if (stream_dead(s_)) return tl::unexpected(stream_failure(*k_, s_, serial_, "pa_stream_peek"));
    // Repeated calls before release_packet() return the same fragment; a second peek would
    // overwrite its timestamp.
    if (!peeked_) {
      if (readable() == 0) return 0u;
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s_, &data, &n) < 0)
        return tl::unexpected(stream_failure(*k_, s_, serial_, "pa_stream_peek"));
      // Length 0 means the buffer is empty, and then nothing may be dropped. A null pointer with a
      // length is a hole, which must be dropped like data, so it goes on as a packet.
      if (n == 0) return 0u;
      peeked_ = true;
      data_ = data;
      bytes_ = n;
      // Peeking does not consume, so readable() still includes this fragment, and now minus that
      // backlog estimates when its first frame was recorded. With 3840 bytes readable at 8 bytes
      // per frame and 48000 Hz, that is 480 frames, or 10 ms ago. The min keeps the unsigned
      // subtraction from going below zero.
      time_ns_ = monotonic_ns() - std::min<std::uint64_t>(monotonic_ns(), duration_ns(readable()));
    }
    return static_cast<std::uint32_t>(bytes_ / format_.bytes_per_frame());
  }

  // The packet borrows data_, which is valid until release_packet() drops the fragment. With
  // nothing to read it returns an empty packet and no error.
  Result<Packet> get_packet() override {
    auto n = next_packet_frames();
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return Packet{};
    Packet p;
    p.frames = *n;
    p.data = data_;
    // A hole in the record stream (no data, a length) is silence.
    p.flags = data_ ? 0u : static_cast<std::uint32_t>(kPacketSilent);
    p.device_position = position_;
    p.time_ns = time_ns_;
    return p;
  }

  Result<void> release_packet(std::uint32_t frames) override {
    Keeper::Lock l(*k_);
    // Releasing without a held fragment succeeds, so a caller may release the empty packet as
    // well.
    if (!peeked_) return {};
    // Cleared before the checks, so that a failed release is not followed by a second drop in the
    // destructor.
    peeked_ = false;
    if (stream_dead(s_)) return tl::unexpected(stream_failure(*k_, s_, serial_, "pa_stream_drop"));
    if (pa_stream_drop(s_) < 0) return tl::unexpected(stream_failure(*k_, s_, serial_, "pa_stream_drop"));
    // Advances by the whole fragment, as PulseAudio drops no less. Holes count too, which keeps
    // positions in step with the recording: after packets of 480 and 480 frames the next starts at
    // 960.
    position_ += bytes_ / format_.bytes_per_frame();
    return {};
  }

  void wake() override {
    Keeper::Lock l(*k_);
    woken_ = true;
    k_->signal();
  }

 private:
  std::size_t readable() {
    std::size_t n = pa_stream_readable_size(s_);
    // PulseAudio reports failure as the largest size_t; read as a length it would look like a huge
    // backlog.
    return n == static_cast<std::size_t>(-1) ? 0 : n;
  }
  std::uint64_t duration_ns(std::size_t bytes) const {
    return static_cast<std::uint64_t>(bytes / format_.bytes_per_frame()) * 1'000'000'000ull /
           std::max<std::uint32_t>(1, format_.sample_rate_hz);
  }
  // The dead check comes first so that the error tells a lost server from a lost device. finish()
  // takes the operation and gives its outcome.
  Result<void> cork(bool on, const char* call) {
    Keeper::Lock l(*k_);
    if (stream_dead(s_)) return tl::unexpected(stream_failure(*k_, s_, serial_, call));
    return k_->finish(pa_stream_cork(s_, on ? 1 : 0, nullptr, nullptr), call);
  }

  std::shared_ptr<Keeper> k_;
  pa_stream* s_;
  Format format_;
  std::uint64_t serial_;
  std::uint32_t buffer_ = 0;
  bool woken_ = false;
  bool peeked_ = false;
  const void* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::uint64_t time_ns_ = 0;
  std::uint64_t position_ = 0;
};

// ---------------------------------------------------------------- playback

class PulsePlaybackStream final : public RenderStream {
 public:
  PulsePlaybackStream(std::shared_ptr<Keeper> k, pa_stream* s, Format f, std::uint64_t serial, bool wake_idle)
      : k_(std::move(k)), s_(s), format_(f), serial_(serial), wake_idle_(wake_idle) {
    // The callback gets the address of the heap bool, not of this object. The destructor's
    // release_stream() clears the callback before the member is freed.
    pa_stream_set_underflow_callback(
        s_, [](pa_stream*, void* u) { *static_cast<bool*>(u) = true; }, underflow_.get());
    const pa_buffer_attr* a = pa_stream_get_buffer_attr(s_);
    // The granted target length is the buffer size that padding_frames() counts against; without
    // it a tenth of a second is assumed. It is kept at 1 or more so that callers never see an
    // empty buffer.
    buffer_ = a ? a->tlength / format_.bytes_per_frame() : f.sample_rate_hz / 10;
    if (buffer_ == 0) buffer_ = 1;
  }
  ~PulsePlaybackStream() override {
    Keeper::Lock l(*k_);
    release_stream(s_);
  }

  Format format() const override { return format_; }
  std::uint32_t buffer_frames() const override { return buffer_; }

  Result<std::uint32_t> padding_frames() override {
    Keeper::Lock l(*k_);
    if (stream_dead(s_)) return tl::unexpected(stream_failure(*k_, s_, serial_, "pa_stream_writable_size"));
    const std::size_t w = pa_stream_writable_size(s_);
    if (w == static_cast<std::size_t>(-1))
      return tl::unexpected(stream_failure(*k_, s_, serial_, "pa_stream_writable_size"));
    const std::uint32_t free_frames = static_cast<std::uint32_t>(w / format_.bytes_per_frame());
    // Queued frames are the buffer less its free part: 4800 with 1800 writable leaves 3000. After
    // an underrun the server can ask for more than the buffer holds, and the check keeps the
    // subtraction from wrapping.
    return free_frames >= buffer_ ? 0u : buffer_ - free_frames;
  }

  Result<void> write_silence(std::uint32_t frames) override {
    // One buffer of zeros, grown once: a keep-alive stream writes silence
    // every period without allocating.
    const std::size_t bytes = static_cast<std::size_t>(frames) * format_.bytes_per_frame();
    // New elements are zero bytes, which read as 0.0 in float32. The buffer does not shrink, so a
    // smaller request uses its front part.
    if (zeros_.size() < bytes) zeros_.resize(bytes);
    return write(zeros_.data(), frames);
  }

  Result<void> write(const void* data, std::uint32_t frames) override {
    Keeper::Lock l(*k_);
    if (stream_dead(s_)) return tl::unexpected(stream_failure(*k_, s_, serial_, "pa_stream_write"));
    // Returns before the underflow flag is read, so an empty write leaves the seek to the next
    // real one.
    if (frames == 0) return {};
    // After an underrun the server's read position has run past what we
    // wrote: data written at the old position would never play, so the next
    // write starts at the read position.
    const pa_seek_mode_t seek = *underflow_ ? PA_SEEK_RELATIVE_ON_READ : PA_SEEK_RELATIVE;
    *underflow_ = false;
    // With no free callback PulseAudio copies the data, so the caller may reuse its memory, and
    // write_silence() its zeros, right away.
    if (pa_stream_write(s_, data, static_cast<std::size_t>(frames) * format_.bytes_per_frame(), nullptr, 0,
                        seek) < 0)
      return tl::unexpected(stream_failure(*k_, s_, serial_, "pa_stream_write"));
    return {};
  }

  Result<void> start() override {
    if (auto r = cork(false, "pa_stream_cork(0)"); !r) return r;
    // The exchange makes this happen once, on the first start that uncorks successfully; later
    // starts just uncork.
    if (!std::exchange(wake_idle_, false)) return {};
    // An idle sink has rendered up to 2 s ahead and may rewind no further
    // than the latency the new streams asked for, so it would start late.
    // Nothing plays: suspending and resuming it restarts its clock now, at
    // the new latency, and nobody hears a difference.
    Keeper::Lock l(*k_);
    if (stream_dead(s_)) return tl::unexpected(stream_failure(*k_, s_, serial_, "pa_context_suspend_sink_by_index"));
    pa_context* c = k_->ready_context();
    const std::uint32_t sink = pa_stream_get_device_index(s_);
    if (!c || sink == PA_INVALID_INDEX) return {};
    // A sink that cannot be suspended simply starts late.
    if (!k_->finish(pa_context_suspend_sink_by_index(c, sink, 1, nullptr, nullptr), "pa_context_suspend_sink_by_index"))
      return {};
    // Unlike the suspend, a failed resume is reported, because the sink would stay suspended and
    // the stream silent.
    return k_->finish(pa_context_suspend_sink_by_index(c, sink, 0, nullptr, nullptr),
                      "pa_context_suspend_sink_by_index");
  }
  Result<void> stop() override { return cork(true, "pa_stream_cork(1)"); }

 private:
  Result<void> cork(bool on, const char* call) {
    Keeper::Lock l(*k_);
    if (stream_dead(s_)) return tl::unexpected(stream_failure(*k_, s_, serial_, call));
    return k_->finish(pa_stream_cork(s_, on ? 1 : 0, nullptr, nullptr), call);
  }

  std::shared_ptr<Keeper> k_;
  pa_stream* s_;
  Format format_;
  std::uint64_t serial_;
  bool wake_idle_;
  std::uint32_t buffer_ = 0;
  std::unique_ptr<bool> underflow_ = std::make_unique<bool>(false);  // set on the keeper's thread
  std::vector<std::byte> zeros_;
};

}  // namespace

// The channel count is cut to 8 bits, so 257 would become 1; new_float_stream() checks the range
// before calling.
pa_sample_spec float_spec(std::uint32_t rate, std::uint16_t channels) {
  pa_sample_spec s{};
  s.format = PA_SAMPLE_FLOAT32LE;
  s.rate = rate;
  s.channels = static_cast<std::uint8_t>(channels);
  return s;
}

SinkInputRow sink_input_row(const pa_sink_input_info& i) {
  SinkInputRow r;
  r.index = i.index;
  r.corked = i.corked != 0;
  r.sink = i.sink;
  if (i.proplist) {
    // A client need not set these properties. A missing process id reaches parse_pid() as null and
    // gives 0, and the names are left as they were.
    r.pid = parse_pid(pa_proplist_gets(i.proplist, PA_PROP_APPLICATION_PROCESS_ID));
    if (const char* n = pa_proplist_gets(i.proplist, PA_PROP_APPLICATION_NAME)) r.app_name = n;
    if (const char* b = pa_proplist_gets(i.proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) r.binary = b;
  }
  return r;
}

// Asks three separate questions one after the other, so a device can come or go in between: the
// default sink's name need not appear among the sinks. Any failed query discards the whole result.
Result<Snapshot> snapshot(Keeper& k) {
  auto c = k.context();
  if (!c) return tl::unexpected(c.error());
  Snapshot snap;
  auto r = k.finish(pa_context_get_server_info(
                        *c,
                        [](pa_context*, const pa_server_info* i, void* u) {
                          auto* s = static_cast<Snapshot*>(u);
                          if (i && i->default_sink_name) s->default_sink = i->default_sink_name;
                          if (i && i->default_source_name) s->default_source = i->default_source_name;
                        },
                        &snap),
                    "pa_context_get_server_info");
  if (!r) return tl::unexpected(r.error());
  r = k.finish(pa_context_get_sink_info_list(
                   *c,
                   [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                     // PulseAudio calls this once per sink with eol 0, then once more with a
                     // nonzero eol and no entry to end the list or report an error.
                     if (eol == 0 && i) static_cast<Snapshot*>(u)->sinks.push_back(sink_row(*i));
                   },
                   &snap),
               "pa_context_get_sink_info_list");
  if (!r) return tl::unexpected(r.error());
  r = k.finish(pa_context_get_source_info_list(
                   *c,
                   [](pa_context*, const pa_source_info* i, int eol, void* u) {
                     if (eol == 0 && i) static_cast<Snapshot*>(u)->sources.push_back(source_row(*i));
                   },
                   &snap),
               "pa_context_get_source_info_list");
  if (!r) return tl::unexpected(r.error());
  return snap;
}

Result<std::vector<SinkInputRow>> sink_inputs(Keeper& k) {
  auto c = k.context();
  if (!c) return tl::unexpected(c.error());
  std::vector<SinkInputRow> rows;
  auto r = k.finish(pa_context_get_sink_input_info_list(
                        *c,
                        [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
                          if (eol == 0 && i)
                            static_cast<std::vector<SinkInputRow>*>(u)->push_back(sink_input_row(*i));
                        },
                        &rows),
                    "pa_context_get_sink_input_info_list");
  if (!r) return tl::unexpected(r.error());
  return rows;
}

namespace {

// A float32 stream of `f` on the keeper's context, its state and data events
// waking the keeper. The stream's sample format is written to the last argument.
Result<pa_stream*> new_float_stream(Keeper& k, pa_context* c, const Format& f, const char* name,
                                    pa_sample_spec& spec) {
  if (f.channels == 0 || f.channels > PA_CHANNELS_MAX || f.sample_rate_hz == 0)
    return tl::unexpected(AudioError::make(ErrorKind::Unsupported, "pa_stream_new", "invalid format " + to_string(f)));
  spec = float_spec(f.sample_rate_hz, f.channels);
  pa_channel_map map;
  // The "extend" variant gives channels beyond the known layouts auxiliary positions, so every
  // count accepted above gets a valid map.
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_stream* s = pa_stream_new(c, name, &spec, &map);
  if (!s) return tl::unexpected(map_pa_error(pa_context_errno(c), "pa_stream_new"));
  // Set before the stream is connected, so that wait_ready() is woken by each state change. It
  // passes a raw keeper pointer, so the keeper must live until release_stream().
  pa_stream_set_state_callback(s, &on_stream_event, &k);
  return s;
}

// Finishes a connect call (`rc` is its result): waits until the stream is
// ready, and releases it when either step fails.
Result<void> finish_connect(Keeper& k, pa_context* c, pa_stream* s, int rc, std::uint64_t serial,
                            const char* call) {
  // The error is read before the release, whose own calls could change the context's last error.
  // After a failure the caller must not touch `s`.
  if (rc < 0) {
    auto e = map_pa_error(pa_context_errno(c), call);
    release_stream(s);
    return tl::unexpected(e);
  }
  if (auto r = wait_ready(k, s, serial, call); !r) {
    release_stream(s);
    return tl::unexpected(r.error());
  }
  return {};
}

// DONT_MOVE: when its device goes away the stream fails (device lost) instead
// of being moved to another device behind the user's back.
constexpr auto kStreamFlags =
    static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);

}  // namespace

Result<std::unique_ptr<CaptureStream>> open_device_capture(const std::shared_ptr<Keeper>& k,
                                                           const std::string& source, const Format& f,
                                                           std::uint32_t period_ms) {
  auto c = k->context();
  if (!c) return tl::unexpected(c.error());
  pa_sample_spec spec;
  auto s = new_float_stream(*k, *c, f, "quillmere capture", spec);
  if (!s) return tl::unexpected(s.error());
  pa_stream_set_read_callback(*s, &on_stream_data, k.get());
  pa_buffer_attr attr{};
  // Up to two seconds of unread audio may pile up. fragsize sets how much arrives at a time: 10 ms
  // at 48000 Hz stereo is 480 frames of 8 bytes, or 3840. A period of 0 is treated as 1 ms. The
  // playback fields are left to the server.
  attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(2'000'000, &spec));
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(std::max<std::uint32_t>(1, period_ms) * 1000ull, &spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // Taken before connecting, so that if the keeper's connection is replaced during the wait,
  // stream_failure() sees the mismatch and reports a lost server.
  const std::uint64_t serial = k->context_serial();
  const int rc = pa_stream_connect_record(*s, source.c_str(), &attr, kStreamFlags);
  if (auto r = finish_connect(*k, *c, *s, rc, serial, "pa_stream_connect_record"); !r)
    return tl::unexpected(r.error());
  // From here the stream object owns the reference; until now finish_connect() released it on
  // failure.
  return std::unique_ptr<CaptureStream>(std::make_unique<PulseCaptureStream>(k, *s, f, serial));
}

Result<std::unique_ptr<RenderStream>> open_playback(const std::shared_ptr<Keeper>& k, const std::string& sink,
                                                    const Format& f, std::uint32_t buffer_ms, bool wake_idle) {
  auto c = k->context();
  if (!c) return tl::unexpected(c.error());
  pa_sample_spec spec;
  auto s = new_float_stream(*k, *c, f, "quillmere playback", spec);
  if (!s) return tl::unexpected(s.error());
  pa_stream_set_write_callback(*s, &on_stream_data, k.get());
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // The target fill level, and with ADJUST_LATENCY roughly the whole delay: 20 ms at 48000 Hz
  // stereo is 7680 bytes. Because prebuf is 0, the read position keeps running through an
  // underrun, which is the case write() handles with its seek.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(std::max<std::uint32_t>(1, buffer_ms) * 1000ull, &spec));
  // No pre-buffering: the stream plays whatever is queued and never waits to refill.
  attr.prebuf = 0;
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  const std::uint64_t serial = k->context_serial();
  const int rc = pa_stream_connect_playback(*s, sink.c_str(), &attr, kStreamFlags, nullptr, nullptr);
  if (auto r = finish_connect(*k, *c, *s, rc, serial, "pa_stream_connect_playback"); !r)
    return tl::unexpected(r.error());
  return std::unique_ptr<RenderStream>(std::make_unique<PulsePlaybackStream>(k, *s, f, serial, wake_idle));
}

}  // namespace audio::pulse
