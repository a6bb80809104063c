// The two loopback backends: system loopback (what a render endpoint plays)
// and process loopback (what one process tree plays). Both keep every stream
// on one owner thread that ends in the shared packet loop.

#include "marlune/os/internal/backends.h"

namespace marlune::os_detail {

namespace {

// Process loopback and exclusion captures are opened without a format; this is what the backends
// announce for them and what a tap must match.
const NativeFormat kProcessFormat{48000, 2};

NativeTap clone_tap(const NativeTap& t) { return t; }

}  // namespace

// ---------------------------------------------------------------- endpoint lookup

tl::expected<audio::EndpointInfo, CaptureError> find_render_endpoint(audio::AudioEndpoints& ep,
                                                                     const std::optional<std::string>& device,
                                                                     CaptureOperation op) {
  // The default is looked up on each call, so a start after the default changed records the new
  // one. Success with an empty value means that there is no default, which is reported apart from
  // a layer error.
  if (!device) {
    auto d = ep.default_endpoint(audio::Direction::Render);
    if (!d) return tl::unexpected(map_audio_error(d.error(), op));
    if (!*d) return tl::unexpected(CaptureError::during(CaptureError(CaptureError::DeviceNotFound{}), op));
    return **d;
  }
  auto all = ep.list_endpoints(audio::Direction::Render);
  if (!all) return tl::unexpected(map_audio_error(all.error(), op));
  // Ids are unique; the friendly name still selects, as the first match.
  for (const auto& e : *all)
    if (e.id == *device) return e;
  // A second pass, so that an id wins over an equal name earlier in the list. Endpoints with an
  // unreadable name are skipped, or an empty request could select one by it.
  for (const auto& e : *all)
    if (!e.name.empty() && e.name == *device) return e;
  return tl::unexpected(CaptureError(CaptureError::DeviceNotFound{}));
}

// ---------------------------------------------------------------- system loopback

SystemLoopbackBackend::SystemLoopbackBackend(std::shared_ptr<audio::AudioEndpoints> ep, bool exclude_self,
                                             std::optional<std::string> device)
    : ep_(std::move(ep)), device_(std::move(device)), exclude_self_(exclude_self) {
  // A constructor cannot return a failure: a format that cannot be read is kept in
  // deferred_format_error_ and comes out of start.
  refresh_format();
}

SystemLoopbackBackend::~SystemLoopbackBackend() { shutdown(); }

void SystemLoopbackBackend::with_exclude_pids(std::vector<std::uint32_t> pids) {
  exclude_pids_ = std::move(pids);
  deferred_format_error_.reset();
  refresh_format();
}

// Reduces both exclusion settings to one root pid, or to none. With exclude_self_ off, {12, 12}
// gives 12 and {12, 15} is refused, naming 15. With it on, the list may hold our own pid and no
// other. No exclusion at all is a success with an empty value.
tl::expected<std::optional<std::uint32_t>, CaptureError> SystemLoopbackBackend::resolve_exclusion() const {
  std::optional<std::uint32_t> root;
  if (exclude_self_)
    root = own_pid();
  else if (!exclude_pids_.empty())
    root = exclude_pids_.front();
  for (auto pid : exclude_pids_) {
    // Tested before the root comparison, because in a list of {0} the root is 0 itself and would
    // compare equal.
    if (pid == 0) return tl::unexpected(CaptureError::invalid_argument("exclude_pids: pid 0 is not a valid process id"));
    if (pid != *root)
      return tl::unexpected(CaptureError::invalid_argument(
          "exclude_pids: pid " + std::to_string(pid) + " is outside the single process tree the platform can exclude (root " +
          std::to_string(*root) + "); one process tree can be excluded per capture"));
  }
  return root;
}

bool SystemLoopbackBackend::excluding(const std::optional<std::uint32_t>& root) const {
  // A monitor cannot leave a tree out; where the platform cannot either, the
  // whole device is captured.
  return root.has_value() && ep_->capabilities().exclude_tree;
}

void SystemLoopbackBackend::refresh_format() {
  auto root = resolve_exclusion();
  // An invalid exclusion also lands on the fixed format and stores no error, since start resolves
  // the exclusion first and reports it from there. root is the result, *root the optional pid
  // inside it.
  if (!root || excluding(*root)) {
    deferred_format_error_.reset();
    native_ = kProcessFormat;
    return;
  }
  auto f = query_endpoint_format();
  if (f) {
    native_ = *f;
    deferred_format_error_.reset();
  } else {
    deferred_format_error_ = f.error();
  }
}

tl::expected<NativeFormat, CaptureError> SystemLoopbackBackend::query_endpoint_format() {
  auto e = find_render_endpoint(*ep_, device_, CaptureOperation::Start);
  if (!e) return tl::unexpected(e.error());
  tl::expected<NativeFormat, CaptureError> f =
      e->mix_format ? tl::expected<NativeFormat, CaptureError>(
                          NativeFormat{e->mix_format->sample_rate_hz, e->mix_format->channels})
                    : tl::unexpected(CaptureError::during(
                          CaptureError::backend("output device format query returned no description; retry discovery"),
                          CaptureOperation::Enumerate));
  // The channel count is not limited here. The stricter test, validate_mix_format, runs on the
  // owner thread before the stream is opened.
  return device_format_result(std::move(f));
}

NativeFormat SystemLoopbackBackend::native_format() {
  // Without an owner the device is asked again, so a changed format shows up before a tap is built
  // for it. During a run the answer must stay what the running tap was built for.
  if (!owner_) refresh_format();
  return native_;
}

// Success means that the owner thread has reported ready. Argument and platform checks run on the
// caller's thread; finding the endpoint and opening streams happen on the owner thread, whose
// failures come back through the readiness channel.
tl::expected<void, CaptureError> SystemLoopbackBackend::start(NativeTap sink) {
  auto root = resolve_exclusion();
  if (!root) return tl::unexpected(root.error());
  // The sound server records a monitor whole: leaving our own sounds out is
  // refused here, so the caller decides to capture the whole device instead.
  if (exclude_self_ && !ep_->capabilities().exclude_tree)
    return tl::unexpected(CaptureError(CaptureError::UnsupportedOsVersion{}));
  if (owner_) {
    if (!stop_->load()) return {};
    // The owner ended on its own after a failure: start afresh rather than
    // answer success and deliver nothing.
    (void)shutdown_owner(mailbox_, std::exchange(owner_, std::nullopt));
  }
  // Handed out once and then cleared, so the next start tries the device itself instead of
  // repeating an old failure.
  if (deferred_format_error_) {
    auto e = *deferred_format_error_;
    deferred_format_error_.reset();
    return tl::unexpected(e);
  }
  // Where the platform cannot exclude, exclude_self_ has been refused above, while a list of pids
  // alone falls through to whole-device capture.
  const bool exclude = excluding(*root);
  const NativeFormat tap{sink.rate, sink.channels};
  if (exclude) {
    if (auto r = check_sink_format(kProcessFormat, tap); !r) return r;
  }
  // A new flag for each run: setting the old one back to false could revive a thread that still
  // holds it.
  stop_ = std::make_shared<std::atomic<bool>>(false);
  auto [ready_tx, ready_rx] = make_channel<Readiness>();
  auto [event_tx, event_rx] = make_channel<CaptureNotice>();
  // Everything is captured by value and the backend itself is not captured, so the thread touches
  // none of its members.
  auto body = [ep = ep_, device = device_, root = exclude ? *root : std::optional<std::uint32_t>(),
               sink = clone_tap(sink), stop = stop_, ready = ready_tx, events = event_tx]() mutable -> OwnerOutcome {
    CaptureClients clients;
    auto e = find_render_endpoint(*ep, device, CaptureOperation::Start);
    if (!e) {
      ready.send(tl::unexpected(e.error()));
      return {};
    }
    // Judged as an error in whole-device mode alone. With an exclusion a bad mix does not stop the
    // start; it makes the keep-alive use kProcessFormat.
    auto mix = validate_mix_format(e->mix_format);
    if (!root) {
      if (!mix) {
        ready.send(tl::unexpected(mix.error()));
        return {};
      }
      if (auto r = check_sink_format(*mix, {sink.rate, sink.channels}); !r) {
        ready.send(tl::unexpected(r.error()));
        return {};
      }
    }
    // The keep-alive plays into the sink in both modes: it keeps an idle
    // sink rendering in real time at a short latency, so a stream that
    // starts is recorded from its first moment rather than after the block
    // an idle sink renders ahead. Left out of an exclusion (it is ours), it
    // is never heard.
    if (ep->capabilities().keepalive_needed) {
      const NativeFormat kf = mix ? *mix : kProcessFormat;
      auto k = open_keepalive_stream(*ep, e->id, audio::Format{kf.rate, kf.channels, audio::SampleEncoding::F32});
      if (!k) {
        ready.send(tl::unexpected(CaptureError::during(k.error(), CaptureOperation::Start)));
        return {};
      }
      clients.keepalive = std::move(*k);
    }
    if (root) {
      // Every other stream of the endpoint, summed.
      auto s = ep->open_capture({.kind = audio::CaptureKind::ProcessLoopback,
                                 .endpoint_id = e->id,
                                 .pid = *root,
                                 .scope = audio::ProcessScope::AllButTree});
      if (!s) {
        ready.send(tl::unexpected(map_audio_error(s.error(), CaptureOperation::Start)));
        return {};
      }
      clients.capture = std::move(*s);
      clients.channels = 2;
    } else {
      // mix holds a value here, since the whole-device branch above returned otherwise. It has
      // also been checked against the tap, so the stream is asked for the rate and channels the
      // tap takes.
      const audio::Format format{mix->rate, mix->channels, audio::SampleEncoding::F32};
      auto s = ep->open_capture({.kind = audio::CaptureKind::Loopback, .endpoint_id = e->id, .format = format});
      if (!s) {
        ready.send(tl::unexpected(map_audio_error(s.error(), CaptureOperation::Start)));
        return {};
      }
      clients.capture = std::move(*s);
      clients.channels = mix->channels;
    }
    return capture_loop(std::move(clients), std::move(sink), stop, std::move(ready), std::move(events));
  };
  // The thread has copies of both senders. Dropping these leaves it the last holder, so a thread
  // that ends without reporting closes the channel instead of leaving the wait below hanging.
  ready_tx.reset();
  event_tx.reset();
  auto t = OwnerThread::spawn("marlune-wasapi-system", std::move(body));
  if (!t) {
    stop_->store(true);
    return tl::unexpected(worker_creation_error("system capture owner", t.error()));
  }
  auto r = await_readiness(ready_rx, stop_, *t, "system capture owner");
  if (!r) return r;
  // Set after readiness, so a failed start leaves no owner behind and the next one begins from
  // nothing. The mailbox likewise gets a receiver only for a run that came up.
  owner_.emplace(std::move(*t));
  install_event_receiver(mailbox_, std::move(event_rx));
  return {};
}

tl::expected<void, CaptureError> SystemLoopbackBackend::stop() {
  // The flag goes first so that the owner can end while shutdown_owner deals with it; it is null
  // until a first start. std::exchange empties owner_, so a second stop has no thread to handle.
  if (stop_) stop_->store(true);
  // A failing stop is reported here, once; the next start does not repeat it
  // (that would fail a reopen once for nothing).
  return shutdown_owner(mailbox_, std::exchange(owner_, std::nullopt));
}

void SystemLoopbackBackend::shutdown() { (void)stop(); }

std::optional<CaptureNotice> SystemLoopbackBackend::poll_event() { return poll_mailbox(mailbox_); }

// ---------------------------------------------------------------- process loopback

ProcessLoopbackBackend::ProcessLoopbackBackend(std::shared_ptr<audio::AudioEndpoints> ep, std::uint32_t target_pid,
                                               bool include_tree)
    : ep_(std::move(ep)), target_pid_(target_pid), include_tree_(include_tree) {}

ProcessLoopbackBackend::~ProcessLoopbackBackend() { shutdown(); }

// Unlike in the system backend, a running capture is answered before the settings are checked, and
// neither an endpoint lookup nor a keep-alive is involved.
tl::expected<void, CaptureError> ProcessLoopbackBackend::start(NativeTap sink) {
  if (owner_) {
    if (!stop_->load()) return {};
    (void)shutdown_owner(mailbox_, std::exchange(owner_, std::nullopt));
  }
  if (target_pid_ == 0) return tl::unexpected(CaptureError::invalid_argument("target_pid must be positive"));
  if (auto r = check_sink_format(kProcessFormat, {sink.rate, sink.channels}); !r) return r;
  if (!ep_->capabilities().process_loopback)
    return tl::unexpected(CaptureError(CaptureError::UnsupportedOsVersion{}));
  stop_ = std::make_shared<std::atomic<bool>>(false);
  auto [ready_tx, ready_rx] = make_channel<Readiness>();
  auto [event_tx, event_rx] = make_channel<CaptureNotice>();
  const auto scope = include_tree_ ? audio::ProcessScope::Tree : audio::ProcessScope::Process;
  auto body = [ep = ep_, pid = target_pid_, scope, sink = clone_tap(sink), stop = stop_, ready = ready_tx,
               events = event_tx]() mutable -> OwnerOutcome {
    // No endpoint id is given: the pid and the scope choose what is recorded. Whether the process
    // still exists is not tested beforehand; an error from the open comes back through readiness.
    auto s = ep->open_capture({.kind = audio::CaptureKind::ProcessLoopback, .pid = pid, .scope = scope});
    if (!s) {
      ready.send(tl::unexpected(map_audio_error(s.error(), CaptureOperation::Start)));
      return {};
    }
    CaptureClients clients;
    clients.capture = std::move(*s);
    clients.channels = 2;
    return capture_loop(std::move(clients), std::move(sink), stop, std::move(ready), std::move(events));
  };
  ready_tx.reset();
  event_tx.reset();
  auto t = OwnerThread::spawn("marlune-wasapi-process", std::move(body));
  if (!t) {
    stop_->store(true);
    return tl::unexpected(worker_creation_error("process capture owner", t.error()));
  }
  auto r = await_readiness(ready_rx, stop_, *t, "process capture owner");
  if (!r) return r;
  owner_.emplace(std::move(*t));
  install_event_receiver(mailbox_, std::move(event_rx));
  return {};
}

tl::expected<void, CaptureError> ProcessLoopbackBackend::stop() {
  if (stop_) stop_->store(true);
  return shutdown_owner(mailbox_, std::exchange(owner_, std::nullopt));
}

// The result is dropped because the destructor, which calls this, cannot report it.
void ProcessLoopbackBackend::shutdown() { (void)stop(); }

std::optional<CaptureNotice> ProcessLoopbackBackend::poll_event() { return poll_mailbox(mailbox_); }

}  // namespace marlune::os_detail
