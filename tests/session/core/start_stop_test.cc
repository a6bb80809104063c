// Session start, stop and teardown over fakes: the order of a start, each of
// its refusals, the teardown paths, and the faults around them.
#include <future>

#include "fakes.h"
#include "session/core/internal/start_steps.h"

namespace {

using namespace session_test;
using session::AudioSourceKind;
using session::TaskStatus;
using settings::TranslateEngine;
using transcript::SegmentState;

// Flattens the recorded state payloads into plain strings so a test can compare the entire
// sequence at once. An extra or missing announcement then fails the comparison just as a wrong one
// does.
std::vector<std::string> states(Events& ev) {
  std::vector<std::string> out;
  for (const auto& p : ev.named("transcript://state")) out.push_back(p.get<std::string>());
  return out;
}

TEST(SessionStart, StartsAnnouncesStoresAndTracksOnce) {
  Harness h;
  h.make();
  LogCapture logs;
  ASSERT_TRUE(h.start()) << "";
  EXPECT_TRUE(h.session->is_session_running());
  EXPECT_EQ(h.session->task_status(), TaskStatus::Capturing);
  // The announcement may be recorded after start has returned, so wait for it before comparing the
  // list.
  ASSERT_TRUE(h.events->wait_count("transcript://state", 1));
  EXPECT_EQ(states(*h.events), std::vector<std::string>{"capturing"});
  auto status = h.session->session_status_snapshot();
  EXPECT_EQ(status.device, "(系统默认)");
  EXPECT_EQ(status.device_sample_rate, 48000u);
  auto started = h.tracked->named("session_started");
  // A fatal check, because the next line indexes element 0 and must not run on an empty list.
  ASSERT_EQ(started.size(), 1u);
  // Comparing the dumped text instead of single fields pins the key order and the complete set of
  // keys, so a field added to the tracked event fails here too.
  EXPECT_EQ(started[0].dump(),
            R"({"audio_source":"loopback","translate_engine":"local-nmt","source_lang":"en","zh_script":"simplified",)"
            R"("asr_model_tier":"builtin","custom_asr_model":0})");
  // The capture request as the application fills it.
  ASSERT_EQ(h.capture->opened.size(), 1u);
  const auto& c = h.capture->opened[0];
  EXPECT_EQ(c.source_kind, marlune::SourceKind::SystemAudio);
  EXPECT_TRUE(c.exclude_self);
  EXPECT_EQ(c.ring_capacity_chunks, 50u);
  EXPECT_EQ(c.output, (marlune::OutputSpec{16000, 1}));
  // The recogniser got the resolved folder.
  EXPECT_EQ(h.engine->init_config->model_dir,
            (h.models.dir / models::asr_catalog_entry(settings::AsrModelTier::Builtin).install.dir).string());
  // Start steps in order.
  std::vector<std::string> order;
  // Reduces the log to the known steps. rfind with position 0 can match only at the start of the
  // line, so a step may be followed by details that vary, and unrelated lines drop out. A step
  // logged twice is pushed twice and fails the comparison below.
  for (const auto& l : logs.lines()) {
    for (const char* step : {"启动：收到命令", "会话使用 ASR 模型", "ASR 引擎已就绪", "翻译引擎已就绪", "启动采集",
                             "采集已启动", "转写会话已开始"}) {
      if (l.text.rfind(step, 0) == 0) order.push_back(step);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"启动：收到命令", "会话使用 ASR 模型", "ASR 引擎已就绪", "翻译引擎已就绪",
                                             "启动采集", "采集已启动", "转写会话已开始"}));
  // The second request asks for the microphone while loopback is running, which shows that the
  // refusal does not depend on the two sources being the same.
  EXPECT_EQ(h.session->start_session(Harness::config(), AudioSourceKind::Mic, std::nullopt).error(), "已在采集中");
  h.session->stop_running_session();
}

TEST(SessionStart, TranslationTargetFollowsTheExactSourceText) {
  // Only the exact text "zh" turns the target into "en". "ZH" and "zh-CN" are not normalised and
  // get "zh", the same as "en" does.
  const std::pair<const char*, const char*> cases[] = {{"zh", "en"}, {"ZH", "zh"}, {"zh-CN", "zh"}, {"en", "zh"}};
  for (const auto& [source, target] : cases) {
    SCOPED_TRACE(source);
    Harness h;
    h.make();
    auto cfg = Harness::config();
    cfg.translate.source_lang = source;
    // No case expects "xx", so seeing "zh" or "en" in the translator's init config proves that the
    // start replaced the configured target.
    cfg.translate.target_lang = "xx";
    ASSERT_TRUE(h.session->start_session(cfg, AudioSourceKind::Mic, std::nullopt));
    EXPECT_EQ(h.translator->init_config->target_lang, target);
    h.session->stop_running_session();
  }
}

// One row of the refusal table. arrange runs after the harness is made and before the start, and
// it can break either the fakes and files or the config.
struct Refusal {
  const char* name;
  std::function<void(Harness&, settings::SessionConfig&)> arrange;
  std::string text;  // prefix of the error
  // Both flags default to true, so a row mentions them only to leave a thread out. They are
  // positional: to drop the translate thread a row has to write "true, false".
  bool events_thread = true;
  bool translate_thread = true;
};

TEST(SessionStart, EachRefusalHasItsTextAndLeavesNothingRunning) {
  const std::string builtin_dir = models::asr_catalog_entry(settings::AsrModelTier::Builtin).install.dir;
  const std::vector<Refusal> cases = {
      {"engine type", [](Harness&, settings::SessionConfig& c) { c.asr.engine_type = settings::EngineType::LocalWhisper; },
       "引擎 local-whisper 尚未接入（当前仅支持 local-streaming）"},
      {"custom folder missing", [](Harness&, settings::SessionConfig& c) { c.asr.model_dir = " /nonexistent/m "; },
       "自定义 ASR 模型目录不存在：/nonexistent/m"},
      {"custom folder incomplete",
       [](Harness& h, settings::SessionConfig& c) {
         // The folder has to exist, or the start would stop at the "missing" refusal of the row
         // above and never reach the completeness check. A lone tokens.txt makes it present but
         // incomplete.
         fs::create_directories(h.models.dir / "custom");
         // The temporary stream is closed at the end of this statement, so the file is on disk
         // before the start looks at the folder.
         std::ofstream(h.models.dir / "custom" / "tokens.txt") << "x";
         c.asr.model_dir = (h.models.dir / "custom").string();
       },
       "自定义 ASR 模型目录不完整："},
      {"tier folder incomplete",
       [builtin_dir](Harness& h, settings::SessionConfig&) { fs::remove(h.models.dir / builtin_dir / "tokens.txt"); },
       "所选语音识别模型「内置语音识别（小模型）」未安装或文件不完整："},
      {"tier folder missing", [builtin_dir](Harness& h, settings::SessionConfig&) { fs::remove_all(h.models.dir / builtin_dir); },
       "找不到语音识别模型「内置语音识别（小模型）」"},
      {"recogniser init",
       [](Harness& h, settings::SessionConfig&) {
         h.engine->init_error = asr::EngineError{asr::EngineErrorKind::ModelLoad, "bad model"};
       },
       "引擎初始化失败："},
      {"translator refused", [](Harness&, settings::SessionConfig& c) { c.translate.engine = TranslateEngine::RemoteApi; },
       "翻译引擎 remote-api 尚未接入"},
      {"events thread never started", [](Harness&, settings::SessionConfig&) {}, "事件线程未初始化", false},
      {"translate thread never started", [](Harness&, settings::SessionConfig&) {}, "翻译线程未初始化", true, false},
      {"translator init",
       [](Harness& h, settings::SessionConfig&) {
         h.translator->init_error = translate::TranslateError{translate::TranslateErrorKind::ModelLoad, "x"};
       },
       "翻译引擎初始化失败："},
      {"capture open",
       [](Harness& h, settings::SessionConfig&) {
         // The expected text shows how the message is layered: the failed step, then the failed
         // open, then the capture error's own words with the "server gone" given here.
         h.capture->open_errors.push_back(marlune::CaptureError::backend("server gone"));
       },
       "启动采集失败：打开采集失败：backend error: server gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh harness, so an error planted by one row cannot reach the next.
    Harness h;
    // The three flags spawn the events, teardown and translate threads in that order. The teardown
    // thread is present in all rows.
    h.make(c.events_thread, true, c.translate_thread);
    auto cfg = Harness::config();
    // name is a plain C string, so one side is wrapped in std::string to compare the text and not
    // the pointers.
    if (c.name == std::string("translator refused")) {
      // The harness's translator hook stands in for the real choice; use the real one here.
      h.session.reset();
      // The host is copied from the harness, so apart from the translator hook the replacement
      // session runs on the same fakes.
      auto host = h.host();
      host.build_translator = nullptr;
      h.session = std::make_unique<session::Session>(host);
      // The worker threads belong to a session, so the replacement needs its own. Without them
      // this row would run into the "thread never started" refusals and not the translator's.
      ASSERT_TRUE(h.session->spawn_session_events_thread());
      ASSERT_TRUE(h.session->spawn_translate_worker());
    }
    c.arrange(h, cfg);
    LogCapture logs;
    auto r = h.session->start_session(cfg, AudioSourceKind::Loopback, std::nullopt);
    ASSERT_FALSE(r);
    // A prefix match, since some messages go on with details such as a path. The full text is
    // printed when the match fails.
    EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << r.error();
    EXPECT_FALSE(h.session->is_session_running());
    EXPECT_EQ(h.session->task_status(), TaskStatus::Ready);
    EXPECT_TRUE(h.tracked->named("session_started").empty());
    // Holds for the rows that fail before the capture step as well as for the row whose open
    // itself fails.
    EXPECT_EQ(h.capture->live_count(), 0);
    if (c.name == std::string("translator init") || c.name == std::string("capture open")) {
      // The task handed to translate-worker ends: its queue was closed.
      h.session.reset();
      EXPECT_EQ(logs.starting("翻译工作线程空闲").size(), 1u);
    }
  }
}

// The counterpart of the "translate thread never started" row: the same thread is absent, but with
// translation off the start must not ask for it.
TEST(SessionStart, TranslationOffNeedsNoTranslateThread) {
  Harness h;
  h.make(true, true, false);
  LogCapture logs;
  ASSERT_TRUE(h.start(TranslateEngine::Off));
  // No translator-ready line may appear, which shows that the translator step was skipped and did
  // not merely succeed.
  EXPECT_TRUE(logs.starting("翻译引擎已就绪").empty());
  h.session->stop_running_session();
}

// A start after a stop waits for the teardown's answer, not in steps: it goes
// on as soon as the teardown is done, and gives up after its bound.
TEST(SessionStart, WaitsForTheTeardownsAnswer) {
  Harness h;
  // The recogniser's flush (inside the teardown) waits for the test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The hook keeps its own shared pointer to the flag. Locals are destroyed in reverse order, so
  // release goes before h, and a flush still polling at that moment must find the flag alive.
  h.engine_hook = [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  };
  // Far longer than the other waits in this test, so the start cannot reach its own bound and
  // return early for that reason.
  h.teardown_wait = 600s;
  h.make();
  ASSERT_TRUE(h.start());
  // Returns although the flush is blocked, because the teardown runs on its own thread.
  h.session->stop_running_session();
  LogCapture logs;
  // Runs on another thread because the start blocks, and this thread has to stay free to release
  // the flush.
  auto second = std::async(std::launch::async, [&] { return h.start(); });
  // The start waits as long as the teardown runs, far past any polling step.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  release->store(true);
  ASSERT_EQ(second.wait_for(120s), std::future_status::ready);
  auto r = second.get();
  ASSERT_TRUE(r) << r.error();
  // Shows that the second start really went through the waiting path and did not just happen to
  // find the teardown finished.
  EXPECT_EQ(logs.starting("启动前等待上一次收尾完成").size(), 1u);
  h.session->stop_running_session();
  ASSERT_TRUE(h.session->wait_teardown_idle(120s));

  // A teardown that never ends: the start gives up with its text.
  Harness stuck;
  auto never = std::make_shared<std::atomic<bool>>(false);
  stuck.engine_hook = [never] {
    while (!never->load()) std::this_thread::sleep_for(1ms);
  };
  // Short, since this half of the test needs the bound to run out while the flush is still held.
  stuck.teardown_wait = 200ms;
  stuck.make();
  ASSERT_TRUE(stuck.start());
  stuck.session->stop_running_session();
  EXPECT_EQ(stuck.start().error(), "上一次会话仍在收尾（音频设备尚未释放），请稍后重试");
  // Giving up does not cancel the teardown: it is still pending after the refused start.
  EXPECT_FALSE(stuck.session->wait_teardown_idle(10ms));
  // Let the flush go before the harness is destroyed; otherwise the hook would loop for ever.
  never->store(true);
  EXPECT_TRUE(stuck.session->wait_teardown_idle(120s));
}

// Races many starts against each other. One may win, and the losers must leave no capture, no
// tracked event and no job behind.
TEST(SessionStart, HundredConcurrentStartsMakeOneSession) {
  Harness h;
  h.make();
  std::vector<std::future<tl::expected<void, std::string>>> starts;
  // launch::async gives each start its own thread. The default policy could defer the calls until
  // get(), which would run them one after another and remove the race.
  for (int i = 0; i < 100; ++i) starts.push_back(std::async(std::launch::async, [&] { return h.start(); }));
  int ok = 0;
  for (auto& f : starts) {
    auto r = f.get();
    if (r) {
      ++ok;
    } else {
      // The losers must see the ordinary "already capturing" refusal, not a text from some
      // half-finished step.
      EXPECT_EQ(r.error(), "已在采集中");
    }
  }
  EXPECT_EQ(ok, 1);
  // Counts captures still open, so a loser that had opened one and left it running would show up
  // here.
  EXPECT_EQ(h.capture->live_count(), 1);
  EXPECT_EQ(h.tracked->named("session_started").size(), 1u);
  h.session->stop_running_session();
  ASSERT_TRUE(h.session->wait_teardown_idle(10s));
  EXPECT_EQ(h.capture->live_count(), 0);
  // translate-worker is free for the next session: its translation arrives.
  h.engine->push(asr::Segments{seg("s1", "hello", SegmentState::Final)});
  ASSERT_TRUE(h.start());
  // At the 16 kHz mono that the session requests, 1600 samples are 100 ms of audio. The block
  // makes the worker feed the fake recogniser, which then hands over the segment pushed above.
  h.capture->push_samples(std::vector<float>(1600, 0.1f));
  ASSERT_TRUE(h.events->wait([](const auto& all) {
    for (const auto& [n, p] : all)
      if (n == "transcript://segments" && !p.empty() && p[0]["translationState"] == "done") return true;
    return false;
  }));
  h.session->stop_running_session();
}

// Stopping twice or too early is harmless: the status is Ready afterwards, and nothing is
// announced or tracked.
TEST(SessionStop, WithoutSessionOnlySetsReady) {
  Harness h;
  h.make();
  LogCapture logs;
  h.session->stop_running_session();
  EXPECT_EQ(h.session->task_status(), TaskStatus::Ready);
  // Two lines share this prefix and one of them is the early return checked next, so just one
  // other stop line was logged.
  EXPECT_EQ(logs.starting("停止：").size(), 2u);
  EXPECT_EQ(logs.starting("停止：没有运行中的会话，直接返回").size(), 1u);
  EXPECT_TRUE(h.tracked->named("session_stopped").empty());
  EXPECT_TRUE(states(*h.events).empty());
}

TEST(SessionStop, AnnouncesReadyTearsDownAndSendsTheFlushedSegments) {
  Harness h;
  h.make();
  ASSERT_TRUE(h.start());
  // Set after the start, and nothing is fed in this test, so the segment can come only from the
  // flush in the teardown.
  h.engine->flush_output = asr::Segments{seg("last", "tail", SegmentState::Final)};
  LogCapture logs;
  h.session->stop_running_session();
  EXPECT_EQ(h.session->task_status(), TaskStatus::Ready);
  ASSERT_TRUE(h.session->wait_teardown_idle(10s));
  // An idle teardown does not mean that the batch has been recorded yet, so it gets a wait of its
  // own.
  ASSERT_TRUE(h.events->wait_count("transcript://segments", 1));
  EXPECT_EQ(states(*h.events), (std::vector<std::string>{"capturing", "ready"}));
  auto segs = h.events->named("transcript://segments");
  EXPECT_EQ(segs.back()[0]["id"], "last");
  EXPECT_EQ(segs.back()[0]["translationState"], "idle");  // the flush's segments are not translated
  EXPECT_TRUE(h.engine->closed);
  EXPECT_TRUE(h.translator->closed);
  auto stopped = h.tracked->named("session_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["duration_bucket"], "<10s");
  EXPECT_EQ(logs.starting("收尾完成").size(), 1u);
  // The last batch goes out after the teardown's last line.
  EXPECT_EQ(h.session->snapshot_segments().size(), 1u);
}

TEST(SessionStop, TeardownRunsInlineWhenItsThreadNeverStarted) {
  Harness h;
  // The second flag is off, so the stop finds no teardown thread to hand the work to and has to do
  // it itself.
  h.make(true, false, true);
  ASSERT_TRUE(h.start());
  LogCapture logs;
  h.session->stop_running_session();
  // Inline: done by the time the stop returns.
  EXPECT_TRUE(h.session->wait_teardown_idle(0ms));
  EXPECT_EQ(logs.starting("收尾线程未初始化，改为在命令线程收尾").size(), 1u);
  EXPECT_EQ(logs.starting("收尾完成").size(), 1u);
  EXPECT_EQ(h.capture->live_count(), 0);
}

TEST(SessionStop, ThrowingRecogniserStillClearsTheTeardownFlag) {
  Harness h;
  h.make();
  ASSERT_TRUE(h.start());
  // The flush runs inside the teardown, so the exception strikes halfway through it. The flag must
  // still be cleared, or later starts would wait in vain.
  h.engine->throw_on_flush = true;
  LogCapture logs;
  h.session->stop_running_session();
  ASSERT_TRUE(h.session->wait_teardown_idle(10s));
  EXPECT_EQ(logs.starting("收尾线程异常退出").size(), 1u);
  // The capture is released even though the flush threw, so the device is free again.
  EXPECT_EQ(h.capture->live_count(), 0);
  ASSERT_TRUE(h.start());  // no teardown wait: the flag is clear
  // Let the second session's teardown run normally.
  h.engine->throw_on_flush = false;
  h.session->stop_running_session();
}

TEST(SessionThreads, LongNamesAreShortenedForTheOsAndKeptWholeInLogs) {
  Harness h;
  h.make();
  ASSERT_TRUE(h.start());
  h.session->stop_running_session();
  ASSERT_TRUE(h.session->wait_teardown_idle(10s));
  // The teardown thread wrote these fields, so they are read under the engine's mutex.
  std::lock_guard lk(h.engine->m);
  EXPECT_EQ(h.engine->flush_thread, "session-teardown");
  // Linux allows 15 characters in a thread name. "session-teardown" has 16, so the system's copy
  // loses the final "n" while the session's own name stays whole.
  EXPECT_EQ(h.engine->flush_os_thread, "session-teardow");
}

TEST(SessionThreads, AudioWorkerThatThrowsEndsTheCaptureAsAnError) {
  Harness h;
  h.make();
  ASSERT_TRUE(h.start());
  // Set after the start, so the failure comes from the audio worker on the next block and not from
  // the start itself.
  h.engine->throw_on_feed = true;
  h.capture->push_samples(std::vector<float>(1600, 0.1f));
  ASSERT_TRUE(h.events->wait_count("transcript://state", 2));
  EXPECT_EQ(states(*h.events), (std::vector<std::string>{"capturing", "error"}));
  EXPECT_EQ(h.capture->live_count(), 0);  // the capture was closed on the way out
  // The failed session still has to be stopped; that is what takes the status from error back to
  // Ready.
  h.session->stop_running_session();
  EXPECT_EQ(h.session->task_status(), TaskStatus::Ready);
}

TEST(SessionThreads, TranslateWorkerThatThrowsRefusesTheNextTranslatingStart) {
  Harness h;
  h.make();
  h.translator->throw_on_translate = true;
  h.engine->push(asr::Segments{seg("a", "hello", SegmentState::Final)});
  ASSERT_TRUE(h.start());
  h.capture->push_samples(std::vector<float>(1600, 0.1f));
  // Polls for up to 2000 × 5 ms, about 10 s. The count rises although the call throws, so it marks
  // the moment when the worker reached the job.
  for (int i = 0; i < 2000 && h.translator->translated_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(h.translator->translated_count(), 1u);
  h.session->stop_running_session();
  ASSERT_TRUE(h.session->wait_teardown_idle(10s));
  // The worker met the job (pending in the batch) and died; a start that
  // translates now learns it at once instead of queueing for nobody.
  tl::expected<void, std::string> r;
  // The worker dies at its own pace, so the first tries may still succeed. Each successful one is
  // stopped and torn down completely; otherwise the next try would be refused as already capturing
  // and the loop would end with the wrong text.
  for (int i = 0; i < 1000; ++i) {
    r = h.start();
    if (!r) break;
    h.session->stop_running_session();
    ASSERT_TRUE(h.session->wait_teardown_idle(10s));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "翻译线程已退出");
  // A dead translate worker blocks only the starts that translate.
  EXPECT_TRUE(h.start(TranslateEngine::Off));
  h.session->stop_running_session();
}

// A session that captured one final segment, then lost its device for good.
void end_capture_with_device_lost(Harness& h) {
  h.make();
  h.engine->push(asr::Segments{seg("a", "hello", SegmentState::Final)});
  ASSERT_TRUE(h.start());
  h.capture->push_samples(std::vector<float>(1600, 0.1f));
  // The segment must be in the store before the device is lost, or the callers could not check
  // that the transcript survives.
  ASSERT_TRUE(h.events->wait_count("transcript://segments", 1));
  h.capture->set_fatal(marlune::CaptureError(marlune::CaptureError::DeviceLost{}));
  ASSERT_TRUE(h.events->wait_count("transcript://state", 2));
}

TEST(SessionCapture, TerminalErrorSetsErrorKeepsTranscriptAndStopRecovers) {
  Harness h;
  // An ASSERT inside the helper returns from the helper alone. This macro ends the test as well,
  // so the checks below do not run on a half-prepared session.
  ASSERT_NO_FATAL_FAILURE(end_capture_with_device_lost(h));
  EXPECT_EQ(states(*h.events), (std::vector<std::string>{"capturing", "error"}));
  EXPECT_EQ(h.session->task_status(), TaskStatus::Error);
  // A session whose capture has ended still counts as running until a stop or a new start takes it
  // down.
  EXPECT_TRUE(h.session->is_session_running());
  EXPECT_EQ(h.session->snapshot_segments().size(), 1u);
  // The status tells why, in the user's words.
  EXPECT_EQ(h.session->session_status_snapshot().error,
            "采集已中断：所选输出设备已不存在（被移除）：device lost。请在「音频」页选择其他设备，再点「开始转写」。");
  h.session->stop_running_session();
  EXPECT_EQ(h.session->task_status(), TaskStatus::Ready);
  // The stop clears the error text along with the status, while the transcript checked next stays.
  EXPECT_EQ(h.session->session_status_snapshot().error, std::nullopt);
  EXPECT_EQ(h.session->snapshot_segments().size(), 1u);
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.session->task_status(), TaskStatus::Capturing);
  h.session->stop_running_session();
}

// After a capture ended for good, Start is what the user presses: it takes
// the dead session down and starts a new one; the transcript stays.
TEST(SessionCapture, StartAfterTheCaptureEndedTearsTheOldSessionDownAndStartsAnew) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(end_capture_with_device_lost(h));
  ASSERT_EQ(h.session->task_status(), TaskStatus::Error);
  LogCapture logs;
  // No stop comes first: the start itself has to notice the ended capture.
  auto again = h.start();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(logs.starting("启动：上一次会话的采集已终止，先收尾再开始新会话").size(), 1u);
  // Read without a wait, so the old session's teardown must be finished by the time the start
  // returns.
  EXPECT_EQ(logs.starting("收尾完成").size(), 1u);
  EXPECT_EQ(h.session->task_status(), TaskStatus::Capturing);
  ASSERT_TRUE(h.events->wait_count("transcript://state", 4));
  // The first two states come from the helper, the last two from this single start. "ready" in
  // between shows that the old session was really stopped.
  EXPECT_EQ(states(*h.events), (std::vector<std::string>{"capturing", "error", "ready", "capturing"}));
  EXPECT_EQ(h.session->snapshot_segments().size(), 1u);
  EXPECT_EQ(h.capture->opened.size(), 2u);
  // The new session captures.
  h.engine->push(asr::Segments{seg("b", "again", SegmentState::Final)});
  h.capture->push_samples(std::vector<float>(1600, 0.1f));
  // The recorded events still include "a" from the first session, so the search goes by the new id
  // and not by a count.
  EXPECT_TRUE(h.events->wait([&](const auto& all) {
    for (const auto& [n, p] : all)
      if (n == "transcript://segments")
        for (const auto& s : p)
          if (s["id"] == "b") return true;
    return false;
  }, 60s));
  // A healthy session is still refused a second start.
  EXPECT_EQ(h.start().error(), "已在采集中");
  h.session->stop_running_session();
}

TEST(SessionClear, EmptiesTheStoreAndSendsAnEmptyBatch) {
  Harness h;
  h.make();
  h.engine->push(asr::Segments{seg("a", "hello", SegmentState::Partial)});
  ASSERT_TRUE(h.start(TranslateEngine::Off));
  h.capture->push_samples(std::vector<float>(1600, 0.1f));
  ASSERT_TRUE(h.events->wait_count("transcript://segments", 1));
  // The session keeps running; the clear empties only the transcript.
  h.session->clear_transcript();
  EXPECT_TRUE(h.session->snapshot_segments().empty());
  auto segs = h.events->named("transcript://segments");
  // Read without a wait, so the empty batch has to be recorded before clear_transcript returns. It
  // is an empty array, not null.
  EXPECT_EQ(segs.back(), nlohmann::ordered_json::array());
  // Later output lands in the new store.
  h.engine->push(asr::Segments{seg("b", "again", SegmentState::Partial)});
  h.capture->push_samples(std::vector<float>(1600, 0.1f));
  // A waiting batch goes out at a later block's end, output or not.
  while (!h.capture->drained()) std::this_thread::sleep_for(1ms);
  // The clock moves only by hand. The block that brought "b" has been consumed by now, so the next
  // block's end sees 150 ms gone and sends the waiting batch.
  h.clock->advance(150ms);
  h.capture->push_samples(std::vector<float>(1600, 0.1f));
  // The three batches are the one with "a", the empty one from the clear, and the one with "b".
  ASSERT_TRUE(h.events->wait_count("transcript://segments", 3));
  EXPECT_EQ(h.session->snapshot_segments().size(), 1u);
  h.session->stop_running_session();
}

TEST(SessionStatus, JsonForms) {
  // Absent values are written as null and their keys are kept, so the shape is the same in all
  // states.
  EXPECT_EQ(session::session_status_to_value({}).dump(),
            R"({"status":"ready","device":null,"deviceSampleRate":null,"error":null})");
  EXPECT_EQ(session::session_status_to_value({TaskStatus::Capturing, "Mic", 44100, std::nullopt}).dump(),
            R"({"status":"capturing","device":"Mic","deviceSampleRate":44100,"error":null})");
  EXPECT_EQ(session::session_status_to_value({TaskStatus::Error, "Mic", 44100, "采集已中断"}).dump(),
            R"({"status":"error","device":"Mic","deviceSampleRate":44100,"error":"采集已中断"})");
  EXPECT_EQ(session::task_status_to_value(TaskStatus::Error), "error");
}

TEST(MockTranslator, FailEveryFromTheEnvironment) {
  // With six calls, "3" gives 6 / 3 = 2 failures. A leading plus is accepted, while a negative
  // number or plain text means that no call fails.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {"3", 2}, {"+3", 2}, {"-1", 0}, {"abc", 0}, {"", 0}, {std::nullopt, 0}};
  for (const auto& [value, failures] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    session::SessionHost host;
    // Answers for this one variable and reports others as unset, so the test does not depend on
    // the machine's real environment.
    host.env = [v = value](std::string_view name) -> std::optional<std::string> {
      return name == "QUILLMERE_TRANSLATE_FAIL_EVERY" ? v : std::nullopt;
    };
    host.clock = std::make_shared<base::ManualClock>();
    auto t = session::build_translator(host, TranslateEngine::Mock, settings::MtModelTier::Base);
    ASSERT_TRUE(t && *t);
    ASSERT_TRUE((*t)->init(settings::default_translate_config()));
    int failed = 0;
    // translate returns an expected; negating it gives 1 for a failure and 0 for a success.
    for (int i = 0; i < 6; ++i) failed += !(*t)->translate("hi");
    EXPECT_EQ(failed, failures);
  }
}

}  // namespace
