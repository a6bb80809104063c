// Session stop (quick, on the caller's thread) and teardown (on
// "session-teardown"): join the capture, flush the recogniser, settle the
// last segments, drop the queue, close the translator.

#include "session/core/internal/start_steps.h"
#include "logging/log.h"

namespace session {

// Ends a session in two phases, so the caller need not wait for devices and engines. The quick
// phase takes the running record out under its lock, signals capture and queue, reports "ready"
// and passes the record on; the slow phase releases the parts on the teardown thread, or on the
// caller's thread if that one cannot take the job. A flag and a per-teardown channel link this to
// the next start: the flag is raised before the job is sent and lowered once the parts are gone,
// and closing the channel wakes a waiting start.
void Session::stop_running_session() {
  auto& s = *shared_;
  auto log = logging::logger("app_lib::session");
  log->info("停止：收到命令");
  std::optional<RunningSession> running;
  {
    std::lock_guard lk(s.running_mutex);
    running = std::move(s.running);
    // A moved-from optional still counts as holding a value; without the reset, is_session_running
    // would go on returning true.
    s.running.reset();
  }
  if (!running) {
    s.set_task_status(TaskStatus::Ready);
    log->info("停止：没有运行中的会话，直接返回");
    return;
  }
  log->info("停止：已摘除运行会话");
  const Summary summary = s.summary();
  // Measured from the first audio, not from the start command: first audio at 10 s and a stop at
  // 70 s give 60000 ms. A session that never had audio counts as 0.
  const std::int64_t audio_ms = summary.first_audio ? base::elapsed_ms(*summary.first_audio, s.clock->now()) : 0;
  nlohmann::ordered_json props;
  props["duration_bucket"] = models::duration_bucket(std::chrono::milliseconds(audio_ms));
  props["segments"] = summary.segments;
  s.track("session_stopped", props);

  // Stop and close are only signalled here; waiting for the capture and the translator is left to
  // teardown_session.
  running->capture.raise_stop();
  if (running->queue) running->queue->close();
  s.set_task_status(TaskStatus::Ready);
  send_event(running->events, StateEvent{TaskStatus::Ready});
  log->info("停止：状态已就绪，收尾转入后台");
  hand_to_teardown(s, std::move(*running));
}

void hand_to_teardown(Session::Shared& s, RunningSession running) {
  auto log = logging::logger("app_lib::session");
  std::shared_ptr<base::Channel<base::Task>> tx;
  {
    std::lock_guard lk(s.senders_mutex);
    tx = s.teardown_tx;
  }
  // Held outside the job too, so a refused hand-over still has it to run here.
  auto parts = std::make_shared<std::optional<RunningSession>>(std::move(running));
  // The answer goes out when the job has run, or when it is dropped unrun
  // (then the flag still tells that no teardown finished).
  struct Answer {
    std::shared_ptr<base::Channel<bool>> done;
    ~Answer() {
      if (done) done->close();
    }
  };
  auto answer = std::make_shared<Answer>();
  // Raised before the job is sent, so a start arriving after this call finds a teardown in
  // progress even if the job has not begun.
  answer->done = s.begin_teardown();
  auto run = [&s, parts, answer] {
    // The parts can be taken only once, so running the job a second time does nothing.
    if (*parts) {
      RunningSession r = std::move(**parts);
      parts->reset();
      teardown_session(s, std::move(r));
      // Closed after teardown_session has lowered the flag, so a woken waiter reads false and
      // succeeds.
      answer->done->close();
    }
  };
  if (!tx) {
    log->error("收尾线程未初始化，改为在命令线程收尾");
    run();
    return;
  }
  if (!tx->send(base::Task(run))) {
    log->error("收尾线程已退出，改为在命令线程收尾");
    run();
  }
}

void teardown_session(Session::Shared& s, RunningSession running) {
  auto log = logging::logger("app_lib::session");
  const auto t0 = s.clock->now();
  const auto ms = [&] { return base::elapsed_ms(t0, s.clock->now()); };
  try {
    // Moved into the try block so that the parts are destroyed when it is left, by exception too,
    // before the flag is lowered at the end.
    RunningSession parts = std::move(running);
    log->info("收尾：等待采集线程退出");
    // The recogniser belongs to the audio worker while it runs, so the capture is released before
    // the engine is taken back and flushed.
    parts.capture.release();
    log->info("收尾：采集线程已退出 ms={}", ms());
    log->info("收尾：冲刷引擎");
    tl::expected<asr::Segments, asr::EngineError> flushed = asr::Segments{};
    // With no recogniser to take, flushed keeps its initial empty success and the steps below add
    // no segments.
    if (auto engine = parts.capture.take_recogniser()) {
      flushed = engine->flush();
      engine->close();
    }
    std::vector<transcript::Segment> last;
    if (!flushed) {
      log->error("冲刷引擎失败：{}", flushed.error().text());
    } else if (!flushed->empty()) {
      // The flush's segments are not translated: the queue is about to go.
      auto applied = ask_events<AppliedOutput>(parts.events, [&](auto answer) {
        return EngineOutput{std::move(*flushed), false, std::move(answer)};
      });
      // Two outcomes are told apart: an answer that carries a rejection is logged, while no answer
      // at all just leaves last empty.
      if (applied && !applied->changed) {
        log->error("收尾段落被状态机拒绝：{}", applied->changed.error().text());
      } else if (applied) {
        last = std::move(*applied->changed);
      }
    }
    log->info("收尾：引擎已关闭 ms={}", ms());
    if (parts.queue) {
      if (const auto dropped = parts.queue->clear(); dropped > 0) {
        log->info("停止时丢弃了积压的翻译任务 dropped={}", dropped);
      }
      // A normal stop has closed the queue already, but a session displaced in register_session
      // arrives with it open. It must be closed before the wait below, because the translator is
      // released only after its queue ends.
      parts.queue->close();
    }
    log->info("收尾：翻译队列已关闭 ms={}", ms());
    log->info("收尾：释放翻译引擎");
    // "translate-worker" closes it once the queue has ended.
    if (parts.translator_released) (void)parts.translator_released->wait();
    log->info("收尾完成 ms={}", ms());
    if (!last.empty()) send_event(parts.events, SegmentsEvent{std::move(last)});
  } catch (const std::exception& e) {
    log->error("收尾线程异常退出 error={}", e.what());
  } catch (...) {
    log->error("收尾线程异常退出");
  }
  // Reached after a caught exception as well; otherwise later starts would keep being refused.
  s.teardown_in_progress.store(false);
}

std::shared_ptr<base::Channel<bool>> Session::Shared::begin_teardown() {
  // Each teardown gets its own channel, so a waiter holding an earlier one is not tied to a later
  // teardown.
  auto done = std::make_shared<base::Channel<bool>>(1);
  std::lock_guard lk(teardown_mutex);
  teardown_in_progress.store(true);
  teardown_done = done;
  return done;
}

bool Session::Shared::wait_teardown(std::chrono::milliseconds limit) {
  std::shared_ptr<base::Channel<bool>> done;
  {
    std::lock_guard lk(teardown_mutex);
    done = teardown_done;
  }
  if (done && teardown_in_progress.load()) {
    // Returns when the channel closes or the limit passes, so the result is read from the flag.
    // With a limit of 5000 ms, a teardown done after 300 ms gives true at once; one still running
    // at 5000 ms gives false.
    std::optional<bool> unused;
    (void)done->recv_for(limit, unused);
  }
  return !teardown_in_progress.load();
}

tl::expected<void, std::string> Session::spawn_teardown_thread() {
  auto& s = *shared_;
  auto rx = std::make_shared<base::Channel<base::Task>>();
  std::lock_guard lk(s.senders_mutex);
  if (s.teardown_tx) return {};
  try {
    s.teardown_thread = base::NamedThread(
        "session-teardown",
        [rx] {
          while (auto job = rx->recv()) (*job)();
          logging::logger("app_lib::session")->debug("收尾线程退出");
        },
        [rx](std::string_view) { rx->close(); });
  } catch (const std::system_error& e) {
    return tl::unexpected("启动收尾线程失败：" + std::string(e.what()));
  }
  // Published only once the thread exists. If creating it failed, this stays empty and
  // hand_to_teardown runs the job on the caller's thread.
  s.teardown_tx = rx;
  return {};
}

}  // namespace session
