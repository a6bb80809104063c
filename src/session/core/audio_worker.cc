// "audio-worker": polls the capture, cuts 100 ms blocks, and per block reports
// level and silence, feeds the recogniser, runs the state machine, queues
// translations and sends the changed segments in paced batches.

#include "session/core/internal/audio_worker.h"

#include <cmath>

#include "logging/log.h"

namespace session {
namespace {

using std::chrono::milliseconds;

// Runs the consuming side of a capture on one thread. capture_worker_loop takes notices and chunks
// from a CaptureSource, regroups the samples into blocks of kBlockSamples and hands both to
// callbacks, which start_capture binds to SessionBlocks. SessionBlocks keeps the level, silence,
// stall and reopen state, feeds blocks to the engine and passes its output to the events thread,
// which owns the transcript and answers with the changed segments. These gather in batch_ and
// leave at a block's end once the batch interval has passed. Its state has no lock, so on_notice,
// on_block and finish must share one thread.
constexpr auto kLevelEvery = milliseconds(200);
// Failed reopens repeat every few seconds for as long as the server is away:
// the first few are logged, then one line per this much time.
constexpr auto kReopenLogEvery = std::chrono::seconds(10);
constexpr std::uint32_t kReopenLoggedAtOnce = 3;
// Reopens that find the device missing this many times in a row: the device
// is gone for good (one miss may be a server still loading its devices).
constexpr std::uint32_t kDeviceGoneAfter = 2;
constexpr auto kBatchEvery = milliseconds(100);
// Compared with an RMS over float samples; 0.0001 lies 80 dB below an RMS of 1.0.
constexpr double kSilenceRms = 0.0001;

double sum_of_squares(std::span<const float> samples) {
  double e = 0;
  for (float s : samples) e += static_cast<double>(s) * static_cast<double>(s);
  return e;
}

// With no samples the result is 0, which avoids dividing zero by zero: a NaN would compare as not
// silent. Example: a sum of 4 over 16 samples gives sqrt(0.25) = 0.5.
double rms_of(double sum, std::uint64_t n) { return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n)); }

// Closes the capture on every way out of the loop, an exception included.
struct CloseOnExit {
  CaptureSource& source;
  ~CloseOnExit() {
    source.close();
    logging::logger("app_lib::audio")->info("采集工作线程退出");
  }
};

}  // namespace

// Takes no lock itself: the caller must hold stats.mutex, as capture_worker_loop does.
void record_capture_error(CaptureStats& stats, const marlune::CaptureError& error) {
  stats.last_error = error.to_string();
  if (error.permission_target() == marlune::PermissionTarget::SystemAudio) ++stats.tap_rejections;
}

// Returns the error that ended the capture, or nullopt after a requested stop. Both handlers run
// on the calling thread, so a slow on_block delays the draining of the source. stats may be null,
// and on_notice may be empty.
std::optional<marlune::CaptureError> capture_worker_loop(CaptureSource& source, const std::atomic<bool>& stop,
                                                        CaptureStats* stats, const BlockHandler& on_block,
                                                        const NoticeHandler& on_notice) {
  CloseOnExit closer{source};
  const auto wake = source.wake_channel();
  std::vector<float> buffer;
  buffer.reserve(2 * kBlockSamples);
  while (!stop.load()) {
    // Notices are drained before every chunk, so a stall or a denied permission is handled before
    // audio that is still queued.
    while (auto notice = source.next_notice()) {
      if (stats && notice->kind == marlune::NoticeKind::PermissionDenied) {
        std::lock_guard lk(stats->mutex);
        ++stats->tap_rejections;
      }
      // Without a handler the notice is still consumed, otherwise the same one could hold up the
      // queue.
      if (!on_notice) continue;
      if (auto end = on_notice(*notice)) {
        logging::logger("app_lib::audio")->error("采集终结性错误：{}", end->to_string());
        return end;
      }
    }
    if (auto chunk = source.next_chunk()) {
      if (stats) {
        std::lock_guard lk(stats->mutex);
        stats->samples += chunk->samples.size();
        stats->energy += sum_of_squares(chunk->samples);
        for (float s : chunk->samples) stats->peak = std::max(stats->peak, std::fabs(s));
      }
      // Chunk and block sizes need not match: a block may span several chunks, and the rest of a
      // chunk starts the next block. The handler sees a view of buffer, which is cleared right
      // after the call, so it must not keep the span.
      for (float s : chunk->samples) {
        buffer.push_back(s);
        if (buffer.size() == kBlockSamples) {
          on_block(buffer);
          buffer.clear();
        }
      }
      // Goes back for the stop flag and new notices between chunks. It also means that a fatal
      // error is looked at only once no chunk is ready, so audio queued ahead of it is still
      // processed.
      continue;
    }
    if (auto error = source.take_fatal_error()) {
      if (stats) {
        std::lock_guard lk(stats->mutex);
        record_capture_error(*stats, *error);
      }
      logging::logger("app_lib::audio")->error("采集终结性错误：{}", error->to_string());
      return error;
    }
    // Until the capture has something (or the stop rings): no polling.
    if (!stop.load()) wake->recv();
  }
  return std::nullopt;
}

// Builds the text shown when a capture ends by itself. A permission problem is tested first and
// gets the bare detail; a lost device asks for another choice, since restarting with the same one
// would not help; the rest suggest a restart.
std::string capture_end_reason(AudioSourceKind source, const marlune::CaptureError& error) {
  const std::string detail = error.to_string();
  if (error.permission_target()) return "采集已中断：" + detail;
  const auto kind = error.kind();
  if (kind == marlune::CaptureErrorKind::DeviceLost || kind == marlune::CaptureErrorKind::DeviceNotFound) {
    const char* what = source == AudioSourceKind::Mic        ? "所选麦克风已不存在（被拔出或移除）"
                       : source == AudioSourceKind::Loopback ? "所选输出设备已不存在（被移除）"
                                                             : "混合采集所用的麦克风或输出设备已不存在（被移除）";
    return std::string("采集已中断：") + what + "：" + detail + "。请在「音频」页选择其他设备，再点「开始转写」。";
  }
  return "采集已中断：" + detail + "。点「开始转写」重新开始。";
}

SessionBlocks::SessionBlocks(AudioWorkerContext context) : c_(std::move(context)) {
  const auto now = c_.clock->now();
  last_level_at_ = now;
  last_silence_check_at_ = now;
  // Set back by one interval so that the first segments go out at the end of their own block
  // instead of waiting 100 ms.
  last_batch_at_ = now - kBatchEvery;
}

// Returning an error ends the capture loop; nullopt lets it go on.
std::optional<marlune::CaptureError> SessionBlocks::on_notice(const marlune::CaptureNotice& notice) {
  auto log = logging::logger("app_lib::audio");
  const auto now = c_.clock->now();
  switch (notice.kind) {
    case marlune::NoticeKind::Stalled: {
      stalled_ = true;
      stalled_at_ = now;
      // A new stall restarts the reopen count and its log pacing. device_gone_in_row_ is left as
      // it is, so misses add up over repeated stalls until a block arrives or a reopen fails for
      // another reason.
      reopen_failures_ = 0;
      reopen_unlogged_ = 0;
      reopen_logged_at_.reset();
      const std::size_t segments = segment_count();
      log->warn("采集停滞：超过 2 秒没有收到音频（声音服务器或设备没有送来数据），正在重新打开 source={}",
                to_text(c_.source));
      // The windows must not look healthy: the meter falls to the floor and
      // the audio status says nothing arrives, until a block comes again.
      send_event(c_.events, LevelEvent{0});
      // Drops what was measured before the stall, so the next level report covers new audio alone.
      level_sum_ = 0;
      level_samples_ = 0;
      // Matches the status sent on the next line, so check_silence does not announce the same
      // silence again.
      last_silent_ = true;
      send_event(c_.events, AudioEvent{{true, 0, static_cast<std::uint32_t>(segments), true}});
      return std::nullopt;
    }
    case marlune::NoticeKind::BackendError: {
      if (!notice.error) return std::nullopt;
      const auto* context = notice.error->as<marlune::CaptureError::WithContext>();
      // Only failures of the reopen operation count towards giving up; other backend errors are
      // logged and the capture goes on.
      const bool reopen = context && context->context.operation == marlune::CaptureOperation::Reopen;
      if (!reopen) {
        log->warn("采集后端报告可恢复的错误：{}", notice.error->to_string());
        return std::nullopt;
      }
      ++reopen_failures_;
      // Example with a retry every 2 s: attempts 1 to 3 are logged, 4 to 7 are only counted, and
      // attempt 8, 10 s after the third, is logged with not_logged=4.
      if (reopen_failures_ <= kReopenLoggedAtOnce || !reopen_logged_at_ ||
          now - *reopen_logged_at_ >= kReopenLogEvery) {
        log->warn("重新打开音频设备失败（第 {} 次，将继续重试）：{} not_logged={}", reopen_failures_,
                  notice.error->to_string(), reopen_unlogged_);
        reopen_logged_at_ = now;
        reopen_unlogged_ = 0;
      } else {
        ++reopen_unlogged_;
      }
      const auto kind = notice.error->kind();
      const bool gone =
          kind == marlune::CaptureErrorKind::DeviceNotFound || kind == marlune::CaptureErrorKind::DeviceLost;
      // A failure of another kind breaks the row: missing, other, missing counts 1, 0, 1 and
      // retrying goes on, while missing twice running reaches the limit and ends the capture.
      device_gone_in_row_ = gone ? device_gone_in_row_ + 1 : 0;
      if (device_gone_in_row_ >= kDeviceGoneAfter) return *notice.error;
      return std::nullopt;
    }
    // stalled_ stays set: an open device has not yet delivered anything, and on_block announces
    // the recovery when audio really arrives.
    case marlune::NoticeKind::Reopened:
      log->info("音频设备已重新打开 failed_attempts={}", reopen_failures_);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Handles one block from start to end on the worker thread: recovery from a stall, measurements,
// recognition, then the paced batch.
void SessionBlocks::on_block(std::span<const float> block) {
  auto log = logging::logger("app_lib::session");
  if (stalled_) {
    // Audio flows again: the windows hear it at once rather than at the next
    // silence check.
    stalled_ = false;
    // Arriving audio proves that the device exists, so earlier misses no longer count.
    device_gone_in_row_ = 0;
    const std::size_t segments = segment_count();
    const double rms = rms_of(sum_of_squares(block), block.size());
    logging::logger("app_lib::audio")
        ->info("采集恢复：音频重新到达 stalled_ms={} reopen_failures={}",
               stalled_at_ ? base::elapsed_ms(*stalled_at_, c_.clock->now()) : 0, reopen_failures_);
    // Judged on this block alone, because the running silence sum may still hold audio from before
    // the stall.
    const bool silent = rms < kSilenceRms;
    last_silent_ = silent;
    send_event(c_.events, AudioEvent{{silent, rms, static_cast<std::uint32_t>(segments), false}});
  }
  if (!first_audio_) {
    first_audio_ = c_.clock->now();
    send_event(c_.events, FirstAudio{*first_audio_});
  }
  // One energy value feeds two windows of different length: the level is reset about every 200 ms,
  // the silence check about every 5 s.
  const double energy = sum_of_squares(block);
  level_sum_ += energy;
  silence_sum_ += energy;
  level_samples_ += block.size();
  silence_samples_ += block.size();

  const auto now = c_.clock->now();
  if (now - last_level_at_ >= kLevelEvery) report_level(now);
  // The cast drops fractions, so 4.9 s counts as 4 and the check runs from 5 s on.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_silence_check_at_).count() > 4) check_silence(now);

  // Recognition, then the state machine; whatever happens to this block's
  // output, a batch that is due still goes out at the block's end.
  tl::expected<asr::Segments, asr::EngineError> out;
  // An engine error costs this block's output but does not stop the capture; the next block is fed
  // as usual.
  out = c_.engine->feed(block);
  if (!out) {
    log->error("引擎处理音频失败：{}", out.error().text());
  } else if (!out->empty()) {
    // Converted before the events thread stores it, so the transcript, the windows and the
    // translation queue all get the same script.
    if (c_.source_is_zh && c_.traditional) {
      for (auto& s : *out) s.text = to_traditional(s.text);
    }
    // "session-events" merges it into the transcript and answers what changed.
    auto applied = ask_events<AppliedOutput>(c_.events, [&](auto answer) {
      return EngineOutput{std::move(*out), c_.queue != nullptr, std::move(answer)};
    });
    // Without an answer from the events thread nothing is batched or queued for this block.
    if (applied && !applied->changed) {
      log->error("段落状态机拒绝了引擎输出：{}", applied->changed.error().text());
    } else if (applied) {
      const auto& changed = *applied->changed;
      for (const auto& s : changed) {
        if (!s.settled()) continue;
        // Lag of the final text behind the audio, taking end_ms as counted from the first block:
        // 12000 ms after that block, a segment ending at 11200 gives a gap of 800 ms.
        const std::int64_t elapsed = first_audio_ ? base::elapsed_ms(*first_audio_, c_.clock->now()) : 0;
        log->info("[定稿] {} start_ms={} end_ms={} gap_ms={}", s.text, s.start_ms, s.end_ms,
                  elapsed - static_cast<std::int64_t>(s.end_ms));
      }
      batch_.insert(batch_.end(), changed.begin(), changed.end());
      // pending is filled only if the request said that a queue exists, so c_.queue is not null
      // inside this loop.
      for (auto& s : applied->pending) {
        if (auto dropped = c_.queue->push({s.id, s.text})) {
          log->warn("翻译队列溢出，丢弃最旧的任务（翻译跟不上实时） dropped_ms={} segment={}",
                    base::elapsed_ms(last_batch_at_, c_.clock->now()), dropped->segment_id);
        }
        // Comes after the push, which still reads the id and text, and after the changed segments,
        // so that coalescing meets the pending version of a segment last.
        batch_.push_back(std::move(s));
      }
    }
  }
  // Reads the clock again, since recognition may have used up much of the interval.
  send_batch_if_due(c_.clock->now());
}

// Asks the events thread, which owns the transcript; if no answer comes, the count of a default
// Summary is used.
std::size_t SessionBlocks::segment_count() {
  return ask_events<Summary>(c_.events, [](auto answer) { return SummaryRequest{std::move(answer)}; })
      .value_or(Summary{})
      .segments;
}

void SessionBlocks::report_level(base::MonoTime now) {
  const double rms = rms_of(level_sum_, level_samples_);
  // A failed send is logged once per SessionBlocks, not at every later report. The window is reset
  // either way.
  if (!send_event(c_.events, LevelEvent{rms}) && !level_send_failed_) {
    level_send_failed_ = true;
    logging::logger("app_lib::session")->error("事件线程已退出，后续电平不再广播");
  }
  last_level_at_ = now;
  level_sum_ = 0;
  level_samples_ = 0;
}

// Silence after some text is logged at debug level and only when it begins; silence before any
// text is warned about at every check, as it hints at a wrong or blocked device. Sound gives a
// heartbeat line.
void SessionBlocks::check_silence(base::MonoTime now) {
  auto log = logging::logger("app_lib::session");
  const double rms = rms_of(silence_sum_, silence_samples_);
  const std::size_t segments = segment_count();
  const bool silent = rms < kSilenceRms;
  const auto source = to_text(c_.source);
  if (silent && segments > 0) {
    if (last_silent_ != true) {
      log->debug("音频电平接近零：已转出过文字，多半只是暂时没有音频（暂停或静音段落），不一定是故障 rms={:.6f} segments={} source={}",
                 rms, segments, source);
    }
  } else if (silent) {
    const char* advice = c_.source == AudioSourceKind::Mic
                             ? "还没转出任何文字，麦克风可能未授权、被占用，或所选设备是虚拟回环"
                             : "还没转出任何文字。确认播放器在出声；若确实在播，检查所选输出设备是否就是播放器正在使用的设备";
    log->warn("**音频电平接近零**：{} rms={:.6f} segments={} source={}", advice, rms, segments, source);
  } else {
    log->info("心跳 rms={:.4f} segments={} source={}", rms, segments, source);
  }
  // The windows hear changes only; the log lines above do not depend on this.
  if (last_silent_ != silent) {
    last_silent_ = silent;
    send_event(c_.events, AudioEvent{{silent, rms, static_cast<std::uint32_t>(segments)}});
  }
  last_silence_check_at_ = now;
  silence_sum_ = 0;
  silence_samples_ = 0;
}

// Runs at block ends, with no timer of its own. Segments that come 60 ms after the last batch wait
// for the first block ending at 100 ms or later, or for finish.
void SessionBlocks::send_batch_if_due(base::MonoTime now) {
  if (batch_.empty() || now - last_batch_at_ < kBatchEvery) return;
  send_batch();
  last_batch_at_ = now;
}

void SessionBlocks::send_batch() {
  // The exchange leaves batch_ empty and ready for the next block.
  auto batch = coalesce_segment_batch(std::exchange(batch_, {}));
  send_event(c_.events, SegmentsEvent{std::move(batch)});
}

// Sends the remainder regardless of pacing; to be called after the loop has returned, when no
// further block will flush it.
void SessionBlocks::finish() {
  if (!batch_.empty()) send_batch();
}

}  // namespace session
