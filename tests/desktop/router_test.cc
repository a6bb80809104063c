// The asynchronous router: where each command runs, FIFO per worker, the
// time-outs, and what a throwing command leaves behind.
#include <gtest/gtest.h>

#include <future>

#include "desktop_fixture.h"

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

}  // namespace
