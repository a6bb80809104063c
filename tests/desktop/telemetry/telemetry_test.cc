// The analytics gate and client against a local HTTPS collector: exact
// events on the wire, nothing while switched off, batching and retries, a
// bounded queue, and an exit flush that ends in time when the collector hangs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/telemetry/events.h"
#include "desktop/telemetry/internal/analytics_client.h"
#include "desktop/telemetry/telemetry.h"
#include "temp_folder.h"
#include "test_support.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using models::testing::HttpsServer;
using models::testing::Reply;
using models::testing::SeenRequest;
using models::testing::write_file;
using Json = nlohmann::ordered_json;

// Polls until `cond` holds (the collector runs on its own thread).
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// A collector that takes connections and never answers.
class SilentCollector {
 public:
  // The port is left at zero, so the kernel picks a free one and parallel test runs do not
  // collide. The thread starts last, once the socket listens and port_ is known.
  SilentCollector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // getsockname reads back the port that bind chose; len is both input and output, so it must
    // hold the buffer size beforehand.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        // The 20 ms poll lets the loop look at stop_ again. A plain blocking accept would leave
        // the destructor waiting in join when no client connects.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          // The connection is kept open without a byte being read or written. Closing it would
          // give the client a quick error instead of a hang.
          held_.push_back(c);
          ++accepted_;
        }
      }
    });
  }
  // The thread must be joined before anything is closed: it uses fd_ and held_ without a lock, and
  // held_ may be read here just because the thread has ended.
  ~SilentCollector() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  // The scheme is https although nothing here speaks TLS: the client connects and then waits for a
  // handshake answer that does not come.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/v0/events"; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the test thread reads it while the accept loop is counting.
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// Every event the collector received, in order, as parsed JSON.
std::vector<Json> events_of(const std::vector<SeenRequest>& requests) {
  std::vector<Json> out;
  for (const auto& r : requests) {
    // Each request body is a JSON array holding one batch, so batches are flattened here. A batch
    // that was sent again shows up again in the result.
    for (auto& e : Json::parse(r.body)) out.push_back(e);
  }
  return out;
}

// The preferences folder and the collector belong to the fixture, so they outlive the telemetry
// object that each test body creates from settings().
class TelemetryTest : public ::testing::Test {
 protected:
  TelemetrySettings settings() const {
    TelemetrySettings s;
    s.endpoint = collector_.url("/api/v0/events");
    s.app_key = "A-EU-1234567890";
    s.app_version = "0.2.10";
    s.folders.config = config_.path();
    // The collector's own certificate authority has to be handed over, or the client could not
    // verify its TLS certificate.
    s.test_ca_file = collector_.ca_file().string();
    return s;
  }
  // Changes just the file on disk and tells no live object, so a test can flip the switch after
  // the telemetry was made and see whether it is read again.
  void save_analytics_enabled(bool on) {
    write_file(config_ / "preferences.json", std::string(R"({"analyticsEnabled": )") + (on ? "true" : "false") + "}");
  }

  qm_test::TempFolder config_;
  HttpsServer collector_{[](const std::string&) { return Reply{.body = "{}"}; }};
};

TEST_F(TelemetryTest, EventsReachTheCollectorWithTheirExactNamesAndProperties) {
  auto t = make_telemetry(settings());
  settings::Preferences prefs;
  prefs.onboarding_done = true;
  t->track(kAppStarted, app_started_properties(prefs));
  t->track(kOverlayToggled, overlay_toggled_properties(true));
  t->track(kOverlayToggled, overlay_toggled_properties(false));
  t->track(kSessionStopped, session_stopped_properties(60s, 3));
  t->track(kAppExited);
  // The collector's list is read right after this, so the queued events must have been delivered
  // by the time flush returns.
  t->flush();

  auto requests = collector_.requests();
  // The number of requests is left open, since five events may travel in one batch or in several;
  // the events are compared after flattening.
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v0/events");
    EXPECT_NE(r.head.find("App-Key: A-EU-1234567890\r\n"), std::string::npos);
    EXPECT_NE(r.head.find("Content-Type: application/json\r\n"), std::string::npos);
  }
  auto events = events_of(requests);
  ASSERT_EQ(events.size(), 5u);
  // The order follows the track calls. The 60s session lands in <5m because a bucket's lower edge
  // belongs to it, and app_exited, tracked without properties, arrives with an empty object.
  const std::pair<const char*, const char*> expected[] = {
      {"app_started",
       R"({"asr_model_tier":"builtin","mt_model_tier":"base","onboarding_done":1,"source_lang":"en","translate_engine":"local-nmt"})"},
      {"overlay_toggled", R"({"visible":1})"},
      {"overlay_toggled", R"({"visible":0})"},
      {"session_stopped", R"({"duration_bucket":"<5m","segments":3})"},
      {"app_exited", "{}"},
  };
  std::string session;
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i]["eventName"], expected[i].first);
    EXPECT_EQ(events[i]["props"].dump(), expected[i].second);
    EXPECT_EQ(events[i]["systemProps"]["appVersion"], "0.2.10");
    // The time itself varies, so the length stands in for the form: 10 for the date, 1 for T, 12
    // for the time with milliseconds and 1 for Z make 24.
    EXPECT_EQ(events[i]["timestamp"].get<std::string>().size(), 24u);  // 2026-12-17T06:30:00.123Z
    // The first event supplies the reference id, and the later ones must carry the same one.
    if (i == 0) session = events[i]["sessionId"];
    EXPECT_EQ(events[i]["sessionId"], session);
  }
}

TEST_F(TelemetryTest, NothingIsSentWhileSwitchedOffAndTheSwitchIsReadEachTime) {
  save_analytics_enabled(false);
  auto t = make_telemetry(settings());
  t->track(kAppStarted, app_started_properties(settings::Preferences{}));
  t->track(kOverlayToggled, overlay_toggled_properties(true));
  t->track(kAppExited);
  t->flush();  // still runs, and finds nothing
  EXPECT_TRUE(collector_.requests().empty());

  save_analytics_enabled(true);
  t->track(kOverlayToggled, overlay_toggled_properties(false));
  // Switched off again before the flush: the event tracked just above must still arrive, so the
  // switch decides when an event is tracked, not when it is sent.
  save_analytics_enabled(false);
  t->track(kOverlayToggled, overlay_toggled_properties(true));
  t->flush();
  auto events = events_of(collector_.requests());
  // Five events were tracked, one of them while the switch was on; its visible value of 0 tells it
  // apart from its neighbours.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["props"].dump(), R"({"visible":0})");
}

TEST_F(TelemetryTest, PropertiesThatAreNoObjectAreRefused) {
  auto t = make_telemetry(settings());
  // An array and a plain string are both valid JSON, yet neither may reach the wire as event
  // properties. The name is a known one, so the properties are what is being refused.
  t->track("overlay_toggled", Json::array({1}));
  t->track("overlay_toggled", Json("visible"));
  t->flush();
  EXPECT_TRUE(collector_.requests().empty());
}

TEST_F(TelemetryTest, WithoutEndpointOrKeyTheClientIsOffAndDropsEvents) {
  // Case 0 has no endpoint, case 1 no key, and case 2 an endpoint that is plain http instead of
  // https.
  for (int which = 0; which < 3; ++which) {
    auto s = settings();
    if (which == 0) s.endpoint.clear();
    if (which == 1) s.app_key.clear();
    if (which == 2) s.endpoint = "http://127.0.0.1:1/api/v0/events";
    auto t = make_telemetry(s);
    t->track(kAppExited);
    auto start = std::chrono::steady_clock::now();
    t->flush();
    // With nothing to send, flush has to return promptly rather than use up its time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  EXPECT_TRUE(collector_.requests().empty());
}

TEST_F(TelemetryTest, ThePagesOwnEventsGoStraightToTheClient) {
  save_analytics_enabled(false);  // the page keeps its own gate; this one is not consulted
  // Declared before the shell, so the shell and the command registered with a reference to this
  // object are destroyed first.
  auto t = make_telemetry(settings());
  auto shell = shell::make_headless_shell();
  shell->add_plugin_command(std::string(kPageEventCommand), page_event_command(*t));
  shell::ShellConfig config;
  shell::WindowConfig main;
  main.label = "main";
  config.windows = {main};
  // The command is granted to the window labelled main, the one the calls below come from.
  config.permissions.allowed[std::string(kPageEventCommand)] = {{{"main"}, std::nullopt}};
  ASSERT_TRUE(shell->start(std::move(config), [](shell::RunEvent&) {}));

  auto ok = shell->call("main", kPageEventCommand, {{"name", "setting_changed"}, {"props", {{"key", "theme"}, {"value", "dark"}}}});
  ASSERT_TRUE(ok) << ok.error().dump();
  EXPECT_EQ(*ok, nullptr);
  // Properties may be left out; the event then arrives with an empty object, as checked at the
  // end.
  EXPECT_TRUE(shell->call("main", kPageEventCommand, {{"name", "onboarding_completed"}}));
  auto no_name = shell->call("main", kPageEventCommand, {{"props", nlohmann::json::object()}});
  ASSERT_FALSE(no_name);
  // In nlohmann's initializer lists {1, 2} becomes an array, while a list of pairs that start with
  // a string, as in the first call, becomes an object.
  auto not_object = shell->call("main", kPageEventCommand, {{"name", "x"}, {"props", {1, 2}}});
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "事件属性必须是 JSON 对象");
  t->flush();

  auto events = events_of(collector_.requests());
  // Four calls were made and two were rejected, so two events arrive.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["eventName"], "setting_changed");
  EXPECT_EQ(events[0]["props"].dump(), R"({"key":"theme","value":"dark"})");
  EXPECT_EQ(events[1]["eventName"], "onboarding_completed");
  EXPECT_EQ(events[1]["props"].dump(), "{}");
}

TEST(TelemetryExit, FlushEndsWithinItsBoundWhenTheCollectorHangs) {
  qm_test::TempFolder config;
  SilentCollector silent;
  TelemetrySettings s;
  s.endpoint = silent.url();
  s.app_key = "A-EU-1234567890";
  s.app_version = "0.2.10";
  s.folders.config = config.path();
  s.flush_bound = 1500ms;
  // The clock covers construction, flush and destruction, because an exit waits for all three.
  auto start = std::chrono::steady_clock::now();
  {
    auto t = make_telemetry(s);
    t->track(kAppExited);
    t->flush();
    // Proves that the client did connect, so the short run time below comes from giving up on a
    // hang and not from never trying.
    EXPECT_GE(silent.accepted(), 1);
  }  // the client's thread is stopped and joined here too
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Unlike the silent collector, this server completes the TLS handshake and takes the request, so
// the client is stuck at a later stage, waiting for the response.
TEST(TelemetryExit, FlushEndsWithinItsBoundWhenTheCollectorNeverAnswersARequest) {
  qm_test::TempFolder config;
  models::testing::Gate answer;
  std::atomic<int> requests{0};
  // Declared before the server so it is opened before the server is joined.
  struct OpenAtEnd {
    models::testing::Gate& g;
    ~OpenAtEnd() { g.open(); }
  };
  HttpsServer hanging([&](const std::string&) {
    ++requests;
    // The body callback blocks on the gate, so the response stays unfinished until the gate opens.
    return Reply{.status = 200, .stream = [&](const std::function<bool(std::string_view)>&) { return answer.wait(); }};
  });
  // Locals are destroyed in reverse order, so this opens the gate before the server's destructor
  // runs. Without it the handler would still sit in answer.wait() while the server tries to stop.
  OpenAtEnd opener{answer};
  TelemetrySettings s;
  s.endpoint = hanging.url("/api/v0/events");
  s.app_key = "A-EU-1234567890";
  s.folders.config = config.path();
  s.test_ca_file = hanging.ca_file().string();
  s.flush_bound = 1500ms;
  auto start = std::chrono::steady_clock::now();
  {
    auto t = make_telemetry(s);
    for (int i = 0; i < 60; ++i) t->track(kOverlayToggled, overlay_toggled_properties(i % 2 == 0));
    t->track(kAppExited);
    t->flush();
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(requests.load(), 1);  // the first batch hung; no more were tried after the deadline
  // The lower limit shows that flush really waited for the hanging request; the upper one leaves
  // room beyond the 1500ms bound for stopping the thread.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

ClientOptions client_options(const HttpsServer& server) {
  ClientOptions o;
  o.endpoint = server.url("/e");
  o.app_key = "K-1";
  o.app_version = "0.2.10";
  o.test_ca_file = server.ca_file();
  // Delays of a few milliseconds keep the batching and retry tests quick; a test that needs other
  // timing overrides them on its copy.
  o.batch_delay = 10ms;
  o.first_retry = 10ms;
  o.max_retry = 40ms;
  return o;
}

TEST(AnalyticsClient, SendsInBatchesInOrder) {
  HttpsServer server([](const std::string&) { return Reply{.status = 202}; });
  auto o = client_options(server);
  o.batch_delay = 1h;  // only full batches and the flush send
  o.batch_max = 3;
  AnalyticsClient client(o);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(client.enqueue("e", Json{{"i", i}}));
  EXPECT_TRUE(client.flush(10s));
  std::vector<std::size_t> sizes;
  for (const auto& r : server.requests()) sizes.push_back(Json::parse(r.body).size());
  // Seven events with at most three to a batch give 3, 3 and 1; the last, partial batch goes out
  // because of the flush.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
  auto events = events_of(server.requests());
  for (int i = 0; i < 7; ++i) EXPECT_EQ(events[i]["props"]["i"], i);
}

TEST(AnalyticsClient, RetriesWhatTheCollectorCouldNotTakeAndDropsWhatItRefused) {
  std::atomic<int> calls{0};
  HttpsServer server([&](const std::string&) {
    // The handler answers by call number: 1 and 2 get 503, 3 gets 200, 4 gets 400 and 5 gets 200.
    int n = ++calls;
    if (n <= 2) return Reply{.status = 503};  // twice unavailable, then taken
    if (n == 3) return Reply{.status = 200};
    if (n == 4) return Reply{.status = 400};  // refused for good
    return Reply{.status = 200};
  });
  AnalyticsClient client(client_options(server));
  ASSERT_TRUE(client.enqueue("first", nullptr));
  ASSERT_TRUE(eventually([&] { return calls >= 3; }));
  auto events = events_of(server.requests());
  // The same event was sent three times: two tries that failed and the one that was taken.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e["eventName"], "first");

  ASSERT_TRUE(client.enqueue("refused", nullptr));
  // The refusal must have been served before the next event is queued. Otherwise both could share
  // a batch, and the 400 would drop "last" as well.
  ASSERT_TRUE(eventually([&] { return calls >= 4; }));
  ASSERT_TRUE(client.enqueue("last", nullptr));
  EXPECT_TRUE(client.flush(10s));
  events = events_of(server.requests());
  // Three sends of "first", one of "refused" and one of "last". A sixth would mean that the
  // refused batch was tried again.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3]["eventName"], "refused");
  EXPECT_EQ(events[4]["eventName"], "last");
}

TEST(AnalyticsClient, QueueStaysBoundedWhileTheCollectorHangs) {
  SilentCollector silent;
  ClientOptions o;
  o.endpoint = silent.url();
  o.app_key = "K-1";
  // With one event to a batch, the thread takes "stuck" alone and the following events stay in the
  // queue.
  o.batch_max = 1;
  o.max_queued = 5;
  AnalyticsClient client(o);
  ASSERT_TRUE(client.enqueue("stuck", nullptr));  // taken by the thread, which now hangs on it
  // Waiting for the connection makes sure "stuck" has left the queue, so all five places are free
  // for the loop below.
  ASSERT_TRUE(eventually([&] { return silent.accepted() >= 1; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.enqueue("waiting", nullptr));
  auto refused = client.enqueue("one too many", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("队列已满"), std::string::npos) << refused.error();
  // The collector still holds the first event, so flush runs out of time and reports that not
  // everything was sent.
  EXPECT_FALSE(client.flush(200ms));
}

}  // namespace
}  // namespace telemetry
