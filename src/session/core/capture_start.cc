// Capture start: the request, the whole-device fallback and the
// "audio-worker" thread that consumes the capture.

#include "session/core/internal/capture.h"
#include "logging/log.h"

namespace session {

// Opens a capture and runs it on its own thread. start_capture builds the request here, lets
// open_capture_session open and start the source, with one retry if the program's own sound cannot
// be excluded, and then starts the worker. The worker shares the source and the stop flag with the
// starter and owns the SessionBlocks. When it ends, it gives the recognition engine back through a
// reply whose receiving half is in the returned handle.
marlune::CaptureConfig capture_config(AudioSourceKind kind, const std::optional<std::string>& device) {
  marlune::CaptureConfig c;
  c.source_kind = engine_source_kind(kind);
  c.device = device;
  // With chunk_ms below, 50 chunks of 20 ms hold one second of audio; at 16000 Hz mono a chunk is
  // 320 samples.
  c.ring_capacity_chunks = 50;
  c.output = {16000, 1};
  c.chunk_ms = 20;
  c.exclude_self = true;
  return c;
}

// Returns a source that is already running. One that opened but failed to start is closed before
// the error is passed on.
tl::expected<std::unique_ptr<CaptureSource>, marlune::CaptureError> open_and_start_capture(
    CaptureProvider& provider, const marlune::CaptureConfig& config) {
  auto source = provider.open(config);
  if (!source) return tl::unexpected(source.error());
  if (auto started = (*source)->start(); !started) {
    (*source)->close();
    return tl::unexpected(started.error());
  }
  return std::move(*source);
}

tl::expected<std::unique_ptr<CaptureSource>, AudioError> open_capture_session(CaptureProvider* provider,
                                                                            const marlune::CaptureConfig& config,
                                                                            AudioSourceKind kind) {
  if (!provider) return tl::unexpected(AudioError{AudioErrorKind::Open, "no capture engine", {}});
  auto first = open_and_start_capture(*provider, config);
  if (first) return std::move(*first);
  // Retries only when exclusion was requested and the failure is UnsupportedOsVersion; any other
  // error is returned after the first attempt.
  if (!config.exclude_self || first.error().kind() != marlune::CaptureErrorKind::UnsupportedOsVersion) {
    return tl::unexpected(map_capture_error(first.error(), kind, config.device));
  }
  // A sound server that can only record a device whole: our own sounds are in it.
  logging::logger("app_lib::audio")->warn("声音服务器不能从回环中排除本程序自己的声音，改为采集整设备音频");
  auto whole = config;
  whole.exclude_self = false;
  auto second = open_and_start_capture(*provider, whole);
  // The caller gets the error of the second attempt; the first has led to the warning above.
  if (!second) return tl::unexpected(map_capture_error(second.error(), kind, config.device));
  return std::move(*second);
}

tl::expected<CaptureHandle, AudioError> start_capture(Session& session, Session::Shared& shared,
                                                      AudioSourceKind kind, const std::optional<std::string>& device,
                                                      SessionBlocks blocks,
                                                      std::function<void(std::string)> on_capture_ended) {
  auto opened = open_capture_session(shared.host.capture.get(), capture_config(kind, device), kind);
  if (!opened) return tl::unexpected(opened.error());
  // Shared, because the worker's closure holds the source while the catch block below may still
  // need to close it.
  std::shared_ptr<CaptureSource> source = std::move(*opened);
  const auto native_rate = source->native_format().rate;
  const auto name = session.device_display_name(kind, device);
  logging::logger("app_lib::audio")
      ->info("采集已启动 source={} device={} native_rate={} target_rate=16000", to_text(kind), name, native_rate);

  CaptureHandle handle;
  handle.device = name;
  handle.sample_rate = native_rate;
  handle.wake = source->wake_channel();
  auto [hand_back, recogniser] = base::make_reply<std::unique_ptr<asr::AsrEngine>>();
  handle.recogniser.emplace(std::move(recogniser));
  // A copy for the worker, which then does not depend on the handle that is returned to the
  // caller.
  auto stop = handle.stop;
  try {
    handle.worker = std::make_unique<base::NamedThread>(
        "audio-worker",
        [source, stop, kind, blocks = std::move(blocks), hand_back = std::move(hand_back),
         on_capture_ended]() mutable {
          // On every way out, a throw included: the teardown flushes it.
          struct HandBack {
            SessionBlocks& blocks;
            base::Answer<std::unique_ptr<asr::AsrEngine>>& answer;
            // give_back is the first local of the thread body, so it is destroyed last: on a
            // normal end the engine is handed over after finish() and the end callback.
            ~HandBack() { answer.send(blocks.take_engine()); }
          } give_back{blocks, hand_back};
          auto ended = capture_worker_loop(
              *source, *stop, nullptr, [&](std::span<const float> b) { blocks.on_block(b); },
              [&](const marlune::CaptureNotice& n) { return blocks.on_notice(n); });
          // Comes before the end is reported, so the last segments are sent ahead of the closing
          // state.
          blocks.finish();
          // ended is empty after a requested stop, so the callback hears only of captures that
          // ended by themselves.
          if (ended && on_capture_ended) on_capture_ended(capture_end_reason(kind, *ended));
        },
        // A programming error in the loop ends this capture like a terminal
        // capture error: the windows hear "error" rather than nothing.
        [on_capture_ended](std::string_view what) {
          if (on_capture_ended) on_capture_ended("采集已中断：采集线程异常退出（" + std::string(what) + "）");
        });
  } catch (const std::system_error& e) {
    // The source is already running, but no worker loop exists to close it on exit.
    source->close();
    return tl::unexpected(AudioError{AudioErrorKind::Start, e.what(), {}});
  }
  return handle;
}

}  // namespace session
