#pragma once
// The audio endpoint layer: the only place that talks to the sound server.
//
// Capture and render endpoints, their default and mix format; shared-mode
// capture streams that hand out packets (frames + flags + device position +
// time stamp); loopback of a render endpoint; process loopback of a process
// tree; a render stream that the loopback owner can keep fed with silence;
// audio sessions (who is playing) and the platform capability answers.
//
//   auto sys = audio::make_pulse_endpoints();          // or make_sim_endpoints(sim)
//   auto s = sys->open_capture({.kind = audio::CaptureKind::Loopback});
//   (*s)->start();
//   while (!stop) {
//     if (!(*s)->wait(100ms)) break;                    // error: device gone, ...
//     while (auto n = (*s)->next_packet_frames(); n && *n > 0) {
//       auto p = (*s)->get_packet();                    // p->data valid until release
//       consume(*p);
//       (*s)->release_packet(p->frames);
//     }
//   }
//
// Threads: an `AudioEndpoints` may be called from any thread. A stream is
// used by one thread at a time (its owner), except `wake()`, which any thread
// may call to end the owner's current `wait` early.
// Errors: `AudioError` values; the foreign failure (libpulse, errno) is
// translated once, inside the implementation, into a kind plus the call name.
//
// Two implementations: `pulse` (libpulse, a process-wide threaded main loop)
// and `sim` (scripted endpoints on a virtual clock, for tests).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace audio {

// ---------------------------------------------------------------- errors

enum class ErrorKind {
  NotFound,       // no such endpoint (or it went away before it was opened)
  AccessDenied,   // the server refused the operation
  DeviceLost,     // the endpoint disappeared while a stream used it
  InUse,          // the endpoint is held exclusively by someone else
  Unsupported,    // format or operation the endpoint cannot do
  TimedOut,       // the server did not answer in time
  ProcessGone,    // a process queried by pid no longer exists
  ServerGone,     // the connection to the sound server broke
  Failed,         // anything else; `text` says what
};

struct AudioError {
  ErrorKind kind = ErrorKind::Failed;
  std::string call;  // the failed platform call, e.g. "pa_stream_connect_record"
  std::string text;  // the platform's own message, English

  static AudioError make(ErrorKind k, std::string call, std::string text) {
    return {k, std::move(call), std::move(text)};
  }
};

std::string to_string(ErrorKind kind);
std::string to_string(const AudioError& e);  // "DeviceLost in pa_stream_peek: ..."

template <class T>
using Result = tl::expected<T, AudioError>;

// ---------------------------------------------------------------- formats

enum class SampleEncoding : std::uint8_t { F32, I16, U16, I32, Other };

// Interleaved samples; a frame is one sample per channel.
struct Format {
  std::uint32_t sample_rate_hz = 0;
  std::uint16_t channels = 0;
  SampleEncoding encoding = SampleEncoding::F32;

  std::uint32_t bytes_per_sample() const;
  std::uint32_t bytes_per_frame() const { return bytes_per_sample() * channels; }
  bool operator==(const Format&) const = default;
};
std::string to_string(const Format& f);  // "48000 Hz 2ch f32"

// ---------------------------------------------------------------- endpoints

enum class Direction : std::uint8_t { Capture, Render };

struct EndpointInfo {
  std::string id;    // unique while the endpoint exists (PulseAudio: the sink/source name)
  std::string name;  // friendly name; may be empty, then callers show `id`
  Direction direction = Direction::Capture;
  std::optional<Format> mix_format;  // absent when it could not be read
  bool is_default = false;
};

// ---------------------------------------------------------------- packets

// Flags of a captured packet (same bit values as the WASAPI buffer flags).
enum PacketFlag : std::uint32_t {
  kPacketDiscontinuity = 1,  // audio was lost before this packet
  kPacketSilent = 2,         // treat the packet as silence whatever `data` holds
  kPacketTimestampError = 4,
};

struct Packet {
  const void* data = nullptr;  // `frames` frames in the stream's format; may be null when silent
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t device_position = 0;  // frames delivered by this stream before this packet
  std::uint64_t time_ns = 0;          // capture time of the first frame on the layer's clock
};

enum class WaitResult : std::uint8_t { Ready, TimedOut, Woken };

enum class CaptureKind : std::uint8_t {
  Input,            // a capture endpoint (microphone)
  Loopback,         // what a render endpoint plays
  ProcessLoopback,  // what some playback streams play, summed; always 48000 Hz 2ch f32
};

// Which playback streams a process loopback records, relative to `pid`.
enum class ProcessScope : std::uint8_t {
  Tree,        // those of the process and its descendants
  Process,     // those of that process alone
  AllButTree,  // every stream of the render endpoint except those of the tree
};

struct CaptureRequest {
  CaptureKind kind = CaptureKind::Input;
  std::string endpoint_id{};          // empty: the default endpoint of that direction
                                      // (AllButTree: the render endpoint whose streams are recorded)
  std::uint32_t pid = 0;              // ProcessLoopback: the process (root of the tree)
  ProcessScope scope = ProcessScope::Tree;  // ProcessLoopback only
  std::optional<Format> format{};     // empty: the endpoint's mix format
  std::uint32_t period_ms = 20;       // how often packets arrive
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual Format format() const = 0;
  virtual std::uint32_t buffer_frames() const = 0;  // largest packet the stream hands out
  virtual Result<void> start() = 0;
  virtual Result<void> stop() = 0;
  // Blocks until a packet is ready, `timeout` passes or `wake()` is called.
  virtual Result<WaitResult> wait(std::chrono::milliseconds timeout) = 0;
  // Frames of the next packet; 0 when none is ready.
  virtual Result<std::uint32_t> next_packet_frames() = 0;
  virtual Result<Packet> get_packet() = 0;
  virtual Result<void> release_packet(std::uint32_t frames) = 0;
  virtual void wake() = 0;
};

struct RenderRequest {
  std::string endpoint_id{};     // empty: the default render endpoint
  std::optional<Format> format{};  // empty: the mix format
  std::uint32_t buffer_ms = 100;   // playback buffer the stream asks for
  // The endpoint is made to run at once when the stream starts, also when
  // it idles (PulseAudio: an idle sink renders ahead in blocks of up to 2 s,
  // and its monitor delivers nothing until the block ends).
  bool wake_endpoint = false;
};

// A shared-mode playback stream; the loopback owner keeps one fed with
// silence so that the endpoint keeps producing loopback packets.
class RenderStream {
 public:
  virtual ~RenderStream() = default;
  virtual Format format() const = 0;
  virtual std::uint32_t buffer_frames() const = 0;
  virtual Result<std::uint32_t> padding_frames() = 0;  // queued, not yet played
  virtual Result<void> write_silence(std::uint32_t frames) = 0;
  // Queues `frames` frames of audio in the stream's format (at most the free space).
  virtual Result<void> write(const void* data, std::uint32_t frames) = 0;
  virtual Result<void> start() = 0;
  virtual Result<void> stop() = 0;
};

// ---------------------------------------------------------------- sessions

enum class SessionState : std::uint8_t { Inactive, Active, Unknown };

// One playback stream of a process.
struct SessionInfo {
  std::uint32_t pid = 0;
  SessionState state = SessionState::Unknown;
  std::string app_name;               // what the client calls itself
  std::optional<std::string> binary;  // what the server says the binary is
};

// The image of a process: its path, or why it could not be read
// (ErrorKind::ProcessGone when the process has ended).
struct ProcessImage {
  std::uint32_t pid = 0;
  Result<std::string> path = std::string();
};

enum class MicAccess : std::uint8_t { Allowed = 0, DeniedByUser = 1, DeniedBySystem = 2, Undetermined = 3 };

struct Capabilities {
  bool process_loopback = true;   // capture of one process tree is possible
  bool exclude_tree = false;      // "everything but this tree" is possible
  bool keepalive_needed = true;   // a loopback needs a silent render stream to keep delivering
};

// ---------------------------------------------------------------- the layer

class AudioEndpoints {
 public:
  virtual ~AudioEndpoints() = default;
  virtual Result<std::vector<EndpointInfo>> list_endpoints(Direction d) = 0;
  // The default endpoint of a direction; nullopt when there is none.
  virtual Result<std::optional<EndpointInfo>> default_endpoint(Direction d) = 0;
  virtual Result<std::unique_ptr<CaptureStream>> open_capture(const CaptureRequest& req) = 0;
  virtual Result<std::unique_ptr<RenderStream>> open_render(const RenderRequest& req) = 0;
  virtual Result<std::vector<SessionInfo>> list_sessions() = 0;
  virtual ProcessImage process_image(std::uint32_t pid) = 0;
  virtual Result<MicAccess> mic_access() = 0;
  virtual Capabilities capabilities() = 0;
  // The layer's clock (ns); packets are stamped on it.
  virtual std::uint64_t now_ns() = 0;
};

struct PulseOptions {
  std::string server;                          // empty: libpulse's own lookup
  std::string client_name = "quillmere";
  std::chrono::milliseconds timeout{5000};     // bound of every wait on the server
};

// The id of the calling process (the process lists leave it out).
std::uint32_t current_pid();

// The real implementation. Opening does not contact the server; the first
// call does (and reconnects after the server went away).
std::shared_ptr<AudioEndpoints> make_pulse_endpoints(PulseOptions opts = {});

// ---------------------------------------------------------------- simulation

// A virtual clock shared by the simulated endpoints and the test. Time moves
// only through advance(); waiters on the clock wake when it moves.
class SimClock {
 public:
  std::uint64_t now_ns() const;
  void advance(std::chrono::nanoseconds d);

 private:
  friend class SimWorld;
  mutable std::mutex mu_;
  std::uint64_t now_ns_ = 0;
  std::function<void()> on_advance_;  // set once by the world, before any use
};

// Calls the simulated streams can be told to fail.
enum class SimCall : std::uint8_t {
  Open, Start, Stop, Wait, NextPacketFrames, GetPacket, ReleasePacket,
  RenderPadding, RenderWrite, RenderStart, RenderStop,
};

// Sample generator: fills `frames` frames (interleaved f32) starting at
// frame index `first_frame` of the stream.
using SimGenerator = std::function<void(float* out, std::uint32_t frames, std::uint16_t channels,
                                        std::uint64_t first_frame)>;

struct SimEndpointSpec {
  std::string id;
  std::string name;
  Direction direction = Direction::Capture;
  std::optional<Format> mix_format = Format{48000, 2, SampleEncoding::F32};
  std::uint32_t buffer_frames = 0;  // 0: one second of audio
};

struct SimPacketSpec {
  std::vector<std::byte> bytes;  // raw packet in the stream's format; may be empty
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  bool null_data = false;        // hand out data == nullptr (a silent packet normally)
};

class SimWorld;

// The test's handle on one simulated endpoint (also the source of process
// loopback streams: SimWorld::process_source()). All members are thread-safe.
class SimEndpoint {
 public:
  const std::string& id() const { return id_; }

  // Packets queued now; the stream hands them out in order.
  void push(const std::vector<float>& interleaved, std::uint32_t flags = 0);
  void push_raw(SimPacketSpec packet);
  void push_silent(std::uint32_t frames);          // flag silent, data null
  // Free-running mode: while the clock advances, one packet of period frames
  // is produced per period of virtual time by the generator (silence when none).
  void run(SimGenerator gen = {});
  void halt();                                     // back to queued mode
  void stall(bool on);                             // free-running time passes, nothing arrives
  void gap_next(bool on = true);                   // mark the next packet discontinuous

  // Failures. `fail_streams` makes every open stream's next call fail with
  // `e` (ErrorKind::DeviceLost for a lost device) until reopened.
  void fail_streams(AudioError e);
  void fail_next(SimCall call, AudioError e, int times = 1);
  void refuse_opens(int times, AudioError e);
  void hold_opens(bool on);                        // open_capture blocks until released
  void set_format(std::optional<Format> f);        // next opens and listings see it
  void set_buffer_frames(std::uint32_t frames);

  // Observations.
  int open_count() const;
  int live_streams() const;
  bool running() const;                            // a stream of it is started
  std::uint64_t frames_released() const;
  std::size_t queued_packets() const;
  std::optional<CaptureRequest> last_request() const;
  // Blocks (real time, bounded) until every queued packet was released.
  bool wait_drained(std::chrono::milliseconds timeout) const;
  // Blocks until a stream of this endpoint is started (or stopped).
  bool wait_running(bool running, std::chrono::milliseconds timeout) const;

 private:
  friend class SimWorld;
  friend class SimCaptureStream;
  friend class SimRenderStream;
  SimEndpoint(SimWorld* world, SimEndpointSpec spec);
  SimWorld* world_;
  std::string id_;
};

// The simulated sound system. Build one per test, add endpoints, hand
// `endpoints()` to the code under test and drive it with the clock.
class SimWorld : public std::enable_shared_from_this<SimWorld> {
 public:
  static std::shared_ptr<SimWorld> create();
  ~SimWorld();

  SimClock& clock() { return clock_; }
  void advance(std::chrono::nanoseconds d) { clock_.advance(d); }

  SimEndpoint& add(SimEndpointSpec spec);
  SimEndpoint& endpoint(const std::string& id);
  // Removes the endpoint from listings; its open streams fail with DeviceLost.
  void remove(const std::string& id);
  void set_default(Direction d, const std::string& id);  // empty: no default
  // Process-loopback streams of any pid come from this endpoint (48000 Hz 2ch f32).
  SimEndpoint& process_source();

  void set_sessions(Result<std::vector<SessionInfo>> sessions);
  void set_process_image(std::uint32_t pid, Result<std::string> path);
  void set_mic_access(Result<MicAccess> access);
  void set_capabilities(Capabilities caps);
  void fail_listing(std::optional<AudioError> e);   // list_endpoints/default_endpoint fail
  void hold_sessions(bool on);                      // list_sessions blocks until released

  std::shared_ptr<AudioEndpoints> endpoints();

  struct State;  // internal
  State& state() { return *state_; }

 private:
  SimWorld();
  SimClock clock_;
  std::unique_ptr<State> state_;
};

}  // namespace audio
