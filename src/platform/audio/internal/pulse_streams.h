#pragma once
// PulseAudio streams of the layer and the server snapshot they resolve
// endpoints from. All functions here expect the keeper's lock to be held.

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/internal/pulse_keeper.h"

namespace audio::pulse {

struct DeviceRow {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  std::uint32_t monitor_of_sink = PA_INVALID_INDEX;  // sources only
  std::string monitor_source;                        // sinks only
  bool idle = false;                                 // sinks only: running, nothing plays
};

struct Snapshot {
  std::string default_sink;
  std::string default_source;
  std::vector<DeviceRow> sinks;
  std::vector<DeviceRow> sources;  // monitors included
};

struct SinkInputRow {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t pid = 0;
  std::uint32_t sink = PA_INVALID_INDEX;  // the sink it plays on
  std::string app_name;
  std::string binary;
  bool corked = false;
};

Result<Snapshot> snapshot(Keeper& k);
Result<std::vector<SinkInputRow>> sink_inputs(Keeper& k);
SinkInputRow sink_input_row(const pa_sink_input_info& i);

// Failure of a dead stream, classified (server gone / device lost / other).
AudioError stream_failure(Keeper& k, pa_stream* s, std::uint64_t serial, const char* call);
bool stream_dead(pa_stream* s);
Result<void> wait_ready(Keeper& k, pa_stream* s, std::uint64_t serial, const char* call);
void on_stream_event(pa_stream* s, void* keeper);        // signals the keeper
void on_stream_data(pa_stream* s, std::size_t n, void* keeper);
void release_stream(pa_stream* s);                        // callbacks off, disconnect, unref

pa_sample_spec float_spec(std::uint32_t rate, std::uint16_t channels);

Result<std::unique_ptr<CaptureStream>> open_device_capture(const std::shared_ptr<Keeper>& k,
                                                           const std::string& source,
                                                           const Format& f, std::uint32_t period_ms);
// The playback streams a process capture records.
struct StreamSelection {
  ProcessScope scope = ProcessScope::Tree;
  std::uint32_t pid = 0;
  std::uint32_t sink = PA_INVALID_INDEX;  // AllButTree: the sink whose streams are recorded
};

Result<std::unique_ptr<CaptureStream>> open_process_capture(const std::shared_ptr<Keeper>& k,
                                                            StreamSelection selection,
                                                            std::uint32_t period_ms);
// `wake_idle`: the sink idles; starting the stream restarts its clock.
Result<std::unique_ptr<RenderStream>> open_playback(const std::shared_ptr<Keeper>& k,
                                                    const std::string& sink, const Format& f,
                                                    std::uint32_t buffer_ms, bool wake_idle);

}  // namespace audio::pulse
