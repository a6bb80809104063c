#pragma once
// The simulated sound system's shared state: one mutex and one condition
// variable guard the whole world, so every scripted change is atomic with
// respect to the streams (tests are small; contention does not matter).
// Included by the sim_*.cc files only.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/audio.h"

namespace audio::sim {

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

// Interleaved float samples in the given encoding, clamped to [-1, 1].
std::vector<std::byte> encode(const std::vector<float>& in, SampleEncoding enc);

// What a simulated stream of either direction keeps: its endpoint, the open
// it belongs to (a device loss after that open fails it) and whether it counts
// as running there.
struct SimStreamCore {
  SimStreamCore(std::shared_ptr<SimWorld> w, std::string endpoint, Format f, std::uint32_t frames,
                std::uint64_t open_serial)
      : world(std::move(w)), id(std::move(endpoint)), format(f), buffer(frames), serial(open_serial) {}

  ~SimStreamCore();  // gives the endpoint back: no longer live or running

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

std::unique_ptr<CaptureStream> make_capture_stream(std::shared_ptr<SimWorld> world, std::string id, Format f,
                                                   std::uint32_t buffer, std::uint64_t serial);
std::unique_ptr<RenderStream> make_render_stream(std::shared_ptr<SimWorld> world, std::string id, Format f,
                                                 std::uint32_t buffer, std::uint64_t serial);

inline constexpr const char* kProcessId = "sim-process-loopback";

}  // namespace audio::sim

namespace audio {

struct SimWorld::State {
  std::mutex mu;
  std::condition_variable cv;
  // Packets handed back (wait_drained). Apart from `cv`, so that one
  // stream's releases do not wake the owners of the others, as they would
  // not on a real sound server.
  std::condition_variable released;
  std::vector<std::string> order;  // insertion order of the endpoints
  std::map<std::string, sim::EndpointData> eps;
  std::map<Direction, std::string> defaults;
  Result<std::vector<SessionInfo>> sessions = std::vector<SessionInfo>{};
  std::map<std::uint32_t, Result<std::string>> images;
  Result<MicAccess> mic = MicAccess::Allowed;
  Capabilities caps{true, true, true};
  std::optional<AudioError> listing_failure;
  bool hold_sessions = false;
  bool closing = false;
  SimClock* clock = nullptr;

  sim::EndpointData& ep(const std::string& id) {
    auto it = eps.find(id);
    if (it == eps.end()) throw std::out_of_range("no simulated endpoint " + id);
    return it->second;
  }

  // Takes a scripted failure of `call`, if one is armed.
  std::optional<AudioError> take_failure(sim::EndpointData& e, SimCall call) {
    auto it = e.fail_next.find(call);
    if (it == e.fail_next.end()) return std::nullopt;
    AudioError err = it->second.first;
    if (--it->second.second <= 0) e.fail_next.erase(it);
    return err;
  }

  std::uint64_t now() const { return clock->now_ns(); }

  Format stream_format(const sim::EndpointData& e) const {
    return e.spec.mix_format.value_or(Format{48000, 2, SampleEncoding::F32});
  }

  // Produces the packets of free-running endpoints up to the current time.
  void generate();
};

}  // namespace audio
