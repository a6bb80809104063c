#pragma once
// The live transcription session: one session at a time captures audio,
// recognises it, keeps the transcript, translates settled segments and tells
// both windows through "transcript://state|level|audio|segments".
//
//   session::SessionHost host = session::settings_session_host(folders, audio::make_pulse_endpoints());
//   host.emit = [&shell](auto event, const auto& payload) { shell.emit(event, nlohmann::json::parse(payload.dump())); };
//   host.model_roots = [&models] { return models.model_roots(); };
//   session::Session s(std::move(host));
//   s.spawn_session_events_thread();   // setup sequence, in this order;
//   s.spawn_teardown_thread();         // each answers an error text to log
//   s.spawn_translate_worker();
//
//   auto r = s.start_session(settings::default_session_config(),
//                            session::AudioSourceKind::Loopback, std::nullopt);
//   if (!r) show(r.error());           // "已在采集中", "启动采集失败：…", …
//   s.stop_running_session();          // never fails; teardown runs on "session-teardown"
//   auto file = s.export_transcript("2025-03-01 10:00", "/home/me/talk");  // → ".../talk.md"
//   auto probe = s.probe_system_audio();   // about 5.5 s; one at a time
//
// Threads: every member may be called from any thread. start_session blocks
// its caller for the teardown wait (at most 5000 ms), model loading and the
// capture start, and is serialised: concurrent starts run one after the other,
// so at most one can succeed. The session runs "session-events",
// "session-teardown", "translate-worker" (for the Session's lifetime) and one
// "audio-worker" per session (and one per probe). The destructor stops a
// running session, closes the channels and joins its threads.
// Errors: user-facing Chinese texts (std::string); AudioError for device
// listings. Capture-engine texts inside them are English.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "asr.h"
#include "audio.h"
#include "base/clock.h"
#include "engine/engine.h"
#include "models.h"
#include "os/marlune_os.h"
#include "os.h"
#include "settings.h"
#include "transcript.h"
#include "translate.h"

namespace session {

// ---------------------------------------------------------------- status

enum class TaskStatus : std::uint8_t { Ready, Capturing, Error };
std::string_view to_text(TaskStatus s);  // "ready", "capturing", "error"
nlohmann::json task_status_to_value(TaskStatus s);

struct SessionStatus {
  TaskStatus status = TaskStatus::Ready;
  std::optional<std::string> device;               // display name of the capture device
  std::optional<std::uint32_t> device_sample_rate;  // native rate
  // Status "error": why the capture ended (the user's text).
  std::optional<std::string> error;
  bool operator==(const SessionStatus&) const = default;
};
// {"status","device","deviceSampleRate","error"}; absent values are null.
nlohmann::ordered_json session_status_to_value(const SessionStatus& s);

// ---------------------------------------------------------------- audio sources

// The settings' source kind ("mic", "loopback", "mix" through settings::to_text).
using AudioSourceKind = settings::AudioSourceKind;

// One entry of a device list; JSON keys in this order, all present.
struct AudioDevice {
  std::string id;
  std::string name;
  AudioSourceKind source_kind = AudioSourceKind::Mic;
  std::uint32_t sample_rate = 0;  // 0: the native format is unknown
  std::uint16_t channels = 0;
  bool is_default = false;
  bool is_loopback = false;
  bool operator==(const AudioDevice&) const = default;
};
nlohmann::ordered_json to_json(const AudioDevice& d);
nlohmann::ordered_json to_json(const std::vector<AudioDevice>& list);

enum class AudioErrorKind { DeviceNotFound, NoDevice, Open, Start, Enumerate, Permission };

struct AudioError {
  AudioErrorKind kind = AudioErrorKind::Open;
  std::string detail;  // the payload text (Permission, NoDevice: the message)
  std::string pane;    // Permission only: "microphone" or "systemAudio"
  // "未找到名为 {} 的音频设备", "打开采集失败：{}", "启动采集失败：{}",
  // "设备枚举失败：{}", or the message alone (permission, no device at all).
  std::string text() const;
  bool operator==(const AudioError&) const = default;
};

// `source` and `device` are what was asked for: a missing device is named by
// the id the user chose, or, with none chosen, as no microphone (or no output
// device) at all.
AudioError map_capture_error(const marlune::CaptureError& e, AudioSourceKind source,
                             const std::optional<std::string>& device);

// ---------------------------------------------------------------- permissions and probe

enum class MicPermission : std::uint8_t { Granted, Denied, Restricted, NotDetermined, NotApplicable, Unknown };
std::string_view to_text(MicPermission p);  // "granted", …, "notApplicable", "unknown"

// The fixed answers of `permission_status` and `permission_request_mic`: the
// sound server decides per stream, there is no prompt to show.
nlohmann::ordered_json permission_status_value();       // {"microphone":"notApplicable","microphonePromptable":false}
nlohmann::ordered_json permission_request_mic_value();  // {"state":"notApplicable","timedOut":false}

enum class SystemAudioVerdict : std::uint8_t {
  Audible, SilentWhilePlaying, TapRejected, NoAudioPlaying, UnsupportedOs, Inconclusive
};
std::string_view to_text(SystemAudioVerdict v);  // "audible", "silentWhilePlaying", …

struct SystemAudioProbe {
  SystemAudioVerdict verdict = SystemAudioVerdict::Inconclusive;
  double rms = 0;
  float peak = 0;
  std::uint32_t samples = 0;
  std::optional<std::uint32_t> active_processes;
  std::optional<std::string> detail;
  bool operator==(const SystemAudioProbe&) const = default;
};
// {"verdict","rms","peak","samples","activeProcesses","detail"}
nlohmann::ordered_json to_json(const SystemAudioProbe& p);

// The command `permission_probe_system_audio` refuses with this while a session runs.
inline constexpr std::string_view kProbeWhileRunning = "正在转写中，请先停止再检测";

// ---------------------------------------------------------------- export

// "英语 → 简体中文" and the like; none when the saved engine is "off".
std::optional<std::string> direction_label(const settings::Preferences& prefs);
// The Markdown text of the settled segments (store order).
std::string render_transcript_markdown(const std::vector<transcript::Segment>& segments, std::string_view stamp,
                                       const std::optional<std::string>& label);
// "01:05" below an hour, "1:02:05" from then on.
std::string time_label(std::uint64_t start_ms);

// ---------------------------------------------------------------- the capture seam

// One capture as the session drives it: the capture engine's session, or a
// fake in tests. Used by one thread at a time.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual tl::expected<void, marlune::CaptureError> start() = 0;
  virtual std::optional<marlune::AudioChunk> next_chunk() = 0;
  virtual std::optional<marlune::CaptureNotice> next_notice() = 0;
  virtual std::optional<marlune::CaptureError> take_fatal_error() = 0;
  // Rung whenever a chunk, a notice or the end is there to take.
  virtual std::shared_ptr<marlune::WakeChannel> wake_channel() = 0;
  virtual marlune::NativeFormat native_format() const = 0;
  virtual void close() = 0;
};

// Opens captures and lists devices and audio-playing processes. Any thread.
class CaptureProvider {
 public:
  virtual ~CaptureProvider() = default;
  // Opened, not started.
  virtual tl::expected<std::unique_ptr<CaptureSource>, marlune::CaptureError> open(
      const marlune::CaptureConfig& config) = 0;
  virtual tl::expected<std::vector<marlune::DeviceInfo>, marlune::CaptureError> list_devices() = 0;
  virtual tl::expected<std::vector<marlune::ProcessInfo>, marlune::CaptureError> list_processes() = 0;
};

// The capture engine over an audio endpoint layer (PulseAudio or simulated).
std::shared_ptr<CaptureProvider> make_marlune_capture(std::shared_ptr<audio::AudioEndpoints> endpoints,
                                                      marlune::EngineOptions options = {});

// ---------------------------------------------------------------- the host

// What the application gives the session (its "application handle").
struct SessionHost {
  // Sends one event to every window ("transcript://…"); payload keys keep
  // their order. Never blocks on a window; a failure is the emitter's to log.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  // Analytics (`track`): never fails or blocks.
  std::function<void(std::string_view event, const nlohmann::ordered_json& props)> track;
  std::function<settings::Preferences()> load_prefs;  // default: default_prefs()
  std::function<models::ModelRoots()> model_roots;    // default: none
  std::shared_ptr<CaptureProvider> capture;           // required for a start
  // A fresh recogniser per session; default: OnlineTransducerEngine.
  std::function<std::unique_ptr<asr::AsrEngine>()> make_engine;
  // The translator of a session (none for "off") or the refusal text;
  // default: the catalog's folders, LocalNmtTranslator and MockTranslator.
  std::function<tl::expected<std::unique_ptr<translate::Translator>, std::string>(
      settings::TranslateEngine, settings::MtModelTier)>
      build_translator;
  std::function<std::optional<std::string>(std::string_view)> env;  // default: the process environment
  std::shared_ptr<base::Clock> clock;                                 // default: base::system_clock()
  std::chrono::milliseconds probe_run_time{5500};
  // How long a start waits for the previous session's teardown.
  std::chrono::milliseconds teardown_wait{5000};
};

// The host's preferences from the settings layer (load_prefs on every read)
// and captures over `endpoints`. The caller adds emit, track and model_roots
// (models::Models::model_roots).
SessionHost settings_session_host(const os::KnownFolders& folders, std::shared_ptr<audio::AudioEndpoints> endpoints);

// The standard translator choice over `roots` (also the default of the host).
tl::expected<std::unique_ptr<translate::Translator>, std::string> build_translator(
    const SessionHost& host, settings::TranslateEngine engine, settings::MtModelTier tier);

// ---------------------------------------------------------------- the session

class Session {
 public:
  explicit Session(SessionHost host);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Setup: start the three long-lived threads. Error: "启动事件线程失败：{}",
  // "启动收尾线程失败：{}", "启动翻译线程失败：{}". Calling one twice keeps the first.
  tl::expected<void, std::string> spawn_session_events_thread();
  tl::expected<void, std::string> spawn_teardown_thread();
  tl::expected<void, std::string> spawn_translate_worker();

  // The command `session_start` (answers "capturing" after success).
  tl::expected<void, std::string> start_session(settings::SessionConfig config, AudioSourceKind source,
                                                std::optional<std::string> device);
  // The command `session_stop` and the tray's stop item (answers "ready").
  void stop_running_session();

  bool is_session_running() const;
  TaskStatus task_status() const;
  SessionStatus session_status_snapshot() const;
  std::vector<transcript::Segment> snapshot_segments() const;
  // The command `session_clear`: an empty store and an empty segments batch.
  void clear_transcript();

  // The command `transcript_export`: the written path, or "写入 {} 失败：{}".
  tl::expected<std::string, std::string> export_transcript(std::string_view stamp, std::string_view path);

  // The command `audio_devices`.
  tl::expected<std::vector<AudioDevice>, AudioError> devices_for_source(AudioSourceKind kind);
  // For the log and the session status; never fails.
  std::string device_display_name(AudioSourceKind kind, const std::optional<std::string>& device);

  // The command `permission_probe_system_audio` (after its own running check).
  SystemAudioProbe probe_system_audio();

  // Waits until no teardown is in progress (tests, shutdown); false on time-out.
  bool wait_teardown_idle(std::chrono::milliseconds limit);

  struct Shared;  // the state the threads share (internal)

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace session
