#pragma once
// The body of "audio-worker": the capture loop shared by the session and the
// probe, and the session's per-block work.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session/core/internal/shared.h"

namespace session {

inline constexpr std::size_t kBlockSamples = 1600;  // 100 ms at 16 kHz mono

// The probe's measurements, written by its capture thread under `mutex`.
struct CaptureStats {
  std::mutex mutex;
  std::optional<std::string> last_error;
  std::uint64_t samples = 0;
  double energy = 0;
  float peak = 0;
  std::uint32_t tap_rejections = 0;
};

void record_capture_error(CaptureStats& stats, const marlune::CaptureError& error);

using BlockHandler = std::function<void(std::span<const float> block)>;
// Sees each capture notice; an error ends the capture as a terminal one would
// (the source cannot come back).
using NoticeHandler = std::function<std::optional<marlune::CaptureError>(const marlune::CaptureNotice&)>;

// Takes what `source` delivers until `stop` is raised or the capture ends
// with a terminal error; hands every complete block of 1600 samples to
// `on_block`. Between deliveries it sleeps on the source's wake channel: who
// raises `stop` rings that channel too. Answers the error that ended it, if
// that is how it ended. Closes the source.
std::optional<marlune::CaptureError> capture_worker_loop(CaptureSource& source, const std::atomic<bool>& stop,
                                                        CaptureStats* stats, const BlockHandler& on_block,
                                                        const NoticeHandler& on_notice = {});

// Everything "audio-worker" needs for a session, moved into the thread.
struct AudioWorkerContext {
  // The windows' events, and the transcript's owner ("session-events").
  EventSender events;
  std::unique_ptr<asr::AsrEngine> engine;  // initialised; fed on "audio-worker" only
  std::shared_ptr<translate::JobQueue> queue;  // none for "off"
  std::shared_ptr<base::Clock> clock;
  AudioSourceKind source = AudioSourceKind::Mic;
  bool source_is_zh = false;
  bool traditional = false;
};

// What the user reads when the capture of `source` ended for good with `error`.
std::string capture_end_reason(AudioSourceKind source, const marlune::CaptureError& error);

// The session's block and notice handler (owns the pacing state of the worker).
class SessionBlocks {
 public:
  explicit SessionBlocks(AudioWorkerContext context);
  void on_block(std::span<const float> block);
  // A stall is logged and shown (level 0, the audio status says stalled)
  // until audio flows again; failed reopens are logged, a few at most per
  // ten seconds. A reopen that keeps finding the device gone ends the capture.
  std::optional<marlune::CaptureError> on_notice(const marlune::CaptureNotice& notice);
  // Sends what is still waiting in the batch (the worker is ending).
  void finish();
  // The recogniser, for the teardown's flush once the worker has ended.
  std::unique_ptr<asr::AsrEngine> take_engine() { return std::move(c_.engine); }

 private:
  void report_level(base::MonoTime now);
  void check_silence(base::MonoTime now);
  void send_batch_if_due(base::MonoTime now);
  void send_batch();
  // The transcript's size, as "session-events" answers it (0 when it is gone).
  std::size_t segment_count();

  AudioWorkerContext c_;
  std::optional<base::MonoTime> first_audio_;
  std::vector<transcript::Segment> batch_;
  base::MonoTime last_level_at_;
  base::MonoTime last_silence_check_at_;
  base::MonoTime last_batch_at_;
  double silence_sum_ = 0;
  std::uint64_t silence_samples_ = 0;
  double level_sum_ = 0;
  std::uint64_t level_samples_ = 0;
  bool level_send_failed_ = false;
  std::optional<bool> last_silent_;
  // Stall and reopen state.
  bool stalled_ = false;
  std::optional<base::MonoTime> stalled_at_;
  std::optional<base::MonoTime> reopen_logged_at_;
  std::uint32_t reopen_failures_ = 0;
  std::uint32_t reopen_unlogged_ = 0;
  std::uint32_t device_gone_in_row_ = 0;
};

// Traditional-script conversion of recognised Chinese text (OpenCC, opened
// once per process); the text unchanged when the converter cannot open.
std::string to_traditional(const std::string& text);

}  // namespace session
