#pragma once
// Records that cross the engine: formats, chunks, loss records, notices.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "marlune/core/error.h"

namespace marlune {

enum class SourceKind : std::uint8_t { Microphone = 0, SystemAudio = 1, ProcessLoopback = 2, Mix = 3 };

struct OutputSpec {
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;
  bool operator==(const OutputSpec&) const = default;
};

struct NativeFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool operator==(const NativeFormat&) const = default;
};

// Chunk flag bits.
inline constexpr std::uint32_t kFlagDiscontinuity = 1;  // audio before this chunk is missing
inline constexpr std::uint32_t kFlagReopened = 2;       // first chunk after a watchdog reopen
inline constexpr std::uint32_t kFlagAllPadding = 4;     // with 8: every frame was inserted
inline constexpr std::uint32_t kFlagPadding = 8;        // some frames were inserted
inline constexpr std::uint32_t kFlagClipped = 16;       // the gain clamped a sample

// One 20 ms block of output audio.
struct AudioChunk {
  std::vector<float> samples;       // interleaved, output format, after gain
  std::uint64_t frames = 0;
  std::uint64_t canonical_index = 0;  // first frame on the 48 kHz timeline
  std::int64_t timestamp_ns = 0;      // since the session's first captured frame
  std::uint64_t sequence = 0;
  std::uint32_t flags = 0;
  std::uint32_t ring_epoch = 0;       // the ring's overwrite count at push, saturated
  float level = 0.0f;                 // largest absolute sample
  float rms = 0.0f;
};

// What kind of loss a record reports.
enum class LossKind : std::uint8_t {
  RingFull = 0,         // a ring was full: native samples or an overwritten chunk
  Discard1 = 2,         // the tap loss state's discard counters
  Discard2 = 3,
  Discard3 = 4,
  ChunkEvicted = 5,     // chunks evicted by a chunk ring
  Startup = 6,          // start-up validation threw the audio away
};

inline constexpr std::uint8_t kScopeCapture = 0;
inline constexpr std::uint8_t kScopeLaneBacklog = 1;
inline constexpr std::uint8_t kScopeOutputRing = 2;

// One report of discarded audio.
struct LossRecord {
  std::uint64_t count = 0;  // interleaved samples
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint8_t kind = 0;
  std::uint8_t scope = 0;
  std::uint8_t lane = kNoLane;
  bool operator==(const LossRecord&) const = default;

  static tl::expected<LossRecord, CaptureError> make(std::uint64_t count, std::uint32_t rate,
                                                     std::uint16_t channels, std::uint8_t kind,
                                                     std::uint8_t scope, std::uint8_t lane);
  // Only an unattributed capture-path record may be given to a Mix lane.
  tl::expected<LossRecord, CaptureError> acquire_lane(CaptureLane lane) const;
};

// Kind 0, scope 0: samples dropped because a ring was full.
tl::expected<LossRecord, CaptureError> loss_record(std::uint8_t lane, std::uint64_t count,
                                                   std::uint32_t rate, std::uint16_t channels);
// Kind 5, scope 2: chunks evicted under a chunk ring's eviction counter.
tl::expected<LossRecord, CaptureError> eviction_loss_record(std::uint8_t lane, std::uint64_t count,
                                                            std::uint32_t rate,
                                                            std::uint16_t channels);

// Notice tags; the numbers are part of the interface.
enum class NoticeKind : std::uint8_t {
  Loss = 0,
  ChunkDropped = 1,
  Stalled = 2,
  Reopened = 3,
  PermissionDenied = 4,
  Reserved5 = 5,
  Reserved6 = 6,
  Reserved7 = 7,
  LegacyError = 8,  // a backend event of this tag becomes a terminal failure
  Failed = 9,
  BackendError = 10,
  WorkerFailed = 11,
  LossReport = 12,
  Clipped = 13,
  MixLaneNotice = 14,
};

// A tagged notice of the session's queue; the same record is a backend event.
struct CaptureNotice {
  NoticeKind kind = NoticeKind::Stalled;
  std::uint64_t value = 0;                   // Loss: frames; ChunkDropped: ring epoch
  std::uint8_t target = kNoPermissionTarget;  // PermissionDenied
  std::string text;                           // PermissionDenied detail; text-bearing tags
  std::optional<CaptureError> error;          // Failed, BackendError, WorkerFailed
  std::optional<LossRecord> loss;             // LossReport
  bool operator==(const CaptureNotice&) const = default;

  static CaptureNotice of(NoticeKind k, std::uint64_t value = 0) {
    CaptureNotice n;
    n.kind = k;
    n.value = value;
    return n;
  }
  static CaptureNotice loss_frames(std::uint64_t frames) { return of(NoticeKind::Loss, frames); }
  static CaptureNotice chunk_dropped(std::uint64_t epoch) { return of(NoticeKind::ChunkDropped, epoch); }
  static CaptureNotice stalled() { return of(NoticeKind::Stalled); }
  static CaptureNotice reopened() { return of(NoticeKind::Reopened); }
  static CaptureNotice clipped() { return of(NoticeKind::Clipped); }
  static CaptureNotice permission_denied(PermissionTarget t, std::string detail) {
    CaptureNotice n = of(NoticeKind::PermissionDenied);
    n.target = static_cast<std::uint8_t>(t);
    n.text = std::move(detail);
    return n;
  }
  static CaptureNotice with_error(NoticeKind k, CaptureError e) {
    CaptureNotice n = of(k);
    n.error = std::move(e);
    return n;
  }
  static CaptureNotice failed(CaptureError e) { return with_error(NoticeKind::Failed, std::move(e)); }
  static CaptureNotice backend_error(CaptureError e) {
    return with_error(NoticeKind::BackendError, std::move(e));
  }
  static CaptureNotice worker_failed(CaptureError e) {
    return with_error(NoticeKind::WorkerFailed, std::move(e));
  }
  static CaptureNotice loss_report(LossRecord r) {
    CaptureNotice n = of(NoticeKind::LossReport);
    n.loss = r;
    return n;
  }
};

// What a capture owner thread ends with: failures met while tearing its
// streams down, and the error that ended it, if any.
struct OwnerOutcome {
  std::vector<CaptureError> failures;
  std::optional<CaptureError> terminal;
};
// Success when nothing failed; otherwise the terminal error (else the first
// failure), alone or combined with the others.
tl::expected<void, CaptureError> outcome_result(const OwnerOutcome& outcome);

// Configuration checks shared by the session and the normaliser.
tl::expected<void, CaptureError> check_chunk_ms(std::uint32_t chunk_ms);
tl::expected<void, CaptureError> check_output_spec(const OutputSpec& spec);

inline constexpr std::uint32_t kCanonicalRate = 48000;
inline constexpr std::uint16_t kCanonicalChannels = 2;
inline constexpr std::uint32_t kMinOutputRate = 4000;
inline constexpr std::uint32_t kMaxOutputRate = 384000;

}  // namespace marlune
