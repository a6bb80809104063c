// The PulseAudio implementation of the layer: render endpoints are sinks,
// loopback records a sink's monitor source, capture endpoints are the
// sources that are not monitors. Ids are the server's unique names, so two
// devices with the same description stay apart.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/audio/internal/pulse_streams.h"

namespace audio::pulse {

namespace {

std::optional<Format> row_format(const DeviceRow& r) {
  if (r.spec.rate == 0 || r.spec.channels == 0) return std::nullopt;
  // Streams are always opened as f32: the server converts.
  return Format{r.spec.rate, r.spec.channels, SampleEncoding::F32};
}

EndpointInfo to_info(const DeviceRow& r, Direction d, const std::string& default_name) {
  EndpointInfo i;
  i.id = r.name;
  i.name = r.description;
  i.direction = d;
  i.mix_format = row_format(r);
  i.is_default = !default_name.empty() && r.name == default_name;
  return i;
}

const DeviceRow* find_row(const std::vector<DeviceRow>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.name == name) return &r;
  return nullptr;
}

class PulseEndpoints final : public AudioEndpoints {
 public:
  explicit PulseEndpoints(PulseOptions opts) : opts_(std::move(opts)) {}

  Result<std::vector<EndpointInfo>> list_endpoints(Direction d) override {
    auto k = keeper();
    if (!k) return tl::unexpected(k.error());
    Keeper::Lock l(**k);
    auto snap = snapshot(**k);
    if (!snap) return tl::unexpected(snap.error());
    std::vector<EndpointInfo> out;
    if (d == Direction::Render) {
      for (const auto& r : snap->sinks) out.push_back(to_info(r, d, snap->default_sink));
    } else {
      for (const auto& r : snap->sources)
        if (r.monitor_of_sink == PA_INVALID_INDEX) out.push_back(to_info(r, d, snap->default_source));
    }
    return out;
  }

  Result<std::optional<EndpointInfo>> default_endpoint(Direction d) override {
    auto all = list_endpoints(d);
    if (!all) return tl::unexpected(all.error());
    for (auto& e : *all)
      if (e.is_default) return std::optional<EndpointInfo>(std::move(e));
    return std::optional<EndpointInfo>{};
  }

  Result<std::unique_ptr<CaptureStream>> open_capture(const CaptureRequest& req) override {
    auto k = keeper();
    if (!k) return tl::unexpected(k.error());
    Keeper::Lock l(**k);
    if (req.kind == CaptureKind::ProcessLoopback && req.scope != ProcessScope::AllButTree)
      return open_process_capture(*k, {req.scope, req.pid}, req.period_ms);
    auto snap = snapshot(**k);
    if (!snap) return tl::unexpected(snap.error());
    if (req.kind == CaptureKind::ProcessLoopback) {
      const std::string name = req.endpoint_id.empty() ? snap->default_sink : req.endpoint_id;
      const DeviceRow* sink = find_row(snap->sinks, name);
      if (!sink)
        return tl::unexpected(AudioError::make(ErrorKind::NotFound, "pa_context_get_sink_info_list",
                                               "no render endpoint named '" + name + "'"));
      return open_process_capture(*k, {req.scope, req.pid, sink->index}, req.period_ms);
    }
    const DeviceRow* source = nullptr;
    if (req.kind == CaptureKind::Input) {
      const std::string name = req.endpoint_id.empty() ? snap->default_source : req.endpoint_id;
      source = find_row(snap->sources, name);
      if (!source || source->monitor_of_sink != PA_INVALID_INDEX)
        return tl::unexpected(AudioError::make(ErrorKind::NotFound, "pa_context_get_source_info_list",
                                               "no capture endpoint named '" + name + "'"));
    } else {
      const std::string name = req.endpoint_id.empty() ? snap->default_sink : req.endpoint_id;
      const DeviceRow* sink = find_row(snap->sinks, name);
      if (sink) source = find_row(snap->sources, sink->monitor_source);
      if (!source)
        return tl::unexpected(AudioError::make(ErrorKind::NotFound, "pa_context_get_sink_info_list",
                                               "no render endpoint named '" + name + "'"));
    }
    Format f;
    if (req.format) {
      f = *req.format;
    } else if (auto mf = row_format(*source)) {
      f = *mf;
    } else {
      return tl::unexpected(AudioError::make(ErrorKind::Unsupported, "pa_stream_new", "endpoint has no format"));
    }
    f.encoding = SampleEncoding::F32;
    return open_device_capture(*k, source->name, f, req.period_ms);
  }

  Result<std::unique_ptr<RenderStream>> open_render(const RenderRequest& req) override {
    auto k = keeper();
    if (!k) return tl::unexpected(k.error());
    Keeper::Lock l(**k);
    auto snap = snapshot(**k);
    if (!snap) return tl::unexpected(snap.error());
    const std::string name = req.endpoint_id.empty() ? snap->default_sink : req.endpoint_id;
    const DeviceRow* sink = find_row(snap->sinks, name);
    if (!sink)
      return tl::unexpected(AudioError::make(ErrorKind::NotFound, "pa_context_get_sink_info_list",
                                             "no render endpoint named '" + name + "'"));
    Format f = req.format ? *req.format : row_format(*sink).value_or(Format{48000, 2});
    f.encoding = SampleEncoding::F32;
    // The sink's state before our streams exist: a suspended one restarts
    // by itself when they connect, a running one renders at its players' pace.
    return open_playback(*k, sink->name, f, req.buffer_ms, req.wake_endpoint && sink->idle);
  }

  Result<std::vector<SessionInfo>> list_sessions() override {
    auto k = keeper();
    if (!k) return tl::unexpected(k.error());
    Keeper::Lock l(**k);
    auto rows = sink_inputs(**k);
    if (!rows) return tl::unexpected(rows.error());
    std::vector<SessionInfo> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
      // Filled in place: moving a half-set record in made g++ warn of
      // reading its empty optional.
      SessionInfo& s = out.emplace_back();
      s.pid = r.pid;
      s.state = r.corked ? SessionState::Inactive : SessionState::Active;
      s.app_name = r.app_name;
      if (!r.binary.empty()) s.binary = r.binary;
    }
    return out;
  }

  ProcessImage process_image(std::uint32_t pid) override {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    auto path = std::filesystem::read_symlink(dir + "/exe", ec);
    if (!ec) return {pid, path.string()};
    std::error_code gone;
    if (!std::filesystem::exists(dir, gone))
      return {pid, tl::unexpected(AudioError::make(ErrorKind::ProcessGone, "readlink", "no such process"))};
    const ErrorKind k = ec == std::errc::permission_denied ? ErrorKind::AccessDenied : ErrorKind::Failed;
    return {pid, tl::unexpected(AudioError::make(k, "readlink", ec.message()))};
  }

  // Linux has no per-application microphone switch: access is the server's.
  Result<MicAccess> mic_access() override { return MicAccess::Allowed; }

  // A tree is left out by recording every other stream of the sink on its
  // own. A monitor delivers only once its sink renders, and an idle sink
  // renders in blocks of up to 2 s: a stream of silence keeps it running.
  Capabilities capabilities() override { return {true, true, true}; }

  std::uint64_t now_ns() override { return monotonic_ns(); }

 private:
  Result<std::shared_ptr<Keeper>> keeper() {
    std::lock_guard lk(mu_);
    if (!keeper_) {
      auto k = Keeper::get(opts_);
      if (!k) return tl::unexpected(k.error());
      keeper_ = *k;
    }
    return keeper_;
  }

  PulseOptions opts_;
  std::mutex mu_;
  std::shared_ptr<Keeper> keeper_;
};

}  // namespace

}  // namespace audio::pulse

namespace audio {

std::shared_ptr<AudioEndpoints> make_pulse_endpoints(PulseOptions opts) {
  return std::make_shared<pulse::PulseEndpoints>(std::move(opts));
}

}  // namespace audio
