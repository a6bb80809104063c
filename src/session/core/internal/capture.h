#pragma once
// Opening and starting captures for the session and the probe.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/audio_worker.h"
#include "internal/shared.h"

namespace session {

marlune::SourceKind engine_source_kind(AudioSourceKind k);

// The capture request of a source as the application always fills it.
marlune::CaptureConfig capture_config(AudioSourceKind kind, const std::optional<std::string>& device);

// Opens and starts; a started capture is closed again when its start fails.
tl::expected<std::unique_ptr<CaptureSource>, marlune::CaptureError> open_and_start_capture(
    CaptureProvider& provider, const marlune::CaptureConfig& config);

// open_and_start_capture, retried once on the whole device when the platform
// cannot leave our own process's sound out.
tl::expected<std::unique_ptr<CaptureSource>, AudioError> open_capture_session(CaptureProvider* provider,
                                                                            const marlune::CaptureConfig& config,
                                                                            AudioSourceKind kind);

// Opens and starts the session's capture on the calling thread and spawns
// "audio-worker" with `blocks`; `on_capture_ended` runs on that thread when
// the capture ends by itself.
tl::expected<CaptureHandle, AudioError> start_capture(Session& session, Session::Shared& shared,
                                                      AudioSourceKind kind, const std::optional<std::string>& device,
                                                      SessionBlocks blocks,
                                                      std::function<void(std::string reason)> on_capture_ended);

}  // namespace session
