#pragma once
// marlune: the capture engine's session. One `CaptureSession` per capture:
//
//   auto s = marlune::CaptureSession::open(config, factory);   // checks, builds, starts nothing
//   if (!s) return s.error();
//   if (auto ok = s->start(); !ok) return ok.error();          // backend ready, threads running
//   auto wake = s->wake_channel();
//   while (running) {
//     while (auto n = s->next_notice()) handle(*n);
//     if (auto c = s->next_chunk()) { use(*c); continue; }
//     if (auto e = s->take_fatal_error()) break;              // the capture ended
//     wake->recv();                                           // until a chunk, a notice or the end
//   }
//   s->close();                                               // or stop(); errors dropped
//
// Threads: a session is used by one thread at a time. It runs
// `marlune-intake` (native audio → chunks) and `marlune-watchdog` (backend
// events, stall detection, reopen), plus the backend's owner threads and, for
// a Mix source, `marlune-mix`.
// Errors: `CaptureError` values (core/error.h); events that do not end the
// capture are `CaptureNotice`s in the session's queue. The engine never logs
// and never ends the process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "marlune/core/core.h"

namespace marlune {

struct CaptureConfig {
  SourceKind source_kind = SourceKind::Microphone;
  std::optional<std::string> device{};            // Microphone / SystemAudio; none = default
  std::optional<std::string> mix_mic_device{};    // Mix only
  std::optional<std::string> mix_system_device{}; // Mix only
  std::vector<std::uint32_t> exclude_pids{};      // SystemAudio and Mix; no 0
  bool exclude_self = false;                     // SystemAudio and Mix
  std::optional<std::uint32_t> target_pid{};     // ProcessLoopback, required
  bool include_tree = false;                     // ProcessLoopback: its child processes too
  std::uint64_t ring_capacity_chunks = 50;       // > 0; a full ring overwrites its oldest chunk
  OutputSpec output{16000, 1};
  std::optional<OutputSpec> tap_output{};        // a second chunk stream (no reader in this API)
  std::uint32_t chunk_ms = 20;                   // must be 20
  float gain = 1.0f;                             // finite, >= 0; 1.0 leaves samples untouched
  float mix_mic_gain = 1.0f;
  float mix_system_gain = 1.0f;
};

struct EngineOptions {
  // Every engine time stamp and wait goes through it; tests pass a virtual clock.
  std::shared_ptr<Clock> clock = system_clock();
};

class CaptureSession {
 public:
  static tl::expected<CaptureSession, CaptureError> open(CaptureConfig config,
                                                        BackendFactory& factory,
                                                        EngineOptions options = {});
  CaptureSession(CaptureSession&&) noexcept;
  CaptureSession& operator=(CaptureSession&&) noexcept;
  ~CaptureSession();  // closes

  // Starts the backend and the engine threads; a running session answers success.
  tl::expected<void, CaptureError> start();
  // The next chunk, or none; always none once a terminal failure is recorded.
  std::optional<AudioChunk> next_chunk();
  std::optional<CaptureNotice> next_notice();
  // The next chunk of the `tap_output` stream, or none (always none without one).
  std::optional<AudioChunk> next_tap_chunk();
  // The native format of the source as last reported by the backend.
  NativeFormat native_format() const;
  // None while healthy; afterwards the terminal failure (and the backend is stopped once).
  std::optional<CaptureError> take_fatal_error();
  // Rung whenever a chunk, a notice or the end is there to take (one ring
  // holds any number of them: take everything before waiting again). Whoever
  // else needs the reader (its own stop) may ring it too. Valid for the
  // session's life and beyond (shared).
  std::shared_ptr<WakeChannel> wake_channel() const;
  // Stops and joins; the terminal failure and worker failures combined. Idempotent.
  tl::expected<void, CaptureError> stop();
  void close();

  struct Impl;

 private:
  explicit CaptureSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "-1", "-0.25", "NaN", "inf": a gain as error texts show it.
std::string format_gain(float value);
// Finite and not below 0.0 (negative zero passes).
bool valid_gain(float value);

}  // namespace marlune
