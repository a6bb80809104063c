// The system-audio probe: count who plays, capture the default output's
// monitor for a few seconds while the level meter moves, and judge.

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/ascii.h"
#include "internal/audio_worker.h"
#include "internal/capture.h"
#include "internal/probe.h"
#include "log.h"

namespace session {

// Runs one bounded loopback capture and turns its measurements into a verdict with a detail text.
// A probe call counts the active audio processes, opens the capture, lets an "audio-worker" thread
// fill a shared CaptureStats for the host's run time, then stops and joins that thread before
// reading the numbers. The pure judging step takes only the copied measurements and the process
// count, so it needs no audio to run. The text and JSON helpers turn verdicts and permission
// states into the strings the windows receive.
const char* const kNoFramesDetail =
    "整个检测期间没有收到任何音频帧：声音服务器（PulseAudio 或 PipeWire）没有交出默认输出设备的监视源数据。"
    "请确认声音服务器正在运行、系统里有输出设备，并且本程序没有被沙箱（Flatpak、Snap）禁止录音，然后重新检测。";
const char* const kFramesButNothingPlaying = "收到了音频帧，但没有任何进程在输出 I/O。请先播放一段音频再检测。";

std::string_view to_text(MicPermission p) {
  switch (p) {
    case MicPermission::Granted: return "granted";
    case MicPermission::Denied: return "denied";
    case MicPermission::Restricted: return "restricted";
    case MicPermission::NotDetermined: return "notDetermined";
    case MicPermission::NotApplicable: return "notApplicable";
    case MicPermission::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // when a new enumerator is not handled.
  return "unknown";
}

std::string_view to_text(SystemAudioVerdict v) {
  switch (v) {
    case SystemAudioVerdict::Audible: return "audible";
    case SystemAudioVerdict::SilentWhilePlaying: return "silentWhilePlaying";
    case SystemAudioVerdict::TapRejected: return "tapRejected";
    case SystemAudioVerdict::NoAudioPlaying: return "noAudioPlaying";
    case SystemAudioVerdict::UnsupportedOs: return "unsupportedOs";
    case SystemAudioVerdict::Inconclusive: return "inconclusive";
  }
  return "inconclusive";
}

nlohmann::ordered_json permission_status_value() {
  nlohmann::ordered_json v;
  v["microphone"] = std::string(to_text(MicPermission::NotApplicable));
  v["microphonePromptable"] = false;
  return v;
}

nlohmann::ordered_json permission_request_mic_value() {
  nlohmann::ordered_json v;
  v["state"] = std::string(to_text(MicPermission::NotApplicable));
  v["timedOut"] = false;
  return v;
}

nlohmann::ordered_json to_json(const SystemAudioProbe& p) {
  nlohmann::ordered_json v;
  v["verdict"] = std::string(to_text(p.verdict));
  v["rms"] = p.rms;
  v["peak"] = p.peak;
  v["samples"] = p.samples;
  // An unknown count becomes null, which stays distinct from 0, a successful count that found
  // nobody playing.
  v["activeProcesses"] = p.active_processes ? nlohmann::ordered_json(*p.active_processes) : nlohmann::ordered_json(nullptr);
  v["detail"] = p.detail ? nlohmann::ordered_json(*p.detail) : nlohmann::ordered_json(nullptr);
  return v;
}

// The order of the tests is the priority: a rejected tap outweighs audible sound, and any peak
// above zero outweighs the process count. With peak 0 and 88000 samples, a count of 2 gives
// SilentWhilePlaying, a count of 0 gives NoAudioPlaying, and no count gives Inconclusive.
SystemAudioProbe probe_answer(const ProbeCapture& c, std::optional<std::uint32_t> active) {
  SystemAudioProbe p;
  if (c.tap_rejected) {
    p.verdict = SystemAudioVerdict::TapRejected;
  } else if (c.peak > 0) {
    p.verdict = SystemAudioVerdict::Audible;
  } else if (c.samples > 0 && active) {
    p.verdict = *active > 0 ? SystemAudioVerdict::SilentWhilePlaying : SystemAudioVerdict::NoAudioPlaying;
  } else {
    p.verdict = SystemAudioVerdict::Inconclusive;
  }
  // A capture error takes the detail whatever the verdict is, so even an Audible answer can carry
  // one.
  if (c.last_error) {
    p.detail = c.last_error;
  } else if (p.verdict == SystemAudioVerdict::Inconclusive) {
    p.detail = c.samples > 0 ? kFramesButNothingPlaying : kNoFramesDetail;
  }
  p.rms = c.rms;
  p.peak = c.peak;
  // Clamped before the cast, because a larger 64-bit count would otherwise wrap to a small number.
  p.samples = static_cast<std::uint32_t>(std::min<std::uint64_t>(c.samples, 4294967295ULL));
  p.active_processes = active;
  return p;
}

namespace {

// Builds an answer for a probe that ended before it had measurements; rms, peak and samples keep
// their zero defaults.
SystemAudioProbe early(SystemAudioVerdict v, std::optional<std::uint32_t> active, std::string detail) {
  SystemAudioProbe p;
  p.verdict = v;
  p.active_processes = active;
  p.detail = std::move(detail);
  return p;
}

tl::expected<std::uint32_t, AudioError> count_active_audio_processes(CaptureProvider* provider) {
  if (!provider) return tl::unexpected(AudioError{AudioErrorKind::Open, "no capture engine", {}});
  auto listed = provider->list_processes();
  if (!listed) return tl::unexpected(map_capture_error(listed.error(), AudioSourceKind::Loopback, std::nullopt));
  return static_cast<std::uint32_t>(std::count_if(listed->begin(), listed->end(), [](const auto& p) {
    return p.activity == marlune::ActiveState::Active;
  }));
}

// Blocks its caller for the whole run. An error return means that the capture did not open or its
// thread failed; errors during the capture come back in last_error instead.
tl::expected<ProbeCapture, AudioError> start_probe_capture(Session::Shared& s) {
  auto opened = open_capture_session(s.host.capture.get(), capture_config(AudioSourceKind::Loopback, std::nullopt),
                                     AudioSourceKind::Loopback);
  if (!opened) return tl::unexpected(opened.error());
  // Shared between the worker's closure and this function, which still needs the source in the
  // catch below.
  std::shared_ptr<CaptureSource> source = std::move(*opened);
  auto stats = std::make_shared<CaptureStats>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto wake = source->wake_channel();
  Session::Shared* shared = &s;
  try {
    base::NamedThread worker("audio-worker", [source, stop, stats, shared] {
      capture_worker_loop(*source, *stop, stats.get(), [shared](std::span<const float> block) {
        double e = 0;
        for (float x : block) e += static_cast<double>(x) * x;
        // The root mean square of one block: 1600 samples of 0.5 sum to 400, and the root of 400 /
        // 1600 is 0.5. Blocks arrive complete, so the divisor is not zero.
        shared->emit("transcript://level", std::sqrt(e / static_cast<double>(block.size())));
      });
    });
    s.clock->sleep_for(s.host.probe_run_time);
    // The flag must be set before the ring: a worker woken first could find it still false and go
    // back to sleep, leaving the join waiting.
    stop->store(true);
    marlune::ring(*wake);
    worker.join();
  } catch (const std::system_error& e) {
    // When the thread could not be created, no worker loop exists to close the source, so it is
    // closed here.
    source->close();
    return tl::unexpected(AudioError{AudioErrorKind::Start, e.what(), {}});
  }
  std::lock_guard lk(stats->mutex);
  ProbeCapture out;
  out.last_error = stats->last_error;
  out.samples = stats->samples;
  // The zero case avoids 0 / 0, which would put NaN into the answer.
  out.rms = stats->samples == 0 ? 0.0 : std::sqrt(stats->energy / static_cast<double>(stats->samples));
  out.peak = stats->peak;
  out.tap_rejected = stats->tap_rejections > 0;
  return out;
}

}  // namespace

SystemAudioProbe Session::probe_system_audio() {
  auto& s = *shared_;
  // Held until the probe returns; a second caller is answered at once instead of queueing for
  // another full run.
  std::unique_lock lk(s.probe_mutex, std::try_to_lock);
  if (!lk.owns_lock()) return early(SystemAudioVerdict::Inconclusive, std::nullopt, "检测已在进行中");
  std::optional<std::uint32_t> active;
  if (auto count = count_active_audio_processes(s.host.capture.get())) {
    active = *count;
  } else {
    // Only an Open error naming an unsupported system ends the probe here. After other failures it
    // goes on without a count, and a silent capture can then only be judged Inconclusive.
    const std::string lower = base::ascii_lower(count.error().detail);
    if (count.error().kind == AudioErrorKind::Open && lower.find("unsupported os") != std::string::npos) {
      return early(SystemAudioVerdict::UnsupportedOs, std::nullopt, count.error().detail);
    }
  }
  auto captured = start_probe_capture(s);
  if (!captured) return early(SystemAudioVerdict::Inconclusive, active, captured.error().text());
  auto answer = probe_answer(*captured, active);
  settings::logger("app_lib::permission")
      ->info("系统音频检测完成 verdict={} samples={}", to_text(answer.verdict), answer.samples);
  return answer;
}

}  // namespace session
