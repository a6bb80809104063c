// The audio worker's rules: cutting blocks, first audio, level and silence
// pacing, batching (with the final batch never lost), translation jobs.
#include "fakes.h"
#include "session/core/internal/audio_worker.h"

namespace {

using namespace session_test;
using session::AudioSourceKind;
using transcript::SegmentState;

// Drives the worker's block handling on the test's own thread with a manual clock and a scripted
// engine. Blocks go in through block(), what the worker sends goes into events, and the keeper
// thread answers the questions among it and forwards the rest to shown, where take() collects it.
// Time moves only when a test advances the clock, so intervals can be checked to the millisecond.
struct Worker {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<EngineScript> engine_script = std::make_shared<EngineScript>();
  // What the worker sends; `shown` gets the window events among it.
  session::EventSender events = std::make_shared<session::EventChannel>();
  std::shared_ptr<session::EventChannel> shown = std::make_shared<session::EventChannel>();
  std::shared_ptr<translate::JobQueue> queue;
  // Optional so that the constructor can fill in the context first and then build the object in
  // place.
  std::optional<session::SessionBlocks> blocks;
  // Stands in for "session-events": answers from the transcript it owns and
  // passes the window events on.
  std::thread keeper;

  explicit Worker(bool translate = true, AudioSourceKind source = AudioSourceKind::Mic, bool zh = false,
                  bool traditional = false) {
    // Leaving the queue null is how a test turns translation off. 32 is the capacity that the
    // overflow test counts on.
    if (translate) queue = std::make_shared<translate::JobQueue>(32);
    session::AudioWorkerContext c;
    c.events = events;
    c.engine = std::make_unique<FakeEngine>(engine_script);
    c.queue = queue;
    c.clock = clock;
    c.source = source;
    c.source_is_zh = zh;
    c.traditional = traditional;
    blocks.emplace(std::move(c));
    // The thread holds its own copies of both channel pointers and keeps the transcript state as a
    // local, so no other thread touches that state. The loop ends when recv() has nothing more to
    // give after the channel is closed.
    keeper = std::thread([in = events, out = shown] {
      session::EventsState state;
      while (auto m = in->recv()) {
        if (!session::answer_from_state(state, *m)) out->send(std::move(*m));
      }
    });
  }
  // The close must come before the join, because the keeper would otherwise wait in recv()
  // forever. Closing may happen twice, since one test closes the channel itself.
  ~Worker() {
    events->close();
    keeper.join();
  }
  // Asks the keeper a question and waits for the reply. T appears only in the return type, so
  // callers must name it; make receives the reply handle and wraps it in the request. The result
  // is optional, and the helpers below put an empty value in place of a missing answer.
  template <class T, class Make>
  std::optional<T> ask(Make make) {
    return session::ask_events<T>(events, make);
  }
  std::vector<transcript::Segment> segments() {
    return ask<std::vector<transcript::Segment>>([](auto a) { return session::SnapshotRequest{std::move(a)}; })
        .value_or(std::vector<transcript::Segment>{});
  }
  std::optional<base::MonoTime> first_audio() {
    return ask<session::Summary>([](auto a) { return session::SummaryRequest{std::move(a)}; })
        .value_or(session::Summary{})
        .first_audio;
  }
  // Scripts one engine result; tests call it just before the block that is to pick it up.
  void output(asr::Segments s) { engine_script->outputs.push_back(std::move(s)); }
  // One block of `value`, `ms_before` after the previous one.
  void block(float value = 0.1f, std::chrono::milliseconds ms_before = 100ms) {
    // The clock moves before the block is handed over, so during on_block the time is already the
    // end of that block. With 0ms the block falls on the same instant as whatever came before.
    clock->advance(ms_before);
    std::vector<float> b(session::kBlockSamples, value);
    blocks->on_block(b);
  }
  // The window events sent so far (a question answered first: all before it are passed on).
  std::vector<session::SessionEvent> take() {
    (void)first_audio();
    // The keeper handles messages one after another, so once the answer is back, try_recv can
    // empty shown without waiting and without a race.
    std::vector<session::SessionEvent> out;
    while (auto e = shown->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Empties the channel but returns only events of type T; the others are dropped. A test that
  // needs two kinds from the same moment must use take() and sort them itself.
  template <class T>
  std::vector<T> take_of() {
    std::vector<T> out;
    for (auto& e : take())
      if (auto* t = std::get_if<T>(&e)) out.push_back(std::move(*t));
    return out;
  }
};

// On the clock: the first output is sent at 0 ms, the second is held at 50 ms and sent at 100 ms,
// and the final one is held at 110 ms until finish() sends it.
TEST(AudioWorker, FirstOutputGoesAtOnceThenBatchesAreAHundredMillisecondsApart) {
  Worker w(false);
  w.output({seg("a", "he", SegmentState::Partial, 1)});
  // No time has passed, yet the batch goes out: there is no earlier send to keep a distance from.
  w.block(0.1f, 0ms);
  auto sent = w.take_of<session::SegmentsEvent>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].segments[0].text, "he");

  // Output 50 ms after a send waits; the next block end at ≥100 ms sends it,
  // even when that block itself brings nothing new.
  w.output({seg("a", "hel", SegmentState::Partial, 2)});
  w.block(0.1f, 50ms);
  EXPECT_TRUE(w.take_of<session::SegmentsEvent>().empty());
  w.block(0.1f, 50ms);
  sent = w.take_of<session::SegmentsEvent>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].segments[0].text, "hel");

  // A final segment that arrives just after a send is not lost when the
  // worker ends before another block.
  w.output({seg("a", "hello", SegmentState::Final, 3)});
  w.block(0.1f, 10ms);
  EXPECT_TRUE(w.take_of<session::SegmentsEvent>().empty());
  // Only 10 ms have passed since the last send, so the block end could not release the batch;
  // finish() sends it regardless of the interval.
  w.blocks->finish();
  sent = w.take_of<session::SegmentsEvent>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].segments[0].state, SegmentState::Final);
}

// A final segment changes twice within one block, first as the engine's output and then as waiting
// for translation. Both versions fall into the same batch, and the job is queued by the time the
// batch is seen.
TEST(AudioWorker, SettledSegmentIsBatchedIdleThenPendingAndQueued) {
  Worker w(true);
  w.output({seg("a", "hello", SegmentState::Final, 1)});
  w.block(0.1f, 0ms);
  auto sent = w.take_of<session::SegmentsEvent>();
  ASSERT_EQ(sent.size(), 1u);
  // Coalesced to one entry: the pending one with the higher revision.
  ASSERT_EQ(sent[0].segments.size(), 1u);
  EXPECT_EQ(sent[0].segments[0].translation_state, transcript::TranslationState::Pending);
  EXPECT_EQ(w.queue->size(), 1u);
  EXPECT_EQ(w.queue->pop()->text, "hello");
}

// Without a queue a final segment has no pending step and reaches the windows in the state the
// engine gave it.
TEST(AudioWorker, TranslationOffQueuesNothingAndKeepsSegmentsIdle) {
  Worker w(false);
  w.output({seg("a", "hello", SegmentState::Final, 1)});
  w.block(0.1f, 0ms);
  auto sent = w.take_of<session::SegmentsEvent>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].segments[0].translation_state, transcript::TranslationState::Idle);
}

// Nothing takes jobs out while the loop runs. Jobs s0 to s31 fill the 32 places, the 33rd, s32,
// pushes out s0, and s1 is then the oldest.
TEST(AudioWorker, FullQueueDropsTheOldestWithOneWarning) {
  Worker w(true);
  LogCapture logs;
  for (int i = 0; i < 33; ++i) {
    w.output({seg("s" + std::to_string(i), "t" + std::to_string(i), SegmentState::Final, 1)});
    w.block(0.1f, 100ms);
  }
  EXPECT_EQ(logs.starting("翻译队列溢出，丢弃最旧的任务（翻译跟不上实时）").size(), 1u);
  EXPECT_EQ(w.queue->pop()->segment_id, "s1");
  // After the stop closed the queue, a settled segment stays pending.
  w.queue->close();
  w.output({seg("late", "late", SegmentState::Final, 1)});
  w.block(0.1f, 100ms);
  // The shorter prefix counts the earlier overflow line as well as the new one for the closed
  // queue, hence two.
  EXPECT_EQ(logs.starting("翻译队列溢出").size(), 2u);
  EXPECT_EQ(w.segments().back().translation_state, transcript::TranslationState::Pending);
}

// Blocks come 100 ms apart, so the first reaches only half of the interval and the second
// completes it. The RMS of a constant 0.5 is 0.5.
TEST(AudioWorker, LevelIsReportedEveryTwoHundredMilliseconds) {
  Worker w(false);
  w.block(0.5f, 100ms);
  EXPECT_TRUE(w.take_of<session::LevelEvent>().empty());
  w.block(0.5f, 100ms);
  auto levels = w.take_of<session::LevelEvent>();
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_NEAR(levels[0].rms, 0.5, 1e-6);
  // A closed event channel is reported once.
  LogCapture logs;
  // Six more blocks cover 600 ms, enough for three level reports that can no longer be sent, but
  // only one line is logged. The keeper ends with the channel, so no question can be put to it
  // after this point.
  w.events->close();
  for (int i = 0; i < 6; ++i) w.block(0.5f, 100ms);
  EXPECT_EQ(logs.starting("事件线程已退出，后续电平不再广播").size(), 1u);
}

TEST(AudioWorker, SilenceIsAnnouncedWhenItBeginsAndEnds) {
  Worker w(false);
  // Puts a final segment straight into the keeper's transcript, past the engine. That gives the
  // status a segment count of 1 and selects the plain silence message instead of the starred one
  // with advice, which is for an empty transcript.
  auto applied = w.ask<session::AppliedOutput>([](auto a) {
    return session::EngineOutput{{seg("x", "text", SegmentState::Final)}, false, std::move(a)};
  });
  ASSERT_TRUE(applied && applied->changed);
  LogCapture logs;
  // Ten blocks of 100 ms make one second on the manual clock.
  auto run_seconds = [&](int s, float v) {
    for (int i = 0; i < s * 10; ++i) w.block(v, 100ms);
  };
  run_seconds(5, 0.0f);
  auto audio = w.take_of<session::AudioEvent>();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_TRUE(audio[0].status.silent);
  EXPECT_EQ(audio[0].status.segments, 1u);
  EXPECT_EQ(logs.starting("音频电平接近零").size(), 1u);
  // Silence that merely goes on brings neither a new event nor a new log line; only the change was
  // announced.
  run_seconds(10, 0.0f);
  EXPECT_TRUE(w.take_of<session::AudioEvent>().empty());
  EXPECT_EQ(logs.starting("音频电平接近零").size(), 1u);
  run_seconds(5, 0.2f);
  audio = w.take_of<session::AudioEvent>();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_FALSE(audio[0].status.silent);
  run_seconds(5, 0.2f);
  // The log has been collected since before the first silent block, so these two lines are all the
  // heartbeats in 25 seconds.
  EXPECT_EQ(logs.starting("心跳").size(), 2u);
}

// With an empty transcript the warning repeats: 100 blocks of 100 ms are 10 seconds and give two
// warnings. In the test above, which has one segment, 15 seconds of silence leave a single line.
TEST(AudioWorker, SilenceWithNothingTranscribedWarnsWithAdviceForTheSource) {
  const std::pair<AudioSourceKind, const char*> cases[] = {
      {AudioSourceKind::Mic, "麦克风可能未授权"}, {AudioSourceKind::Loopback, "确认播放器在出声"},
      {AudioSourceKind::Mix, "确认播放器在出声"}};
  for (const auto& [source, advice] : cases) {
    Worker w(false, source);
    LogCapture logs;
    for (int i = 0; i < 100; ++i) w.block(0.0f, 100ms);
    auto warns = logs.starting("**音频电平接近零**");
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_NE(warns[0].text.find(advice), std::string::npos) << warns[0].text;
    EXPECT_EQ(warns[0].text.find("Windows"), std::string::npos);
  }
}

// A block of zeros counts as audio too: what is recorded is that samples arrived, not that they
// were loud. The second block must not move the time.
TEST(AudioWorker, FirstAudioIsTheEndOfTheFirstBlock) {
  Worker w(false);
  EXPECT_FALSE(w.first_audio());
  w.block(0.0f, 100ms);
  const auto first = w.first_audio();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, w.clock->now());
  w.block(0.0f, 100ms);
  EXPECT_EQ(w.first_audio(), first);
}

// Conversion needs a Chinese source and the traditional setting, both switched on here. The text
// is read back from the keeper's transcript, which knows nothing of these settings, so the worker
// must have converted it before sending it there.
TEST(AudioWorker, ChineseInTraditionalScriptIsConverted) {
  Worker w(false, AudioSourceKind::Mic, true, true);
  w.output({seg("a", "这个问题", SegmentState::Partial, 1)});
  w.block(0.1f, 0ms);
  EXPECT_EQ(w.segments()[0].text, "這個問題");
}

TEST(AudioWorker, RejectedOutputReachesNeitherStoreNorBatch) {
  Worker w(false);
  LogCapture logs;
  w.output({seg("a", "hi", SegmentState::Final, 1)});
  w.block(0.1f, 0ms);
  // Empties the channel, so that anything found later can only come from the second output.
  w.take();
  // A final segment may not go back to partial, even with a higher revision.
  w.output({seg("a", "changed", SegmentState::Partial, 2)});
  // 200 ms is beyond the batch interval, so an empty result below means that the output was
  // refused and not merely held back.
  w.block(0.1f, 200ms);
  EXPECT_EQ(logs.starting("段落状态机拒绝了引擎输出").size(), 1u);
  EXPECT_TRUE(w.take_of<session::SegmentsEvent>().empty());
}

// Marks the error as raised during a reopen. That operation is what makes the worker count it; the
// same error without it never ends the capture.
marlune::CaptureNotice reopen_failed(marlune::CaptureError e) {
  return marlune::CaptureNotice::backend_error(marlune::CaptureError::during(std::move(e), marlune::CaptureOperation::Reopen));
}

// A backend error that does not count as a missing device, so the worker keeps waiting however
// often it comes.
marlune::CaptureError server_gone() {
  return marlune::CaptureError::backend("the sound server connection was lost (pa_context_connect); retry capture");
}

TEST(AudioWorker, StallIsLoggedShownAsNothingArrivingAndClearedWhenAudioFlows) {
  Worker w(false);
  LogCapture logs;
  // on_notice returns an error only when the capture must end; an empty result means carry on.
  EXPECT_FALSE(w.blocks->on_notice(marlune::CaptureNotice::stalled()));
  EXPECT_EQ(logs.starting("采集停滞：超过 2 秒没有收到音频").size(), 1u);
  auto sent = w.take();
  // The order matters to this test: first a level of 0, so that the meter drops, then the status
  // with stalled set.
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<session::LevelEvent>(sent[0]));
  EXPECT_EQ(std::get<session::LevelEvent>(sent[0]).rms, 0.0);
  ASSERT_TRUE(std::holds_alternative<session::AudioEvent>(sent[1]));
  EXPECT_EQ(session::audio_status_value(std::get<session::AudioEvent>(sent[1]).status).dump(),
            R"({"silent":true,"rms":0.0,"segments":0,"stalled":true})");

  // The server stays away: every reopen fails. The first few are logged,
  // then one line per ten seconds that counts those left out.
  for (int i = 0; i < 5; ++i) {
    w.clock->advance(1s);
    EXPECT_FALSE(w.blocks->on_notice(reopen_failed(server_gone())));
  }
  // Five failures one second apart: the first three are logged, the fourth and fifth are only
  // counted.
  EXPECT_EQ(logs.starting("重新打开音频设备失败").size(), 3u);
  // The next failure is the sixth, and its line reports the two that were left out, numbers 4 and
  // 5.
  w.clock->advance(10s);
  EXPECT_FALSE(w.blocks->on_notice(reopen_failed(server_gone())));
  auto failed = logs.starting("重新打开音频设备失败");
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_NE(failed.back().text.find("第 6 次"), std::string::npos) << failed.back().text;
  EXPECT_NE(failed.back().text.find("not_logged=2"), std::string::npos) << failed.back().text;
  for (const auto& l : failed) EXPECT_EQ(l.level, spdlog::level::warn) << l.text;
  EXPECT_TRUE(w.take().empty()) << "a failed reopen changes nothing the windows show";

  // Audio again: the windows hear it with the first block.
  EXPECT_FALSE(w.blocks->on_notice(marlune::CaptureNotice::reopened()));
  // A single block is enough to clear the stall; the status does not wait for the usual level or
  // silence interval. The block after it sends no further status.
  w.block(0.5f);
  std::vector<session::AudioEvent> audio = w.take_of<session::AudioEvent>();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_FALSE(audio[0].status.stalled);
  EXPECT_FALSE(audio[0].status.silent);
  EXPECT_NEAR(audio[0].status.rms, 0.5, 1e-6);
  EXPECT_EQ(logs.starting("采集恢复：音频重新到达").size(), 1u);
  w.block(0.5f);
  EXPECT_TRUE(w.take_of<session::AudioEvent>().empty());
}

// A missing device ends the capture only when two reopens in a row report it, since a single miss
// can be temporary.
TEST(AudioWorker, ReopenThatKeepsFindingTheDeviceGoneEndsTheCapture) {
  Worker w(false, AudioSourceKind::Loopback);
  const marlune::CaptureError missing(marlune::CaptureError::DeviceNotFound{});
  EXPECT_FALSE(w.blocks->on_notice(marlune::CaptureNotice::stalled()));
  // One miss may be a server still loading its devices; a miss after the
  // server was away starts the count again.
  EXPECT_FALSE(w.blocks->on_notice(reopen_failed(missing)));
  // The misses in a row count 1 before this line, 0 after it, then 1 and 2, and the second of
  // those ends the capture.
  EXPECT_FALSE(w.blocks->on_notice(reopen_failed(server_gone())));
  EXPECT_FALSE(w.blocks->on_notice(reopen_failed(missing)));
  auto ended = w.blocks->on_notice(reopen_failed(missing));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind(), marlune::CaptureErrorKind::DeviceNotFound);
  // Errors outside a reopen never end the capture here.
  EXPECT_FALSE(w.blocks->on_notice(marlune::CaptureNotice::backend_error(missing)));
  // Sent twice because two misses in a row would have ended the capture if they had come from a
  // reopen.
  EXPECT_FALSE(w.blocks->on_notice(marlune::CaptureNotice::backend_error(missing)));
}

TEST(AudioWorker, EndReasonsNameWhatWasLost) {
  const marlune::CaptureError lost(marlune::CaptureError::DeviceLost{});
  EXPECT_EQ(session::capture_end_reason(AudioSourceKind::Loopback, lost),
            "采集已中断：所选输出设备已不存在（被移除）：device lost。请在「音频」页选择其他设备，再点「开始转写」。");
  // rfind from position 0 can match only at the start, so this is a prefix check; the ending is
  // covered by the full text above.
  EXPECT_EQ(session::capture_end_reason(AudioSourceKind::Mic, lost).rfind("采集已中断：所选麦克风已不存在", 0), 0u);
  // An error other than a lost device shows its own text and gets no advice to pick another
  // device.
  EXPECT_EQ(session::capture_end_reason(AudioSourceKind::Mix, marlune::CaptureError::backend("boom")),
            "采集已中断：backend error: boom。点「开始转写」重新开始。");
}

// Three blocks hold 4800 samples, so a block is 1600. Pieces of 333 do not divide that evenly, so
// block borders fall inside chunks and the loop must carry remainders over. The last 200 of the
// 5000 samples fill no block and are not delivered.
TEST(CaptureLoop, CutsChunksIntoBlocksWithoutLosingOrRepeatingSamples) {
  auto script = std::make_shared<CaptureScript>();
  std::vector<float> samples(5000);
  // Each sample holds its own index, so a lost, repeated or swapped one shows up in the
  // comparison.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  script->push_samples(samples, 333);
  // The fatal error is reported only after the chunks pushed before it were used; the three blocks
  // still arrive.
  script->fatal = marlune::CaptureError(marlune::CaptureError::DeviceLost{});
  FakeSource source(script);
  ASSERT_TRUE(source.start());
  std::atomic<bool> stop{false};
  std::vector<float> seen;
  int blocks = 0;
  LogCapture logs;
  auto ended = session::capture_worker_loop(source, stop, nullptr, [&](std::span<const float> b) {
    ++blocks;
    EXPECT_EQ(b.size(), session::kBlockSamples);
    // The span is valid only for the call as far as this test relies on it, so the samples are
    // copied out at once.
    seen.insert(seen.end(), b.begin(), b.end());
  });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind(), marlune::CaptureErrorKind::DeviceLost);
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(seen, std::vector<float>(samples.begin(), samples.begin() + 4800));
  // The source object is still alive here and the test never closes it, so the one close came from
  // the loop itself.
  EXPECT_EQ(script->closes, 1);
  EXPECT_EQ(logs.starting("采集终结性错误：device lost").size(), 1u);
  EXPECT_EQ(logs.starting("采集工作线程退出").size(), 1u);
}

TEST(CaptureLoop, StopFlagEndsItAndNoAudioMeansNoReports) {
  auto script = std::make_shared<CaptureScript>();
  FakeSource source(script);
  std::atomic<bool> stop{false};
  int blocks = 0;
  // Waits until the loop has looked for audio once, so that the stop meets a running loop. The
  // flag is set before the ring: the other way round, the loop could wake, still read false and go
  // back to sleep.
  std::thread stopper([&] {
    while (script->polls() < 1) std::this_thread::yield();
    stop = true;
    marlune::ring(*script->wake);
  });
  auto ended = session::capture_worker_loop(source, stop, nullptr, [&](auto) { ++blocks; });
  stopper.join();
  // Being stopped is not an error, so the loop returns nothing.
  EXPECT_FALSE(ended);
  EXPECT_EQ(blocks, 0);
  EXPECT_EQ(script->closes, 1);
}

// The worker sleeps until the capture rings: a chunk wakes it, nothing else
// does (it does not look again and again while nothing comes), and a stop
// ends it without waiting for audio.
TEST(CaptureLoop, WakesOnAChunkSleepsWhileNothingComesAndEndsAtOnceOnStop) {
  auto script = std::make_shared<CaptureScript>();
  FakeSource source(script);
  ASSERT_TRUE(source.start());
  std::atomic<bool> stop{false};
  // Atomic because the worker thread counts while the test thread reads.
  std::atomic<int> blocks{0};
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    session::capture_worker_loop(source, stop, nullptr, [&](auto) { ++blocks; });
    ended = true;
  });
  // Waits up to 60 seconds for a condition set by another thread. The condition is read once more
  // at the end, so one that came true at the last moment still counts.
  const auto until = [](auto pred) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return pred();
  };
  for (int round = 1; round <= 3; ++round) {
    script->push_samples(std::vector<float>(session::kBlockSamples, 0.1f));
    ASSERT_TRUE(until([&] { return blocks.load() == round; }));
    // Five chunks taken and one look that found none, per round (and one
    // look before the first): the worker has gone back to sleep.
    ASSERT_TRUE(until([&] { return script->polls() >= 1 + 6 * round; }));
    // For round 1 the target is 1 + 5 + 1 = 7 looks, then 13 and 19. The count is taken only after
    // that, because a last look still due would otherwise be mistaken for needless polling.
    const int polls = script->polls();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(script->polls(), polls) << "the worker looked for chunks while nothing rang";
  }
  stop = true;
  marlune::ring(*script->wake);
  // Checked before the join, which has no time limit of its own.
  EXPECT_TRUE(until([&] { return ended.load(); }));
  worker.join();
  EXPECT_EQ(script->closes, 1);
}

TEST(Coalesce, OneEntryPerIdHighestRevisionLaterAmongEquals) {
  auto s = [](const char* id, std::uint32_t rev, const char* text) {
    return seg(id, text, SegmentState::Partial, rev);
  };
  // Revision 5 is the highest and occurs twice; "c" wins because it came after "b". Revision 4
  // comes last but loses, so arrival order only breaks ties.
  auto out = session::coalesce_segment_batch({s("A", 3, "a"), s("A", 5, "b"), s("A", 5, "c"), s("A", 4, "d")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "c");
  out = session::coalesce_segment_batch({s("B", 1, "b1"), s("A", 1, "a"), s("B", 2, "b2")});
  ASSERT_EQ(out.size(), 2u);
  // B keeps the place of its first appearance although its winning entry came last in the input.
  EXPECT_EQ(out[0].text, "b2");
  EXPECT_EQ(out[1].text, "a");
  EXPECT_TRUE(session::coalesce_segment_batch({}).empty());
}

}  // namespace
