// The real program under a private Xvfb: both windows, the page shell from
// the embedded assets, close-to-hide, the second launch and the quit path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x11_session.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous: an ASan build on a loaded two-core machine starts slowly.
constexpr auto kStartup = 90s;
constexpr auto kStep = 60s;

class RealApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    root_ = fs::temp_directory_path() / ("qm-real-app-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"home", "run", "config", "data", "state", "cache"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    env_ = {
        {"DISPLAY", xvfb_.display()},
        {"HOME", (root_ / "home").string()},
        {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_STATE_HOME", (root_ / "state").string()},
        {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"NO_AT_BRIDGE", "1"},
        {"NO_COLOR", "1"},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        // GTK and WebKit keep caches for the life of the process; those are
        // not our leaks, and the exit code must stay the program's own.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    x_ = std::make_unique<testing_x11::Connection>(xvfb_.display());
    ASSERT_TRUE(x_->ok());
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (HasFailure()) {
      x_->write_ppm((root_ / "failure.ppm").string());
      std::cerr << "app output:\n" << output() << "\nscreen: " << (root_ / "failure.ppm") << "\n";
    } else {
      fs::remove_all(root_);
    }
  }

  pid_t launch(const std::string& log_name) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env_) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::string(QM_BINARY_DIR) + "/bin/quillmere";
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto log = (root_ / log_name).string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  // Exit status of `pid` once it ended within `timeout`.
  static std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    bool ended = testing_x11::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string output(const char* name = "app.log") {
    std::ifstream in(root_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing_x11::Xvfb xvfb_;
  std::unique_ptr<testing_x11::Connection> x_;
  fs::path root_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

TEST_F(RealApp, ResidentWindowsPageShellSecondLaunchAndQuit) {
  pid_ = launch("app.log");
  ASSERT_GT(pid_, 0);

  std::optional<::Window> main, overlay;
  ASSERT_TRUE(testing_x11::wait_until(
      [&] {
        main = x_->find_by_role("main");
        overlay = x_->find_by_role("overlay");
        // The frame hints land on the overlay a moment after its role does.
        return main && overlay && x_->is_viewable(*main) && x_->motif_decorations(*overlay);
      },
      kStartup))
      << "both windows must be created, the main one shown, the overlay's frame hints set";
  // Created hidden; the setup shows it because the saved overlay is enabled.
  EXPECT_TRUE(testing_x11::wait_until([&] { return x_->is_viewable(*overlay); }, kStep))
      << "the enabled overlay is shown by the setup";
  EXPECT_EQ(x_->motif_decorations(*overlay), 0L) << "the overlay has no frame";
  EXPECT_NE(x_->motif_decorations(*main), 0L);
  auto geo = x_->root_geometry(*main);
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->width, 1100);
  EXPECT_EQ(geo->height, 720);

  // The page rendered from the embedded assets once the preferences were read:
  // a first start shows the welcome screen, whose mark (its tallest bar) is
  // drawn in the ink colour on the page's surface, light or dark palette.
  testing_x11::Rect mark{geo->x + 546, geo->y + 44, 4, 24};
  testing_x11::Rect surface{geo->x + 1000, geo->y + 600, 40, 40};
  std::optional<testing_x11::Rgb> mark_color, surface_color;
  auto is_ink = [](const testing_x11::Rgb& c) {
    return testing_x11::near(c, 0xff, 0xff, 0xff) || testing_x11::near(c, 0x1d, 0x1d, 0x1f);
  };
  auto is_surface = [](const testing_x11::Rgb& c) {
    return testing_x11::near(c, 0xff, 0xff, 0xff, 2) || testing_x11::near(c, 0x1e, 0x1e, 0x1e, 2);
  };
  ASSERT_TRUE(testing_x11::wait_until(
      [&] {
        mark_color = x_->mean_color(mark);
        surface_color = x_->mean_color(surface);
        return mark_color && surface_color && is_ink(*mark_color) && is_surface(*surface_color) &&
               !testing_x11::near(*mark_color, surface_color->r, surface_color->g, surface_color->b, 40);
      },
      kStartup))
      << "welcome mark colour "
      << (mark_color ? std::to_string(mark_color->r) + "," + std::to_string(mark_color->g) + "," +
                           std::to_string(mark_color->b)
                     : "none")
      << ", surface "
      << (surface_color ? std::to_string(surface_color->r) + "," + std::to_string(surface_color->g) + "," +
                              std::to_string(surface_color->b)
                        : "none");

  // The page reported that paint to the native side, which logged it once.
  EXPECT_TRUE(testing_x11::wait_until(
      [&] { return output().find("app_lib::startup: 首次有效绘制 window=main since_start_ms=") != std::string::npos; },
      kStep))
      << output();

  // The close button hides; the process stays.
  x_->send_close(*main);
  ASSERT_TRUE(testing_x11::wait_until([&] { return !x_->is_viewable(*main); }, kStep)) << "close must hide";
  EXPECT_FALSE(wait_exit(pid_, 500ms)) << "closing the window must not end the process";

  // A second launch leaves at once and brings the first one's window back.
  pid_t second = launch("second.log");
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second, kStep), 0) << output("second.log");
  EXPECT_FALSE(x_->find_by_role("main") != main) << "no second main window";
  ASSERT_TRUE(testing_x11::wait_until([&] { return x_->is_viewable(*main); }, kStep))
      << "the second launch must reveal the main window";

  // Ending the process the user's way exits with 0.
  ::kill(pid_, SIGTERM);
  auto code = wait_exit(pid_, kStep);
  pid_ = -1;
  EXPECT_EQ(code, 0);
  auto log = output();
  EXPECT_NE(log.find("检测到第二次启动，唤回已有实例"), std::string::npos) << log;
  EXPECT_NE(log.find("用户请求退出（唯一退出路径）"), std::string::npos) << log;
  // The daily log file holds the same lines.
  std::string file_text;
  for (const auto& e : fs::directory_iterator(root_ / "state" / "quillmere" / "logs")) {
    std::ifstream in(e.path());
    file_text += std::string((std::istreambuf_iterator<char>(in)), {});
  }
  EXPECT_NE(file_text.find("用户请求退出（唯一退出路径）"), std::string::npos) << file_text;
}

// The smoke route with every folder of the user pointing into the test's
// temporary folder: every row is logged, the commands act, the user's own
// profile is never touched.
TEST_F(RealApp, SmokeRouteLogsEveryRow) {
  env_["QUILLMERE_SMOKE_ROUTE"] = "";
  fs::create_directories(root_ / "home" / "Desktop");
  pid_ = launch("app.log");
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(testing_x11::wait_until(
      [&] { return output().find("冒烟（真实命令路径）：session_start") != std::string::npos; }, kStartup))
      << output();
  auto log = output();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("QUILLMERE_SMOKE_ROUTE 已设置，走真实命令路径启动"), 1);
  EXPECT_EQ(count("冒烟：设备枚举"), 2);
  EXPECT_EQ(count("冒烟：命令成功"), 11) << log;
  EXPECT_EQ(count("冒烟：命令失败："), 2) << log;
  EXPECT_NE(log.find("冒烟：命令失败：参数无效：未知设置页 不存在的页 cmd=open_privacy_settings"), std::string::npos);
  EXPECT_NE(log.find("冒烟：命令失败：未知的热键 id：不存在的热键 cmd=shortcuts_set"), std::string::npos);
  EXPECT_NE(log.find("冒烟：改 theme 之后的偏好（其余字段应与改之前一致） theme=dark"), std::string::npos);
  // The commands acted on the temporary profile.
  std::ifstream prefs(root_ / "config" / "quillmere" / "preferences.json");
  std::string text((std::istreambuf_iterator<char>(prefs)), {});
  EXPECT_NE(text.find("\"theme\": \"dark\""), std::string::npos) << text;
  bool exported = false;
  for (const auto& e : fs::directory_iterator(root_ / "home" / "Desktop")) {
    exported = exported || e.path().filename().string().rfind("Quillmere-日志-", 0) == 0;
  }
  EXPECT_TRUE(exported);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(pid_, kStep), 0);
  pid_ = -1;
}

// Presses and releases a chord through the X server, like a keyboard.
void press_chord(const std::string& display, std::initializer_list<KeySym> keys) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  for (KeySym k : keys) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), True, CurrentTime);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, *it), False, CurrentTime);
  }
  XFlush(dpy);
  XCloseDisplay(dpy);
}

// The visibility hotkey, typed on the keyboard, hides and shows the overlay
// and the choice is saved.
TEST_F(RealApp, VisibilityHotkeyTogglesTheOverlay) {
  pid_ = launch("app.log");
  ASSERT_GT(pid_, 0);
  std::optional<::Window> overlay;
  ASSERT_TRUE(testing_x11::wait_until(
      [&] {
        overlay = x_->find_by_role("overlay");
        return overlay && x_->is_viewable(*overlay) && output().find("热键已注册 id=overlay.toggleVisible") != std::string::npos;
      },
      kStartup))
      << output();
  press_chord(xvfb_.display(), {XK_Control_L, XK_Shift_L, XK_H});
  ASSERT_TRUE(testing_x11::wait_until([&] { return !x_->is_viewable(*overlay); }, kStep)) << output();
  ASSERT_TRUE(testing_x11::wait_until(
      [&] { return output().find("热键切换悬浮窗可见性 visible=false") != std::string::npos; }, kStep));
  auto prefs_text = [&] {
    std::ifstream in(root_ / "config" / "quillmere" / "preferences.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_NE(prefs_text().find("\"enable\": false"), std::string::npos) << prefs_text();
  // A press within 750 ms of the previous one counts as the key's auto-repeat;
  // the second press comes at a person's pace.
  std::this_thread::sleep_for(1s);
  press_chord(xvfb_.display(), {XK_Control_L, XK_Shift_L, XK_H});
  ASSERT_TRUE(testing_x11::wait_until([&] { return x_->is_viewable(*overlay); }, kStep)) << output();
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(pid_, kStep), 0);
  pid_ = -1;
}

TEST_F(RealApp, NoDisplayEndsWithStartupFailureCode) {
  env_["DISPLAY"] = ":987";
  pid_ = launch("app.log");
  auto code = wait_exit(pid_, kStep);
  pid_ = -1;
  EXPECT_EQ(code, 101) << output();
  EXPECT_NE(output().find("building the application failed"), std::string::npos) << output();
}

}  // namespace
