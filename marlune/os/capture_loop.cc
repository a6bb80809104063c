// The packet loop of the loopback owners, and the silent keep-alive stream.

#include <thread>

#include "marlune/os/internal/owner.h"

namespace marlune::os_detail {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdlePoll = 100ms;  // the same bound as a capture wait

CaptureError mapped(const audio::AudioError& e, CaptureOperation op) { return map_audio_error(e, op); }

// A failure of the keep-alive stream names it, so that it is not taken for
// the capture's own.
audio::AudioError keepalive_failure(audio::AudioError e) {
  // A call named "start" becomes "silent keepalive start"; an empty name becomes "silent keepalive
  // stream".
  e.call = "silent keepalive " + (e.call.empty() ? std::string("stream") : e.call);
  return e;
}

// The started state of one capture; stops what it started exactly once.
struct StreamLifecycle {
  // Both pointers are borrowed from the CaptureClients of capture_loop, which must outlive this
  // object because the destructor may still stop the streams.
  audio::CaptureStream* capture = nullptr;
  audio::RenderStream* keepalive = nullptr;
  bool capture_started = false;
  bool render_started = false;

  // Each flag is cleared before its stop call, so a failed stop is not tried again by a later call
  // or by the destructor. A capture failure does not keep the render stream from being stopped;
  // both errors are collected.
  std::optional<CaptureError> stop_streams() {
    std::vector<CaptureError> failures;
    if (capture_started) {
      capture_started = false;
      if (auto r = capture->stop(); !r) failures.push_back(mapped(r.error(), CaptureOperation::Stop));
    }
    if (render_started) {
      render_started = false;
      if (auto r = keepalive->stop(); !r)
        failures.push_back(mapped(keepalive_failure(r.error()), CaptureOperation::Stop));
    }
    return combine_failures(failures);
  }
  ~StreamLifecycle() { stop_streams(); }
};

// Starts the keep-alive first and the capture only if that worked, then sends exactly one
// readiness answer. True means that the streams run and the answer was received; on false,
// whatever had started has been stopped again.
bool start_streams(StreamLifecycle& life, Sender<Readiness>& ready) {
  std::optional<CaptureError> failure;
  if (life.keepalive) {
    // The buffer is filled before the stream starts, so that playback has silence to play from its
    // first frame.
    if (auto r = fill_keepalive_silence(*life.keepalive); !r) {
      failure = CaptureError::during(r.error(), CaptureOperation::Start);
    } else if (auto s = life.keepalive->start(); !s) {
      failure = CaptureError::during(mapped(keepalive_failure(s.error()), CaptureOperation::Start),
                                     CaptureOperation::Start);
    } else {
      life.render_started = true;
    }
  }
  if (!failure) {
    if (auto s = life.capture->start(); !s)
      failure = mapped(s.error(), CaptureOperation::Start);
    else
      life.capture_started = true;
  }
  if (!failure) {
    if (ready.send(Readiness{})) return true;
    life.stop_streams();  // nobody waits any more
    return false;
  }
  std::vector<CaptureError> rollback;
  // The streams are stopped before the failure is sent, so that errors of the rollback can be
  // attached to the start failure.
  if (auto r = life.stop_streams()) rollback.push_back(*r);
  ready.send(tl::unexpected(*combine_failures(rollback, *failure)));
  return false;
}

// Sends the failure event before stopping the streams, so a slow stop does not delay it. Stop
// failures therefore appear only in the outcome, not in the event. Without an ending no event is
// sent and the outcome has no terminal error.
OwnerOutcome finish_capture(std::optional<CaptureError> ending, StreamLifecycle& life, Sender<CaptureNotice>& events) {
  if (ending) events.send(CaptureNotice::failed(*ending));
  OwnerOutcome o;
  if (auto r = life.stop_streams()) o.failures = flatten_failures(*r);
  o.terminal = std::move(ending);
  return o;
}

}  // namespace

tl::expected<std::unique_ptr<audio::RenderStream>, CaptureError> open_keepalive_stream(
    audio::AudioEndpoints& endpoints, const std::string& endpoint_id, const audio::Format& format) {
  auto s = endpoints.open_render({.endpoint_id = endpoint_id, .format = format, .wake_endpoint = true});
  if (!s) return tl::unexpected(mapped(keepalive_failure(s.error()), CaptureOperation::Start));
  // Must be refused here: fill_keepalive_silence would find no free frames in such a buffer and
  // report success without writing anything.
  if ((*s)->buffer_frames() == 0)
    return tl::unexpected(CaptureError::backend("silent keepalive has an empty render buffer"));
  return std::move(*s);
}

// Tops the buffer up to full: with 480 frames of buffer and 100 still queued, 380 are written. The
// flag behind server_gone is set only when a stream call fails; on success and on a bad padding
// value it keeps its old content.
tl::expected<void, CaptureError> fill_keepalive_silence(audio::RenderStream& s, bool* server_gone) {
  auto failure = [server_gone](const audio::AudioError& e) {
    if (server_gone) *server_gone = e.kind == audio::ErrorKind::ServerGone;
    return tl::unexpected(mapped(keepalive_failure(e), CaptureOperation::Start));
  };
  auto padding = s.padding_frames();
  if (!padding) return failure(padding.error());
  // The subtraction below is unsigned and would wrap to a huge frame count if the padding were
  // larger than the buffer.
  if (*padding > s.buffer_frames())
    return tl::unexpected(CaptureError::backend("silent keepalive padding exceeds buffer size"));
  const std::uint32_t free_frames = s.buffer_frames() - *padding;
  if (free_frames == 0) return {};
  if (auto r = s.write_silence(free_frames); !r) return failure(r.error());
  return {};
}

// The outer loop waits for audio, the inner one empties the queue of packets. Errors are gathered
// in ending, and the streams are stopped in one place at the end. The clients parameter owns the
// streams for the whole run.
OwnerOutcome capture_loop(CaptureClients clients, NativeTap sink, StopFlag stop, Sender<Readiness> ready,
                          Sender<CaptureNotice> events) {
  audio::CaptureStream& capture = *clients.capture;
  const std::size_t channels = clients.channels;
  // Every silent packet is written from this zero buffer: nothing is
  // allocated once the capture runs.
  const std::vector<float> silence(static_cast<std::size_t>(capture.buffer_frames()) * channels, 0.0f);

  StreamLifecycle life;
  life.capture = clients.capture.get();
  life.keepalive = clients.keepalive.get();
  // The start error has already gone out through ready, so the outcome stays empty and no event is
  // sent.
  if (!start_streams(life, ready)) return {};
  ready.reset();

  std::optional<CaptureError> ending;
  bool server_gone = false;
  // Translates a stream error and records whether the server went away, which the mapped error no
  // longer tells as a kind of its own.
  auto failed = [&](const audio::AudioError& e) {
    server_gone = e.kind == audio::ErrorKind::ServerGone;
    return mapped(e, CaptureOperation::Start);
  };
  auto stopping = [&] { return stop->load(); };
  while (!ending && !stopping()) {
    // The wait is bounded so that a raised stop flag is noticed even while no packet arrives.
    auto w = capture.wait(100ms);
    if (!w) {
      ending = failed(w.error());
      break;
    }
    if (stopping()) break;
    if (life.keepalive) {
      if (auto r = fill_keepalive_silence(*life.keepalive, &server_gone); !r) {
        ending = r.error();
        break;
      }
    }
    while (!stopping()) {
      auto n = capture.next_packet_frames();
      if (!n) {
        ending = failed(n.error());
        break;
      }
      if (*n == 0) break;
      auto p = capture.get_packet();
      if (!p) {
        ending = failed(p.error());
        break;
      }
      // A fault found while the packet is held waits here until release_packet has run, so that
      // leaving the loop does not keep the packet. If the release fails too, its error becomes the
      // ending instead.
      std::optional<CaptureError> pending;
      const std::size_t samples = static_cast<std::size_t>(p->frames) * channels;
      try {
        // Checked before the silent case because that case takes a span of this length from the
        // zero buffer. With 480 stereo frames of buffer, more than 960 samples would reach past
        // its end.
        if (samples > silence.size()) {
          pending = CaptureError::backend("audio packet exceeds capture buffer size");
        } else if (p->flags & audio::kPacketSilent) {
          // The mark is set before the write, so that the loss is known before the samples that
          // follow it.
          if (p->flags & audio::kPacketDiscontinuity) sink.loss->mark_discontinuity();
          // Silent packets are written as zeros instead of being skipped, so the tap still
          // receives their full length. Their data pointer is not looked at.
          sink.write(std::span<const float>(silence.data(), samples));
        } else if (samples == 0) {
        } else if (!p->data) {
          // Empty packets are passed over before this test, so a null pointer is an error only
          // when there are samples to read.
          pending = CaptureError::backend("audio stream returned a null non-silent packet");
        } else {
          if (p->flags & audio::kPacketDiscontinuity) sink.loss->mark_discontinuity();
          sink.write(std::span<const float>(static_cast<const float*>(p->data), samples));
        }
      } catch (...) {
        // Catching here keeps an exception of the sink from skipping the release below and from
        // leaving the owner's thread function.
        pending = CaptureError::backend("audio capture sink panicked");
      }
      if (auto r = capture.release_packet(p->frames); !r) {
        ending = failed(r.error());
        break;
      }
      if (pending) {
        ending = std::move(pending);
        break;
      }
      if (life.keepalive) {
        // Topped up after each packet as well, since a long run of packets would otherwise keep
        // the loop away from the refill after the wait.
        if (auto r = fill_keepalive_silence(*life.keepalive, &server_gone); !r) {
          ending = r.error();
          break;
        }
      }
    }
  }
  if (ending && server_gone) {
    // The sound server went away: nothing is left to stop, and this is not
    // the device's failure. The owner idles until it is stopped, so the
    // session sees a stall and reopens once a server answers again.
    life.capture_started = false;
    // With both flags down, stop_streams makes no call on streams whose server is gone.
    life.render_started = false;
    // Without an ending, finish_capture sends no failure event and the outcome carries no terminal
    // error.
    ending.reset();
    while (!stopping()) std::this_thread::sleep_for(kIdlePoll);
  }
  // A loop that ended on its own raises the flag first, so that the
  // backend's next start knows this owner is done before the event arrives.
  if (ending) stop->store(true);
  return finish_capture(std::move(ending), life, events);
}

std::uint32_t own_pid() { return audio::current_pid(); }

}  // namespace marlune::os_detail
