#pragma once
// The interface behind one capture source, and the factory that builds the
// platform's backends for a capture request. Implementations live in the
// platform package (marlune-os) and in the engine (the Mix source).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "marlune/core/error.h"
#include "marlune/core/tap.h"
#include "marlune/core/types.h"

namespace marlune {

// A backend owns the operating-system side of one source on its own owner
// thread(s). The session calls these operations one at a time (from the
// caller's thread or the watchdog), never concurrently. Destruction runs
// `shutdown` first.
//
// Contract the engine relies on:
//  - `start` spawns the owner and returns once it reports readiness (or the
//    error that stopped it), with a bounded wait: a backend that does not get
//    ready within 5000 ms answers `Backend` "... did not report readiness
//    within 5000 ms". From then on the owner writes native interleaved f32
//    samples into `sink` (`sink.write`). A backend whose owner already ended
//    starts afresh instead of answering success.
//  - `stop` joins the owner(s) once and answers later calls from the kept outcome.
//  - `poll_event` hands out the owner's events: `Failed` for a failure that
//    ended the packet loop, `WorkerFailed` per failure of stopping, `Loss`
//    for gaps it knows of (or `sink.loss->set_pending_report`), and so on.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual NativeFormat native_format() = 0;
  virtual tl::expected<void, CaptureError> start(NativeTap sink) = 0;
  virtual void shutdown() = 0;
  virtual tl::expected<void, CaptureError> stop() = 0;
  virtual std::optional<CaptureNotice> poll_event() = 0;
};

using BackendResult = tl::expected<std::unique_ptr<CaptureBackend>, CaptureError>;

// Builds the platform's backends. A constructor may check permissions, look
// the device up and read its format, but opens no stream.
class BackendFactory {
 public:
  virtual ~BackendFactory() = default;
  // `device`: the input device's name; none = the system default.
  virtual BackendResult microphone(const std::optional<std::string>& device) = 0;
  // `device`: the render endpoint's name or id; none = the default. The
  // backend leaves out the calling process's tree when `exclude_self`, and
  // the trees of `exclude_pids` (which it checks).
  virtual BackendResult system_audio(const std::optional<std::string>& device, bool exclude_self,
                                     const std::vector<std::uint32_t>& exclude_pids) = 0;
  // Refuses a pid of 0 at start, not here.
  virtual BackendResult process_loopback(std::uint32_t target_pid, bool include_tree) = 0;
};

}  // namespace marlune
