#pragma once
// marlune-os: the capture engine's platform package. The backends of the
// three platform sources (microphone, system loopback, process loopback) and
// the device and process listings, written once against the audio endpoint
// layer (src/platform/audio), so they run on PulseAudio and on the simulated
// endpoints alike.
//
//   auto sys = audio::make_pulse_endpoints();
//   auto factory = marlune::make_backend_factory(sys);
//   auto session = marlune::CaptureSession::open(config, *factory);
//   auto devices = marlune::list_devices(*sys);       // inputs first, then render endpoints
//   auto procs = marlune::list_processes(sys);        // who plays audio; at most 3000 ms
//
// Threads: the factory and the listings may be used from any thread. Each
// started backend runs one owner thread ("marlune-wasapi-system",
// "marlune-wasapi-process", "marlune-mic-owner") that alone touches its
// streams; the backend itself is called by the session one call at a time.
// Errors: `CaptureError` (core/error.h); layer failures are translated once,
// by `map_audio_error`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/audio/audio.h"
#include "marlune/core/core.h"

namespace marlune {

// One entry of `list_devices`.
struct DeviceInfo {
  std::string id;    // the endpoint's unique id (PulseAudio: the sink/source name)
  std::string name;  // friendly name; empty when it cannot be read
  std::optional<NativeFormat> native_format;
  bool is_loopback = false;  // render endpoints
  bool is_default = false;
  SourceKind source_kind = SourceKind::Microphone;
  bool operator==(const DeviceInfo&) const = default;
};

enum class ActiveState : std::uint8_t { Inactive = 0, Active = 1, Unknown = 2 };

// One process that owns audio sessions (one entry per pid).
struct ProcessInfo {
  std::string name;                      // display name; "pid N" when nothing better is known
  std::optional<std::string> file_name;  // the executable's file name
  std::uint32_t pid = 0;
  ActiveState activity = ActiveState::Unknown;
  bool operator==(const ProcessInfo&) const = default;
};

// The backends of the platform sources over `endpoints`.
std::unique_ptr<BackendFactory> make_backend_factory(std::shared_ptr<audio::AudioEndpoints> endpoints);

tl::expected<std::vector<DeviceInfo>, CaptureError> list_devices(audio::AudioEndpoints& endpoints);

// One listing at a time in the process; a second call while one runs fails.
tl::expected<std::vector<ProcessInfo>, CaptureError> list_processes(
    std::shared_ptr<audio::AudioEndpoints> endpoints,
    std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// ---- building blocks, public for their tests

// The raw listing: one entry per audio session, names may be empty.
tl::expected<std::vector<ProcessInfo>, CaptureError> list_audio_sessions(audio::AudioEndpoints& endpoints);
// Merge by pid, name, sort; never fails.
std::vector<ProcessInfo> assemble_process_list(std::vector<ProcessInfo> raw, bool exclude_own,
                                               std::uint32_t own_pid);
// Last non-blank component of a path ('/' and '\' both separate).
std::optional<std::string> image_file_name(std::string_view path);

// The one translation of a layer failure into a capture error, wrapped in a
// context with `operation` (no status: Linux has no HRESULT to show).
CaptureError map_audio_error(const audio::AudioError& e, CaptureOperation operation);

// An endpoint's mix format as the loopback accepts it: f32, mono or stereo.
tl::expected<NativeFormat, CaptureError> validate_mix_format(const std::optional<audio::Format>& f);
// The backend's native format must equal the tap's.
tl::expected<void, CaptureError> check_sink_format(NativeFormat native, NativeFormat sink);
// A queried device format, or why it could not be read (a zero in it counts as unreadable).
tl::expected<NativeFormat, CaptureError> device_format_result(tl::expected<NativeFormat, CaptureError> r);
// Microphone samples of any handled encoding → f32 (x/32768, (x-32768)/32768, x/2147483648).
tl::expected<void, CaptureError> convert_to_f32(const void* data, std::size_t samples, audio::SampleEncoding enc,
                                                std::vector<float>& out);

}  // namespace marlune
