// The real program under a private Xvfb: both windows, the page shell from
// the embedded assets, close-to-hide, the second launch and the quit path.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <X11/keysym.h>

#include "real_app.h"
#include "window_manager.h"

namespace {

using namespace app_test;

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

  // The page reported that paint to the native side, which logged it.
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

// The visibility hotkey, typed on the keyboard, hides and shows the overlay
// and the choice is saved.
TEST_F(RealApp, VisibilityHotkeyTogglesTheOverlay) {
  auto overlay = launch_until_hotkeys("app.log", /*shown=*/true);
  ASSERT_TRUE(overlay) << output();
  x_->press_chord({XK_Control_L, XK_Shift_L, XK_H});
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
  x_->press_chord({XK_Control_L, XK_Shift_L, XK_H});
  ASSERT_TRUE(testing_x11::wait_until([&] { return x_->is_viewable(*overlay); }, kStep)) << output();
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(pid_, kStep), 0);
  pid_ = -1;
}

// The subtitle window keeps the place the user gave it, under a real window
// manager (one places a window that is mapped again wherever it likes unless
// asked for a place): hidden and shown again it comes back there, and a
// hidden window's geometry is never saved over it, so a restart while hidden
// shows it there too.
TEST_F(RealApp, OverlayKeepsItsPlaceAcrossHideShowAndRestart) {
  testing_x11::WindowManager wm(xvfb_.display(), root_ / "wm");
  ASSERT_TRUE(wm.ok()) << "openbox did not start";
  auto prefs_text = [&] {
    std::ifstream in(root_ / "config" / "quillmere" / "preferences.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // The saved position, read from the file as written.
  auto saved = [&]() -> std::optional<std::pair<int, int>> {
    const std::string text = prefs_text();
    const auto at = text.find("\"overlayGeometry\": {");
    if (at == std::string::npos) return std::nullopt;
    auto number = [&](const std::string& key) {
      const auto k = text.find("\"" + key + "\": ", at);
      return k == std::string::npos ? 0 : std::atoi(text.c_str() + k + key.size() + 4);
    };
    return std::pair{number("x"), number("y")};
  };
  auto text_of = [](const std::optional<testing_x11::Rect>& g) {
    return g ? std::to_string(g->x) + "," + std::to_string(g->y) : std::string("none");
  };
  auto toggle = [&] {
    // A person's pace: a second press within 750 ms would count as auto-repeat.
    std::this_thread::sleep_for(1s);
    x_->press_chord({XK_Control_L, XK_Shift_L, XK_H});
  };

  auto overlay = launch_until_hotkeys("app.log", /*shown=*/true);
  ASSERT_TRUE(overlay) << output();
  // The user puts it somewhere (the window manager moves it); the watcher
  // saves that place.
  x_->move(*overlay, 230, 170);
  std::optional<testing_x11::Rect> placed;
  ASSERT_TRUE(testing_x11::wait_until(
      [&] {
        placed = x_->root_geometry(*overlay);
        return placed && std::abs(placed->x - 230) <= 2 && std::abs(placed->y - 170) <= 2;
      },
      kStep))
      << "the window manager did not move it: " << text_of(placed);
  std::optional<std::pair<int, int>> place;
  ASSERT_TRUE(testing_x11::wait_until(
      [&] {
        place = saved();
        return place && std::abs(place->first - 230) <= 2 && std::abs(place->second - 170) <= 2;
      },
      kStep))
      << prefs_text();
  auto shown_at_place = [&] {
    auto g = x_->root_geometry(*overlay);
    return x_->is_viewable(*overlay) && g && g->x == placed->x && g->y == placed->y;
  };

  toggle();
  ASSERT_TRUE(testing_x11::wait_until([&] { return !x_->is_viewable(*overlay); }, kStep)) << output();
  // Hidden for longer than the watcher's period.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(saved(), place) << "a hidden window's place was saved: " << prefs_text();
  toggle();
  EXPECT_TRUE(testing_x11::wait_until(shown_at_place, kStep))
      << "shown again at " << text_of(x_->root_geometry(*overlay)) << ", placed at " << text_of(placed);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(saved(), place) << "showing saved another place: " << prefs_text();

  // Hidden when the program ends: the next start still knows the place.
  toggle();
  ASSERT_TRUE(testing_x11::wait_until(
      [&] { return !x_->is_viewable(*overlay) && prefs_text().find("\"enable\": false") != std::string::npos; },
      kStep));
  std::this_thread::sleep_for(3s);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(pid_, kStep), 0);
  pid_ = -1;
  EXPECT_EQ(saved(), place) << prefs_text();

  overlay = launch_until_hotkeys("again.log", /*shown=*/false);
  ASSERT_TRUE(overlay) << output("again.log");
  EXPECT_FALSE(x_->is_viewable(*overlay)) << "it was hidden when the program ended";
  toggle();
  EXPECT_TRUE(testing_x11::wait_until(shown_at_place, kStep))
      << "shown after the restart at " << text_of(x_->root_geometry(*overlay)) << ", placed at " << text_of(placed);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(pid_, kStep), 0);
  pid_ = -1;
}

// Test builds add the page script named by QUILLMERE_TEST_PAGE_SCRIPT to the
// top frame of both windows' own pages once the document is parsed; its
// console lines reach the program's output.
TEST_F(RealApp, TestPageScriptRunsInBothPages) {
#ifndef QM_TEST_HOOKS
  GTEST_SKIP() << "built without QM_TEST_HOOKS";
#endif
  use_page_script(R"(console.log("qm-hook " + location.href + " " + document.readyState + " " +
                                   (document.getElementById("root") ? "root" : "no-root"));)");
  pid_ = launch("app.log");
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(testing_x11::wait_until(
      [&] {
        auto log = output();
        return log.find("qm-hook quillmere://localhost/index.html interactive root") != std::string::npos &&
               log.find("qm-hook quillmere://localhost/overlay.html interactive") != std::string::npos;
      },
      kStartup))
      << output();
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

// With the dark theme saved, a light desktop and a fresh page storage (the
// page's own copy of the choice is missing), the main window is dark from
// the moment it is mapped, through the page's load and first paint, to a
// while after the preferences reached the page: neither GTK's, WebKit's nor
// the page's light palette ever shows.
TEST_F(RealApp, SavedDarkThemeFromTheFirstFrame) {
  fs::create_directories(root_ / "config" / "quillmere");
  std::ofstream(root_ / "config" / "quillmere" / "preferences.json") << R"({"theme": "dark", "onboardingDone": true})";
  pid_ = launch("app.log");
  ASSERT_GT(pid_, 0);
  std::optional<::Window> main;
  std::optional<testing_x11::Rect> geo;
  ASSERT_TRUE(testing_x11::wait_until(
      [&] { return (main = x_->find_by_role("main")) && x_->is_viewable(*main) && (geo = x_->root_geometry(*main)); },
      kStartup));
  // A spot of the transcript panel's background, clear of text and controls.
  const testing_x11::Rect spot{geo->x + geo->width - 60, geo->y + geo->height - 60, 20, 20};
  int samples = 0;
  std::optional<std::chrono::steady_clock::time_point> painted;
  while (!painted || std::chrono::steady_clock::now() - *painted < 3s) {
    if (!painted && output().find("首次有效绘制 window=main") != std::string::npos) painted = std::chrono::steady_clock::now();
    const auto c = x_->mean_color(spot);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->r < 0x40 && c->g < 0x40 && c->b < 0x40)
        << "sample " << samples << (painted ? " (after the first paint)" : "") << " is light: " << c->r << "," << c->g
        << "," << c->b;
    ++samples;
    ASSERT_FALSE(wait_exit(pid_, 0ms)) << output();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(samples, 1);
}

}  // namespace
