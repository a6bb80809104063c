// The asynchronous router: where each command runs, FIFO per worker, the
// time-outs, and what a throwing command leaves behind.
#include <gtest/gtest.h>

#include <future>

#include <spdlog/sinks/base_sink.h>

#include "../desktop_fixture.h"
#include "logging/log.h"

namespace {

using namespace std::chrono_literals;
using desktop::CommandResult;

struct Call {
  std::shared_ptr<std::promise<CommandResult>> promise = std::make_shared<std::promise<CommandResult>>();
  std::future<CommandResult> future = promise->get_future();
  std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();
};

Call send(desktop::Router& router, std::string name, nlohmann::json args = nlohmann::json::object()) {
  Call c;
  router.route(std::move(name), std::move(args), [p = c.promise](CommandResult r) { p->set_value(std::move(r)); });
  return c;
}

std::string error_text(const CommandResult& r) { return r ? std::string("<value>") : desktop::fmt_command_error(r.error()); }

class RouterTest : public ::testing::Test {
 protected:
  qm_test::DesktopFixture fx{false};
};

TEST_F(RouterTest, UnknownNamesAreCaseSensitive) {
  desktop::Router router(*fx.desktop);
  ASSERT_TRUE(router.start_command_workers());
  for (std::string name : {"Models_List", "SESSION_START", "app_info ", "", "update_check_"}) {
    SCOPED_TRACE(name);
    auto r = router.call(name, nlohmann::json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(desktop::fmt_command_error(r.error()), "未知命令：" + name);
    EXPECT_EQ(desktop::command_error_to_json(r.error()), nlohmann::json("未知命令：" + name));
  }
  // Sent straight to the synchronous router, the update commands are unknown too.
  EXPECT_EQ(error_text(fx.run("update_check")), "未知命令：update_check");
}

TEST_F(RouterTest, JobsOfOneWorkerRunInOrder) {
  desktop::Router router(*fx.desktop);
  ASSERT_TRUE(router.start_command_workers());
  qm_test::Latch gate;
  std::atomic<int> started{0};
  std::vector<int> order;
  std::mutex m;
  fx.session.on_probe = [&] {
    int n = ++started;
    if (n == 1) gate.wait();
    std::lock_guard lock(m);
    order.push_back(n);
    return nlohmann::json{{"n", n}};
  };
  auto first = send(router, "permission_probe_system_audio");
  auto second = send(router, "permission_probe_system_audio");
  // The second waits in the channel while the first holds the worker.
  EXPECT_EQ(second.future.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(started.load(), 1);
  gate.open();
  EXPECT_EQ(first.future.get().value()["n"], 1);
  EXPECT_EQ(second.future.get().value()["n"], 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(RouterTest, EachTimeOutCountsFromItsOwnSend) {
  desktop::RouteTimeouts t;
  t.permission_probe_system_audio = 400ms;
  desktop::Router router(*fx.desktop, t);
  ASSERT_TRUE(router.start_command_workers());
  qm_test::Latch gate;
  std::atomic<int> calls{0};
  fx.session.on_probe = [&] {
    if (++calls > 2) return nlohmann::json("again");
    gate.wait();
    return nlohmann::json("late");
  };
  auto first = send(router, "permission_probe_system_audio");
  std::this_thread::sleep_for(150ms);  // the second call is sent later on purpose
  auto second = send(router, "permission_probe_system_audio");
  auto r1 = first.future.get();
  auto at1 = std::chrono::steady_clock::now();
  auto r2 = second.future.get();
  auto at2 = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(r1), "后台任务超时，请重试");
  EXPECT_EQ(error_text(r2), "后台任务超时，请重试");
  // Both expired while the first job still held the worker: the second
  // never started, and its clock ran from its own send.
  EXPECT_GE(at1 - first.sent, 400ms);
  EXPECT_GE(at2 - second.sent, 400ms);
  EXPECT_GE(at2 - at1, 100ms);
  gate.open();
  // The late results find nobody waiting; the worker serves the next job.
  EXPECT_EQ(router.call("permission_probe_system_audio", {}).value(), "again");
}

TEST_F(RouterTest, LongQuickJobDoesNotDelaySessionStart) {
  desktop::Router router(*fx.desktop);
  ASSERT_TRUE(router.start_command_workers());
  qm_test::Latch gate, entered;
  fx.session.on_probe = [&] {
    entered.open();
    gate.wait();
    return nlohmann::json("probed");
  };
  auto probe = send(router, "permission_probe_system_audio");
  entered.wait();  // the probe holds cmd-quick
  auto started = send(router, "session_start", {{"source", "loopback"}});
  ASSERT_EQ(started.future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(started.future.get().value(), "capturing");
  EXPECT_EQ(probe.future.wait_for(0ms), std::future_status::timeout);
  gate.open();
  // The probe was accepted before the session started, so it runs to its end.
  EXPECT_EQ(probe.future.get().value(), "probed");
}

TEST_F(RouterTest, ThrowingCommandIsRejectedAndTheWorkerLives) {
  desktop::Router router(*fx.desktop);
  ASSERT_TRUE(router.start_command_workers());
  fx.session.on_probe = []() -> nlohmann::json { throw std::runtime_error("programming error"); };
  EXPECT_EQ(error_text(router.call("permission_probe_system_audio", {})), "后台任务异常退出");
  fx.session.on_probe = [] { return nlohmann::json("fine"); };
  EXPECT_EQ(router.call("permission_probe_system_audio", {}).value(), "fine");
  // Inline commands get the same catch on the runtime threads.
  fx.session.on_start = []() -> tl::expected<void, std::string> { throw std::logic_error("boom"); };
  EXPECT_EQ(error_text(router.call("session_start", {})), "后台任务异常退出");
  EXPECT_EQ(router.call("session_status", {}).value()["status"], "ready");
}

TEST_F(RouterTest, WithoutWorkersEveryJobGetsItsOwnThread) {
  desktop::Router router(*fx.desktop);  // workers never started
  qm_test::Latch both;
  std::atomic<int> inside{0};
  fx.session.on_probe = [&] {
    if (++inside == 2) both.open();
    both.wait();  // only returns when both calls run at the same time
    return nlohmann::json("parallel");
  };
  auto a = send(router, "permission_probe_system_audio");
  auto b = send(router, "permission_probe_system_audio");
  EXPECT_EQ(a.future.get().value(), "parallel");
  EXPECT_EQ(b.future.get().value(), "parallel");
}

TEST_F(RouterTest, DispatchAnswersValuesAndErrorForms) {
  desktop::Router router(*fx.desktop);
  ASSERT_TRUE(router.start_command_workers());
  auto dispatch = [&](nlohmann::json payload) {
    std::promise<tl::expected<nlohmann::json, nlohmann::json>> p;
    auto f = p.get_future();
    router.dispatch(payload, [&p](tl::expected<nlohmann::json, nlohmann::json> r) { p.set_value(std::move(r)); });
    return f.get();
  };
  EXPECT_EQ(dispatch({{"name", "session_stop"}, {"args", nlohmann::json::object()}}).value(), "ready");
  EXPECT_EQ(dispatch({{"name", "nope"}, {"args", nlohmann::json::object()}}).error(), "未知命令：nope");
  EXPECT_EQ(dispatch({{"name", "open_url"}, {"args", {{"url", 42}}}}).error(), "参数无效：缺少 url");
  // A payload without args or with a name that is no text never reaches a command.
  EXPECT_FALSE(dispatch({{"name", "app_info"}}));
  EXPECT_FALSE(dispatch({{"name", 5}, {"args", nlohmann::json::object()}}));
}

// Every line the commands target writes while it is installed.
class CommandLines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override { lines.emplace_back(m.payload.data(), m.payload.size()); }
  void flush_() override {}
};

// A page can send a name or an address of megabytes: the answer carries it
// whole, the log only its start and its length, once per field.
TEST_F(RouterTest, LongNamesAndAddressesAreCutInTheLog) {
  desktop::Router router(*fx.desktop);
  ASSERT_TRUE(router.start_command_workers());
  auto log = logging::logger("app_lib::commands");
  auto sink = std::make_shared<CommandLines>();
  auto level = log->level();
  log->set_level(spdlog::level::debug);
  log->sinks().push_back(sink);
  auto dispatch = [&](nlohmann::json payload) {
    std::promise<tl::expected<nlohmann::json, nlohmann::json>> p;
    auto f = p.get_future();
    router.dispatch(payload, [&p](tl::expected<nlohmann::json, nlohmann::json> r) { p.set_value(std::move(r)); });
    return f.get();
  };
  const std::string name(8 << 20, 'n');
  const std::string url = "https://evil.example/" + std::string(4 << 20, 'u');
  auto unknown = dispatch({{"name", name}, {"args", nlohmann::json::object()}});
  auto refused = dispatch({{"name", "open_url"}, {"args", {{"url", url}}}});
  log->sinks().pop_back();
  log->set_level(level);

  EXPECT_EQ(unknown.error(), "未知命令：" + name);
  EXPECT_EQ(refused.error(), "参数无效：拒绝打开非项目链接：" + url);
  std::size_t bytes = 0;
  for (const auto& l : sink->lines) bytes += l.size();
  EXPECT_LT(bytes, 8u << 10);
  ASSERT_EQ(sink->lines.size(), 4u);
  EXPECT_EQ(sink->lines[0], "命令到达 cmd=" + name.substr(0, 512) + "…（共 8388608 字节）");
  EXPECT_NE(sink->lines[1].find("…（共 8388623 字节）"), std::string::npos) << sink->lines[1].substr(0, 80);
  EXPECT_NE(sink->lines[3].find("…（共 " + std::to_string(refused.error().get<std::string>().size()) + " 字节）"),
            std::string::npos);
}

}  // namespace
