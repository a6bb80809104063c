// "session-events": the first-output budget and the event payloads.
#include "fakes.h"
#include "session/core/internal/shared.h"

namespace {

using namespace session_test;
using transcript::SegmentState;

// Hands messages directly to handle_session_event on the test's thread, with a manual clock and
// recorded events, so no thread or waiting is involved.
struct Budget {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  // The lambda runs while the struct is being built and reads clock and events. Members are
  // initialised in the order they are declared, so both must stay above this one.
  session::Session::Shared shared{[this] {
    session::SessionHost h;
    h.clock = clock;
    // Holds its own share of the event record instead of pointing back at this struct.
    h.emit = [ev = events](std::string_view n, const nlohmann::ordered_json& p) { ev->add(n, p); };
    return h;
  }()};
  session::EventsState state;  // what "session-events" would own
  void handle(session::SessionEvent m) { session::handle_session_event(shared, state, m); }
  void started_now() { handle(session::SessionBegins{clock->now()}); }
  void show(std::vector<transcript::Segment> segments) { handle(session::SegmentsEvent{std::move(segments)}); }
};

TEST(FirstOutput, JudgedOnceAgainstTwoHundredMilliseconds) {
  // The limit itself still passes: 200 ms is within the budget, 201 ms is over it.
  const std::pair<int, bool> cases[] = {{200, true}, {201, false}};
  for (const auto& [ms, within] : cases) {
    SCOPED_TRACE(ms);
    Budget b;
    // The start message carries the current clock time, so it has to be handled before the clock
    // moves on.
    b.started_now();
    LogCapture logs;
    b.clock->advance(std::chrono::milliseconds(ms));
    b.show({seg("a", "  ", SegmentState::Partial)});  // blank: not judged
    EXPECT_TRUE(logs.starting("首次出字").empty());
    b.show({seg("a", " hi ", SegmentState::Partial)});
    // More text for the same session must not be judged again; one log line is expected in total.
    b.show({seg("a", "hi there", SegmentState::Partial)});
    auto judged = logs.starting("首次出字");
    ASSERT_EQ(judged.size(), 1u);
    if (within) {
      EXPECT_EQ(judged[0].text, "首次出字：达标 ms=200 budget=200");
      EXPECT_EQ(judged[0].level, spdlog::level::info);
    } else {
      EXPECT_EQ(judged[0].text, "首次出字：**超出预算**（含引擎加载——模型是在点开始时才加载的） ms=201 budget=200");
      EXPECT_EQ(judged[0].level, spdlog::level::warn);
    }
    // The judgement does not filter anything: the blank segment was sent to the windows as well,
    // which makes three events for three calls.
    EXPECT_EQ(b.events->named("transcript://segments").size(), 3u);
  }
}

TEST(SessionEvents, EachMessageBecomesItsEventInOrder) {
  session_test::Harness h;
  h.make();
  auto tx = h.session->spawn_session_events_thread();  // a second spawn keeps the first thread
  ASSERT_TRUE(tx);
  ASSERT_TRUE(h.start(settings::TranslateEngine::Off));
  h.session->stop_running_session();
  // The events come from another thread, so the test waits for both before it compares their
  // order.
  ASSERT_TRUE(h.events->wait_count("transcript://state", 2));
  auto ev = h.events->named("transcript://state");
  EXPECT_EQ(ev[0], "capturing");
  EXPECT_EQ(ev[1], "ready");
}

TEST(SessionEvents, PayloadShapes) {
  auto seg_json = transcript::to_json(std::vector<transcript::Segment>{});
  EXPECT_EQ(seg_json.dump(), "[]");
  // A default probe shows how unknown values are written: as null, with the key kept. The
  // comparison is on the dumped text, so the order of the keys is fixed too.
  session::SystemAudioProbe p;
  EXPECT_EQ(session::to_json(p).dump(),
            R"({"verdict":"inconclusive","rms":0.0,"peak":0.0,"samples":0,"activeProcesses":null,"detail":null})");
  EXPECT_EQ(session::permission_status_value().dump(), R"({"microphone":"notApplicable","microphonePromptable":false})");
  EXPECT_EQ(session::permission_request_mic_value().dump(), R"({"state":"notApplicable","timedOut":false})");
  // The fourth field is left out here and must come out as stalled false; the next check sets it.
  EXPECT_EQ(session::audio_status_value({true, 0.25, 3}).dump(),
            R"({"silent":true,"rms":0.25,"segments":3,"stalled":false})");
  EXPECT_EQ(session::audio_status_value({true, 0, 3, true}).dump(),
            R"({"silent":true,"rms":0.0,"segments":3,"stalled":true})");
}

}  // namespace
