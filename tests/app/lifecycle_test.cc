// Residency, exit and second launch, and the assembly, on the headless shell.
#include <gtest/gtest.h>
#include <pthread.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>

#include "logging/log.h"

#include "app/app.h"

namespace {

// Captures the lines of the lifecycle's two log targets.
class LogCapture {
 public:
  // The ring buffer keeps the newest 256 lines and drops older ones, so a count covers only those.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    // The level stays in front of the message, so a search text such as "info 用户请求退出" checks the
    // level along with the words.
    sink_->set_pattern("%l %v");
    for (const char* target : {"app_lib", "app_lib::lifecycle"}) {
      auto log = logging::logger(target);
      log->set_level(spdlog::level::debug);
      log->sinks().push_back(sink_);
      loggers_.push_back(log);
    }
  }
  ~LogCapture() {
    // Removes whatever sink was added last, so captures have to end in the reverse order of their
    // creation.
    for (auto& l : loggers_) l->sinks().pop_back();
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  int count(const std::string& text) const {
    int n = 0;
    // Adds one for each line that contains the text, however often it occurs there. A text without
    // the level prefix matches at every level.
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = shell::make_headless_shell();
    // Assembling comes before start because it yields the config and the run event handler that
    // start takes over. If one of these assertions fails, the test body is skipped but TearDown
    // still runs, and shell_ is already set by then.
    auto assembled = app::assemble(*shell_);
    ASSERT_TRUE(assembled);
    ASSERT_TRUE(shell_->start(std::move(assembled->config), std::move(assembled->on_run_event)));
    shell_->pump();
  }
  void TearDown() override { app::shutdown(*shell_); }
  // Dereferences the record without a check, so the label must name a window that was created.
  const shell::HeadlessShell::WindowRecord& rec(const char* label) { return *shell_->record(label); }
  // Declared before shell_, so it is already capturing when SetUp assembles the program, and it
  // outlives the shell, since members are destroyed in reverse order.
  LogCapture log_;
  std::unique_ptr<shell::HeadlessShell> shell_;
};

TEST_F(Lifecycle, WindowsAreCreatedFromTheContext) {
  EXPECT_TRUE(rec("main").visible);
  EXPECT_TRUE(rec("main").focused);
  EXPECT_EQ(rec("main").size.width, 1100);
  // Created hidden; the setup shows it because the saved overlay is enabled.
  EXPECT_FALSE(rec("overlay").config.visible);
  // The record's config holds the creation settings, while its own visible flag follows the
  // window's current state, so the two can differ.
  EXPECT_TRUE(rec("overlay").visible);
  EXPECT_FALSE(rec("overlay").config.decorations);
  EXPECT_TRUE(rec("overlay").always_on_top);
}

TEST_F(Lifecycle, CloseHidesEitherWindowWhileResident) {
  // With the overlay surely on screen, the hidden state checked below can only come from the close
  // request.
  shell_->window("overlay")->show();
  for (const char* label : {"main", "overlay"}) {
    SCOPED_TRACE(label);
    // False means the program kept the window; CloseClosesAfterQuit gets true once quitting is
    // set.
    EXPECT_FALSE(shell_->request_close(label));
    EXPECT_FALSE(rec(label).closed);
    EXPECT_FALSE(rec(label).visible);
  }
  EXPECT_FALSE(shell_->exit_code());
  EXPECT_EQ(log_.count("debug 窗口已收进托盘 label=overlay"), 1);
}

TEST_F(Lifecycle, ExitIsRefusedUntilQuitThenExitsZero) {
  shell_->exit(0);
  shell_->pump();
  // exit_code() is an optional, so this checks that no code is set at all. A stored 0 would count
  // as true here.
  EXPECT_FALSE(shell_->exit_code()) << "an exit request while resident must be refused";
  EXPECT_EQ(log_.count("debug 拦下退出请求（后台常驻中）"), 1);
  app::quit_app(*shell_);
  // Read before the pump: quit_app sets the flag itself, and the exit handled by the next pump
  // depends on it.
  EXPECT_TRUE(shell_->states().try_get<app::LifecycleState>()->quitting);
  shell_->pump();
  EXPECT_EQ(shell_->exit_code(), 0);
  EXPECT_EQ(log_.count("info 用户请求退出（唯一退出路径）"), 1);
  // The one match is still the line from the refused request above; a second refusal would make it
  // 2.
  EXPECT_EQ(log_.count("拦下退出请求"), 1) << "the exit after quitting passes without that line";
}

TEST_F(Lifecycle, CloseClosesAfterQuit) {
  // Sets the flag directly instead of calling quit_app, so the close decision is tested with no
  // exit under way.
  shell_->states().try_get<app::LifecycleState>()->quitting = true;
  EXPECT_TRUE(shell_->request_close("overlay"));
  EXPECT_TRUE(rec("overlay").closed);
}

TEST_F(Lifecycle, RestartCannotBeRefused) {
  shell_->restart();
  shell_->pump();
  EXPECT_TRUE(shell_->restart_requested());
  EXPECT_EQ(log_.count("拦下退出请求（后台常驻中）"), 1) << "the refusal is logged, and ignored";
  EXPECT_TRUE(shell_->exit_code());
  // The shell ended although the flag was never set, so the restart did not go through the quit
  // path.
  EXPECT_FALSE(shell_->states().try_get<app::LifecycleState>()->quitting);
}

TEST_F(Lifecycle, SecondLaunchRevealsTheMainWindow) {
  shell_->window("main")->hide();
  // Hidden and minimized are separate states, and the reveal has to undo both.
  shell_->minimize("main");
  shell_->second_launch({"quillmere", "--ignored"}, "/elsewhere");
  shell_->pump();
  EXPECT_TRUE(rec("main").visible);
  EXPECT_FALSE(rec("main").minimized);
  EXPECT_TRUE(rec("main").focused);
  EXPECT_FALSE(shell_->exit_code());
  EXPECT_EQ(log_.count("info 检测到第二次启动，唤回已有实例"), 1);
}

TEST_F(Lifecycle, TerminateQuitsLikeTheTray) {
  shell_->terminate();
  shell_->pump();
  // A plain exit request is refused while quitting is false, so reaching code 0 shows that
  // terminate takes the quit path.
  EXPECT_EQ(shell_->exit_code(), 0);
}

TEST_F(Lifecycle, OnlyDispatchReachesTheProgram) {
  // The command "dispatch" reaches the program, whose own lookup rejects the inner name. Below,
  // app_info is sent as a bridge command of its own and is not found, although dispatch accepts it
  // as a name.
  auto r = shell_->call("main", "dispatch", {{"name", "nope"}, {"args", nlohmann::json::object()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未知命令：nope");
  auto other = shell_->call("overlay", "app_info", nlohmann::json::object());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "command app_info not found");
}

TEST(RevealMainWindow, WithoutAMainWindowOnlyLogs) {
  LogCapture log;
  auto s = shell::make_headless_shell();
  ASSERT_TRUE(s->start({}, nullptr));
  app::reveal_main_window(*s);  // must not crash
  EXPECT_EQ(s->window("main"), nullptr);
  EXPECT_EQ(log.count("error 找不到主窗口（label=main）"), 1);
}

TEST(ContextThread, HasAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto r = app::run_on_thread_with_stack(app::kContextStackBytes, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(r);
  // The system may give a thread more stack than requested, so the size is only bounded from
  // below.
  EXPECT_GE(stack, app::kContextStackBytes);
  auto ctx = app::build_context_on_big_stack();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->identifier, "com.quillmere.desktop");
}

TEST(ProcessMain, OverwritesTheMathLibraryThreadSettings) {
  ::setenv("MKL_NUM_THREADS", "8", 1);
  ::setenv("MKL_THREADING_LAYER", "INTEL", 1);
  ::setenv("OMP_NUM_THREADS", "8", 1);
  std::string seen;
  // The callback runs inside process_main and so sees the environment as the program would. Had
  // the values set above survived, seen would be "8,INTEL,8".
  int code = app::process_main([&] {
    seen = std::string(std::getenv("MKL_NUM_THREADS")) + "," + std::getenv("MKL_THREADING_LAYER") + "," +
           std::getenv("OMP_NUM_THREADS");
    auto s = shell::make_headless_shell();
    // Quit as soon as the loop runs, so the headless run ends.
    s->post([raw = s.get()] { app::quit_app(*raw); });
    // Ownership moves to process_main, but the shell object stays at the same address, so the raw
    // pointer in the posted task remains valid while the loop runs.
    return std::unique_ptr<shell::Shell>(std::move(s));
  });
  EXPECT_EQ(seen, "1,SEQUENTIAL,1");
  EXPECT_EQ(code, 0);
}

}  // namespace
