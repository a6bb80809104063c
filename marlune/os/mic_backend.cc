// The microphone backend: one capture endpoint, recorded on an owner thread
// ("marlune-mic-owner") that converts the device's samples to f32 and writes
// them into the tap. Failures of a run land in its failure slot and become
// a `Failed` event (and the backend's first terminal error) at the next drain.

#include <thread>

#include "marlune/os/internal/backends.h"

namespace marlune::os_detail {

namespace {

using namespace std::chrono_literals;

CaptureError library_error(const std::string& step, const audio::AudioError& e) {
  return CaptureError::during(
      CaptureError::with_detail(CaptureError::backend(step + " failed; reconnect the device and retry"),
                                audio::to_string(e)),
      CaptureOperation::Enumerate);
}

std::optional<CaptureError> permission_error(audio::MicAccess a) {
  if (a == audio::MicAccess::DeniedByUser)
    return CaptureError::permission_denied(PermissionTarget::Microphone, "microphone access was denied by the user");
  if (a == audio::MicAccess::DeniedBySystem)
    return CaptureError::permission_denied(PermissionTarget::Microphone,
                                           "microphone access was denied by the system privacy policy");
  return std::nullopt;
}

// A failure while opening or starting becomes the permission error when
// access is refused at that moment.
CaptureError remap_mic_permission_error(audio::AudioEndpoints& ep, CaptureError e) {
  // Access is asked after the failure, so a refusal made since the earlier check is the error
  // reported. If the probe fails or access is not denied, the caller's error goes through
  // unchanged.
  auto a = ep.mic_access();
  if (a) {
    if (auto p = permission_error(*a)) return *p;
  }
  return e;
}

bool handled(audio::SampleEncoding e) {
  return e == audio::SampleEncoding::F32 || e == audio::SampleEncoding::I16 || e == audio::SampleEncoding::U16 ||
         e == audio::SampleEncoding::I32;
}

// Lets another thread interrupt the owner's wait on its stream. The pointer is borrowed: the owner
// thread's body holds the stream, sets the pointer after starting it and clears it before leaving.
// wake keeps the mutex during the call, so the owner cannot clear the pointer and destroy the
// stream halfway. Before set, wake does nothing.
struct WakeHook {
  std::mutex m;
  audio::CaptureStream* stream = nullptr;
  void set(audio::CaptureStream* s) {
    std::lock_guard lk(m);
    stream = s;
  }
  void wake() {
    std::lock_guard lk(m);
    if (stream) stream->wake();
  }
};

}  // namespace

void MicFailureSlot::record(Failure f) {
  std::lock_guard lk(m);
  // The first failure wins for the whole run: recorded stays true after take, so a follow-up error
  // adds no second event. The stop flag set below is also what ends the packet loop.
  if (recorded) return;
  recorded = true;
  stop->store(true);
  pending = std::move(f);
}

std::optional<MicFailureSlot::Failure> MicFailureSlot::take() {
  std::lock_guard lk(m);
  return std::exchange(pending, std::nullopt);
}

tl::expected<void, CaptureError> check_mic_permission(audio::AudioEndpoints& ep) {
  auto a = ep.mic_access();
  // A probe that fails counts as undetermined: it does not refuse.
  if (!a) return {};
  if (auto p = permission_error(*a)) return tl::unexpected(*p);
  return {};
}

tl::expected<audio::EndpointInfo, CaptureError> find_input_device(audio::AudioEndpoints& ep,
                                                                  const std::optional<std::string>& device) {
  if (!device) {
    auto d = ep.default_endpoint(audio::Direction::Capture);
    if (!d) return tl::unexpected(library_error("enumerate microphone devices", d.error()));
    if (!*d) return tl::unexpected(CaptureError(CaptureError::DeviceNotFound{}));
    return **d;
  }
  auto all = ep.list_endpoints(audio::Direction::Capture);
  if (!all) return tl::unexpected(library_error("enumerate microphone devices", all.error()));
  // The unique id selects first; a friendly name selects only when it is unique.
  for (const auto& e : *all)
    if (e.id == *device) return e;
  // Unlike the render lookup, the scan goes on after a match: two microphones named "USB Mic" give
  // AmbiguousDevice, so neither is recorded by chance.
  std::optional<audio::EndpointInfo> found;
  for (const auto& e : *all) {
    if (e.name != *device) continue;
    if (found) return tl::unexpected(CaptureError(CaptureError::AmbiguousDevice{}));
    found = e;
  }
  if (!found) return tl::unexpected(CaptureError(CaptureError::DeviceNotFound{}));
  return *found;
}

tl::expected<NativeFormat, CaptureError> check_input_config(const std::optional<audio::Format>& f) {
  if (!f)
    return tl::unexpected(library_error("query microphone input configuration",
                                        audio::AudioError::make(audio::ErrorKind::Failed, "format", "no format")));
  if (f->sample_rate_hz == 0 || f->channels == 0)
    return tl::unexpected(CaptureError::invalid_argument("native microphone rate and channels must be positive"));
  if (f->channels > 2)
    return tl::unexpected(CaptureError::unsupported_output_format("native microphone channels must be one or two"));
  return NativeFormat{f->sample_rate_hz, f->channels};
}

tl::expected<std::unique_ptr<MicrophoneBackend>, CaptureError> MicrophoneBackend::create(
    std::shared_ptr<audio::AudioEndpoints> ep, std::optional<std::string> device) {
  if (auto p = check_mic_permission(*ep); !p) return tl::unexpected(p.error());
  auto dev = find_input_device(*ep, device);
  if (!dev) return tl::unexpected(dev.error());
  auto f = device_format_result(check_input_config(dev->mix_format));
  if (!f) return tl::unexpected(f.error());
  // The request is stored as given, not the device found. With none given, each start looks up the
  // default of that moment, and native_ serves to notice when its format differs.
  return std::unique_ptr<MicrophoneBackend>(new MicrophoneBackend(std::move(ep), std::move(device), *f));
}

// The initialiser list calls make_channel twice, so its sender and receiver do not belong
// together; the body replaces both with the ends of one channel before anything is sent.
MicrophoneBackend::MicrophoneBackend(std::shared_ptr<audio::AudioEndpoints> ep, std::optional<std::string> device,
                                     NativeFormat f)
    : ep_(std::move(ep)),
      device_(std::move(device)),
      native_(f),
      own_events_tx_(make_channel<CaptureNotice>().first),
      own_events_rx_(make_channel<CaptureNotice>().second),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      slot_(std::make_shared<MicFailureSlot>()) {
  // One channel for both ends.
  auto [tx, rx] = make_channel<CaptureNotice>();
  own_events_tx_ = std::move(tx);
  own_events_rx_ = std::move(rx);
  slot_->stop = stop_;
}

MicrophoneBackend::~MicrophoneBackend() { shutdown(); }

// Gathers what has not been polled yet into pending_: first queued events, then the run's failure
// if there is one. DeviceLost is the starting value and stays for DeviceGone, the case that
// neither test names.
void MicrophoneBackend::drain() {
  while (auto e = own_events_rx_.try_recv()) pending_.push_back(std::move(*e));
  auto f = slot_->take();
  if (!f) return;
  CaptureError err = CaptureError(CaptureError::DeviceLost{});
  if (std::holds_alternative<MicFailureSlot::CallbackFailure>(*f))
    err = CaptureError::backend("microphone data callback panicked; reopen the stream and retry");
  else if (auto* text = std::get_if<std::string>(&*f))
    err = CaptureError::backend("microphone capture failed: " + *text);
  // The earliest failure is kept, and neither start nor stop clears it, so later starts return it
  // and a new backend is needed.
  if (!first_terminal_) first_terminal_ = err;
  pending_.push_back(CaptureNotice::failed(err));
}

tl::expected<void, CaptureError> MicrophoneBackend::start(NativeTap sink) {
  // Pulls in a failure the last run left behind, so the test below sees it even if no one polled.
  drain();
  if (first_terminal_) return tl::unexpected(*first_terminal_);
  if (owner_) {
    if (!stop_->load()) return {};
    (void)stop();
  }
  // Flag and slot are new for each run and belong together; a late failure of an older thread
  // lands in its own slot, not in this run's.
  stop_ = std::make_shared<std::atomic<bool>>(false);
  slot_ = std::make_shared<MicFailureSlot>();
  slot_->stop = stop_;
  auto hook = std::make_shared<WakeHook>();
  wake_ = std::make_shared<std::function<void()>>([hook] { hook->wake(); });
  auto [ready_tx, ready_rx] = make_channel<Readiness>();
  const NativeFormat expected = native_;
  auto body = [ep = ep_, device = device_, expected, sink, stop = stop_, slot = slot_, hook,
               ready = ready_tx]() mutable -> OwnerOutcome {
    auto fail = [&](CaptureError e) {
      ready.send(tl::unexpected(std::move(e)));
      return OwnerOutcome{};
    };
    if (auto p = check_mic_permission(*ep); !p) return fail(p.error());
    auto dev = find_input_device(*ep, device);
    if (!dev) return fail(dev.error());
    auto cfg = check_input_config(dev->mix_format);
    if (!cfg) return fail(cfg.error());
    // The tap was built for native_, so samples in another layout would be misread. A change from
    // 48000 Hz stereo to 44100 Hz mono fails here with both formats in the error, from which start
    // then stores the new one.
    if (*cfg != expected)
      return fail(CaptureError::NativeFormatChanged{expected.rate, expected.channels, cfg->rate, cfg->channels});
    auto s = ep->open_capture({.kind = audio::CaptureKind::Input, .endpoint_id = dev->id});
    if (!s) return fail(remap_mic_permission_error(*ep, map_audio_error(s.error(), CaptureOperation::Start)));
    audio::CaptureStream& stream = **s;
    const audio::Format f = stream.format();
    if (!handled(f.encoding))
      return fail(CaptureError::unsupported_output_format("microphone sample encoding is unsupported"));
    if (auto r = stream.start(); !r)
      return fail(remap_mic_permission_error(
          *ep, CaptureError::backend("microphone stream could not be started: " + audio::to_string(r.error()))));
    hook->set(&stream);
    // A false result means that the caller no longer waits, so no one would take over this run and
    // the thread ends.
    if (!ready.send(Readiness{})) {
      hook->set(nullptr);
      return {};
    }
    ready.reset();
    // One second of audio, reused by every packet; grows only for a larger one.
    std::vector<float> converted;
    converted.reserve(std::max<std::size_t>(1, static_cast<std::size_t>(f.sample_rate_hz) * f.channels));
    bool server_gone = false;
    auto stream_failed = [&](const audio::AudioError& e) {
      // A vanished sound server is not the device's failure: idle until
      // stopped, so the session sees a stall and reopens.
      if (e.kind == audio::ErrorKind::ServerGone)
        server_gone = true;
      else if (e.kind == audio::ErrorKind::DeviceLost)
        slot->record(MicFailureSlot::DeviceGone{});
      else
        slot->record(audio::to_string(e));
    };
    while (!stop->load() && !server_gone) {
      auto w = stream.wait(100ms);
      if (!w) {
        stream_failed(w.error());
        break;
      }
      // Takes the queued packets before waiting again. The breaks leave just this loop; after an
      // error the outer one ends too, because stream_failed has set either server_gone or, through
      // the slot, the stop flag.
      for (;;) {
        if (stop->load()) break;
        auto n = stream.next_packet_frames();
        if (!n) {
          stream_failed(n.error());
          break;
        }
        if (*n == 0) break;
        auto p = stream.get_packet();
        if (!p) {
          stream_failed(p.error());
          break;
        }
        try {
          const std::size_t samples = static_cast<std::size_t>(p->frames) * f.channels;
          // A packet marked silent hands on null with its sample count, so its data pointer is not
          // relied on. 480 stereo frames make 960 samples.
          const void* data = (p->flags & audio::kPacketSilent) ? nullptr : p->data;
          if (auto c = convert_to_f32(data, samples, f.encoding, converted); !c) throw std::runtime_error("encoding");
          if (p->flags & audio::kPacketDiscontinuity) sink.loss->mark_discontinuity();
          sink.write(converted);
        } catch (...) {
          slot->record(MicFailureSlot::CallbackFailure{});
        }
        // Outside the try block, so a packet is given back even when its conversion or write
        // threw; the recorded failure then ends the loop at the next stop test.
        if (auto r = stream.release_packet(p->frames); !r) {
          stream_failed(r.error());
          break;
        }
      }
    }
    // Must come before the return, which destroys the stream: a later wake would use a dangling
    // pointer. The idle sleep after a server loss cannot be woken, so a stop may wait about 100 ms
    // for it.
    hook->set(nullptr);
    while (server_gone && !stop->load()) std::this_thread::sleep_for(100ms);
    return {};
  };
  ready_tx.reset();
  auto t = OwnerThread::spawn("marlune-mic-owner", std::move(body));
  if (!t) {
    stop_->store(true);
    return tl::unexpected(worker_creation_error("pulse microphone capture owner", t.error()));
  }
  auto r = await_readiness(ready_rx, stop_, *t, "microphone capture owner", [hook] { hook->wake(); });
  if (!r) {
    // Takes over the new format, so that a start with a tap rebuilt for it passes the owner's
    // comparison. This start still fails.
    if (auto* nf = r.error().root().as<CaptureError::NativeFormatChanged>()) native_ = {nf->to_rate, nf->to_channels};
    return r;
  }
  owner_.emplace(std::move(*t));
  // Forgotten only after success, so that the next stop acts on this run instead of answering with
  // an earlier result.
  stop_result_.reset();
  return {};
}

tl::expected<void, CaptureError> MicrophoneBackend::stop() {
  // Repeated stops return the first result and do not send its event again.
  if (stop_result_) return *stop_result_;
  stop_->store(true);
  tl::expected<void, CaptureError> result;
  if (owner_) {
    // The flag is set before the wake, so the loop finds it as soon as its wait ends.
    if (wake_) (*wake_)();
    auto outcome = owner_->join_raw();
    owner_.reset();
    if (!outcome) {
      auto e = CaptureError::during(CaptureError::backend("microphone capture owner panicked"), CaptureOperation::Join);
      own_events_tx_.send(CaptureNotice::worker_failed(e));
      result = tl::unexpected(e);
    }
  }
  // Runs after the join, when the thread can record nothing more, so a failure from its last
  // packets is not missed.
  drain();
  stop_result_ = result;
  return result;
}

void MicrophoneBackend::shutdown() { (void)stop(); }

std::optional<CaptureNotice> MicrophoneBackend::poll_event() {
  // Drains on each call, then hands out one event, oldest first.
  drain();
  if (pending_.empty()) return std::nullopt;
  CaptureNotice n = std::move(pending_.front());
  pending_.pop_front();
  return n;
}

}  // namespace marlune::os_detail
