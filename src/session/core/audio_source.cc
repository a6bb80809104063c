// Audio sources, device lists and display names, and the capture engine's
// errors as the application shows them.

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "internal/shared.h"

namespace session {

nlohmann::ordered_json to_json(const AudioDevice& d) {
  nlohmann::ordered_json v;
  v["id"] = d.id;
  v["name"] = d.name;
  v["sourceKind"] = std::string(to_text(d.source_kind));
  v["sampleRate"] = d.sample_rate;
  v["channels"] = d.channels;
  v["isDefault"] = d.is_default;
  v["isLoopback"] = d.is_loopback;
  return v;
}

// Starts from an explicit array, so an empty list is written as [] and not null.
nlohmann::ordered_json to_json(const std::vector<AudioDevice>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& d : list) out.push_back(to_json(d));
  return out;
}

// For NoDevice and Permission, detail already holds the full sentence, as map_capture_error fills
// it; the other kinds put a prefix before it.
std::string AudioError::text() const {
  switch (kind) {
    case AudioErrorKind::DeviceNotFound: return "未找到名为 " + detail + " 的音频设备";
    case AudioErrorKind::Open: return "打开采集失败：" + detail;
    case AudioErrorKind::Start: return "启动采集失败：" + detail;
    case AudioErrorKind::Enumerate: return "设备枚举失败：" + detail;
    case AudioErrorKind::NoDevice:
    case AudioErrorKind::Permission: return detail;
  }
  return detail;
}

namespace {

// The lane a mixed capture's error names, if any.
std::optional<marlune::CaptureLane> lane_of(const marlune::CaptureError& e) {
  // Unwraps nested errors from the outside in, and the first lane found wins. A context without a
  // lane passes the question to its inner error; of a combined error only the primary one is
  // followed.
  if (const auto* c = e.as<marlune::CaptureError::WithContext>()) {
    if (c->context.lane) return c->context.lane;
    return lane_of(c->inner);
  }
  if (const auto* d = e.as<marlune::CaptureError::WithDetail>()) return lane_of(d->inner);
  if (const auto* m = e.as<marlune::CaptureError::Combined>()) return lane_of(m->primary);
  return std::nullopt;
}

}  // namespace

// Sorts an engine error by what the user can do about it, and the order matters: a permission
// problem is recognised before the search for "not found", and whatever matches neither becomes
// Open with the engine's text.
AudioError map_capture_error(const marlune::CaptureError& e, AudioSourceKind source,
                             const std::optional<std::string>& device) {
  const std::string text = e.to_string();
  // The third field names the permission concerned and is left empty for the other kinds.
  if (auto target = e.permission_target()) {
    return {AudioErrorKind::Permission, text,
            *target == marlune::PermissionTarget::Microphone ? "microphone" : "systemAudio"};
  }
  // Lowered only for the search; messages keep the original spelling.
  const std::string lower = base::ascii_lower(text);
  // The text is searched too, so an error of another kind that says "Not Found" is treated alike.
  if (e.kind() == marlune::CaptureErrorKind::DeviceNotFound || lower.find("not found") != std::string::npos) {
    // The engine's text names no device: the name slot holds what the user chose.
    if (device) return {AudioErrorKind::DeviceNotFound, *device, {}};
    // Without a chosen device the message must say which side is missing. For a mix this depends
    // on the lane in the error: SystemAudio selects the output text, while a microphone lane or
    // none at all selects the microphone text.
    const bool output = source == AudioSourceKind::Loopback ||
                        (source == AudioSourceKind::Mix && lane_of(e) == marlune::CaptureLane::SystemAudio);
    return {AudioErrorKind::NoDevice,
            output ? "没有找到输出设备：声音服务器里没有可以录制的播放设备（" + text + "）"
                   : "没有找到麦克风：声音服务器里没有可用的输入设备。请连接麦克风或在系统的声音设置里启用它，然后重试（" +
                         text + "）",
            {}};
  }
  return {AudioErrorKind::Open, text, {}};
}

namespace {

marlune::SourceKind engine_kind(AudioSourceKind k) {
  switch (k) {
    case AudioSourceKind::Mic: return marlune::SourceKind::Microphone;
    case AudioSourceKind::Loopback: return marlune::SourceKind::SystemAudio;
    case AudioSourceKind::Mix: return marlune::SourceKind::Mix;
  }
  // Reached only by a value outside the enum.
  return marlune::SourceKind::Microphone;
}

// Not an exact inverse of engine_kind: two engine kinds become Loopback, but Loopback maps back to
// SystemAudio alone.
AudioSourceKind app_kind(marlune::SourceKind k) {
  switch (k) {
    case marlune::SourceKind::Microphone: return AudioSourceKind::Mic;
    case marlune::SourceKind::SystemAudio:
    case marlune::SourceKind::ProcessLoopback: return AudioSourceKind::Loopback;
    case marlune::SourceKind::Mix: return AudioSourceKind::Mix;
  }
  return AudioSourceKind::Mic;
}

// A missing engine and a failed enumeration both come back as Enumerate errors; no device of the
// wanted kind is an empty list, not an error.
tl::expected<std::vector<marlune::DeviceInfo>, AudioError> list_source_devices(CaptureProvider* capture,
                                                                              AudioSourceKind kind) {
  if (!capture) return tl::unexpected(AudioError{AudioErrorKind::Enumerate, "no capture engine", {}});
  auto all = capture->list_devices();
  if (!all) return tl::unexpected(AudioError{AudioErrorKind::Enumerate, all.error().to_string(), {}});
  std::vector<marlune::DeviceInfo> kept;
  for (auto& d : *all) {
    // Compares exact engine kinds, so ProcessLoopback entries are dropped for every source. Moving
    // is fine because the full list is local and discarded afterwards.
    if (d.source_kind == engine_kind(kind)) kept.push_back(std::move(d));
  }
  return kept;
}

}  // namespace

// Makes the file-local mapping available to other files.
marlune::SourceKind engine_source_kind(AudioSourceKind k) { return engine_kind(k); }

tl::expected<std::vector<AudioDevice>, AudioError> Session::devices_for_source(AudioSourceKind kind) {
  auto listed = list_source_devices(shared_->host.capture.get(), kind);
  if (!listed) return tl::unexpected(listed.error());
  std::vector<AudioDevice> out;
  for (const auto& d : *listed) {
    AudioDevice a;
    a.id = d.id;
    a.name = d.name;
    a.source_kind = app_kind(d.source_kind);
    // A device that reports no native format keeps the default rate and channels of AudioDevice.
    if (d.native_format) {
      a.sample_rate = d.native_format->rate;
      a.channels = d.native_format->channels;
    }
    a.is_default = d.is_default;
    a.is_loopback = d.is_loopback;
    out.push_back(std::move(a));
  }
  return out;
}

// Always yields something to show, never an error. If the devices cannot be listed, that is the id
// as given, or the system default label when none was chosen.
std::string Session::device_display_name(AudioSourceKind kind, const std::optional<std::string>& device) {
  const std::string fallback = device.value_or("(系统默认)");
  auto listed = list_source_devices(shared_->host.capture.get(), kind);
  if (!listed) return fallback;
  if (device) {
    for (const auto& d : *listed) {
      if (d.id == *device) return d.name;
    }
    // A chosen device that is no longer listed, such as one unplugged, is shown by its id.
    return *device;
  }
  // With no choice made, the name is that of the device marked default, else the first listed,
  // else the fallback label.
  for (const auto& d : *listed) {
    if (d.is_default) return d.name;
  }
  if (!listed->empty()) return listed->front().name;
  return fallback;
}

}  // namespace session
