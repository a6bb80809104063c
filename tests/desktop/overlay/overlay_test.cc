// Overlay control on the headless shell: height and placement tables, the
// mode and visibility paths with their saves, events and analytics.
#include <gtest/gtest.h>

#include "../desktop_fixture.h"
#include "desktop/overlay/placement.h"

namespace {

using desktop::Rect;
using settings::WindowGeometry;

TEST(OverlayMath, TargetHeight) {
  // The 194, 138 and 1312 rows agree with font * lines * 1.35 + 16, rounded: 22 * 6 * 1.35 + 16 =
  // 194.2 and 30 * 3 * 1.35 + 16 = 137.5. The other two rows test the limits: one line of 10 px
  // would need about 30 and gets the floor of 80, and the huge one stops at 2160.
  const std::tuple<int, int, int> cases[] = {{22, 6, 194}, {10, 1, 80}, {30, 3, 138}, {48, 20, 1312}, {255, 65535, 2160}};
  for (auto [font, lines, want] : cases) {
    SCOPED_TRACE(std::to_string(font) + "x" + std::to_string(lines));
    EXPECT_EQ(desktop::overlay_target_height(font, lines), want);
  }
}

TEST(OverlayMath, HeightFitKeepsTheEdgeOnItsSide) {
  const Rect monitor{0, 0, 1920, 1080};
  struct C {
    Rect window;
    std::optional<Rect> monitor;
    int target;
    Rect want;
  };
  // In the first row the bottom edge is at 900 + 194 = 1094, so the new top is 1094 - 313 = 781.
  // In the third the bottom is at 1060, which leaves 1060 to grow upwards; in the fourth the top
  // at 50 leaves 1080 - 50 = 1030 below. The last row keeps its bottom at 1080, so its top moves
  // to 1080 - 194 = 886.
  const C cases[] = {
      {{0, 900, 520, 194}, monitor, 313, {0, 781, 520, 313}},    // lower half: bottom edge stays
      {{0, 100, 520, 194}, monitor, 313, {0, 100, 520, 313}},    // upper half: top edge stays
      {{0, 1000, 520, 60}, monitor, 1312, {0, 0, 520, 1060}},    // room limits the growth
      {{0, 50, 520, 100}, monitor, 1312, {0, 50, 520, 1030}},
      {{0, 50, 520, 100}, std::nullopt, 1312, {0, 50, 520, 1312}},  // no monitor: 0..2160
      {{0, 1070, 520, 10}, monitor, 194, {0, 886, 520, 194}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.window.y) + "/" + std::to_string(c.target));
    EXPECT_EQ(desktop::fit_height(c.window, c.monitor, c.target), c.want);
  }
}

shell::Monitor monitor(int x, int y, int w, int h, double scale = 1.0, bool primary = true) {
  // Both position and size pairs get the same values, so tests built on this helper cannot tell
  // which of the two the code reads.
  return shell::Monitor{"m", {x, y}, {w, h}, {x, y}, {w, h}, scale, primary};
}

TEST(OverlayMath, RestorePlacement) {
  using Kind = desktop::RestorePlan::Kind;
  const std::vector<shell::Monitor> one{monitor(0, 0, 1920, 1080)};
  struct C {
    WindowGeometry saved;
    std::vector<shell::Monitor> monitors;
    WindowGeometry want;
    Kind kind;
  };
  // A window moved to the primary monitor is centred across, (1920 - 520) / 2 = 700, and ends a
  // sixth of the height above the bottom: 1080 - 180 - 194 = 706. Sizes are cut to the monitor
  // less 40, so 2000 becomes 1880 wide or 1040 high. The 1040 high window would start at 1080 -
  // 180 - 1040 = -140 and is put at 0; the last one would start at 100, above its monitor's top of
  // 200.
  const C cases[] = {
      {{{100, 800}, {520, 194}}, one, {{100, 800}, {520, 194}}, Kind::Home},
      {{{3000, 800}, {520, 194}}, one, {{700, 706}, {520, 194}}, Kind::MovedToPrimary},
      {{{1850, 800}, {520, 194}}, one, {{700, 706}, {520, 194}}, Kind::MovedToPrimary},  // overlap 70 < 120
      {{{0, 100}, {2000, 194}}, one, {{0, 100}, {1880, 194}}, Kind::Home},
      {{{5, 5}, {520, 194}}, {}, {{5, 5}, {520, 194}}, Kind::NoMonitor},
      // Taller than five sixths of the monitor: clamped to its top edge, not above it.
      {{{3000, 0}, {600, 2000}}, one, {{660, 0}, {600, 1040}}, Kind::MovedToPrimary},
      {{{3000, 0}, {600, 1000}}, {monitor(0, 200, 1920, 1080)}, {{660, 200}, {600, 1000}}, Kind::MovedToPrimary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.saved.position.x) + "," + std::to_string(c.saved.size.height));
    auto plan = desktop::plan_restore(c.saved, c.monitors);
    EXPECT_EQ(plan.geometry, c.want);
    EXPECT_EQ(plan.kind, c.kind);
  }
}

TEST(OverlayMath, MonitorTexts) {
  // The size is printed times the scale, 1280x720 at 2 giving 2560x1440, and the primary monitor
  // gets a mark at the end.
  EXPECT_EQ(desktop::describe_monitors({monitor(0, 0, 1280, 720, 2.0, true), monitor(1280, 0, 1920, 1080, 1.0, false)}),
            (std::vector<std::string>{"2560x1440@0,0 scale=2 (主)", "1920x1080@1280,0 scale=1"}));
}

class OverlayControl : public ::testing::Test {
 protected:
  qm_test::DesktopFixture fx;
  // The fixture must have started its shell, as it does by default; otherwise there may be no
  // overlay record to dereference.
  const shell::HeadlessShell::WindowRecord& overlay() { return *fx.shell->record("overlay"); }
  int count(const std::string& event) {
    int n = 0;
    // Adds one for each exact match of the name, over the events the shell has recorded so far in
    // this test.
    for (const auto& [name, payload] : fx.shell->emitted()) n += name == event;
    return n;
  }
};

TEST_F(OverlayControl, ToggleShowsSavesBroadcastsAndTracks) {
  EXPECT_EQ(fx.run("overlay_visible").value(), false);
  EXPECT_EQ(fx.run("overlay_toggle").value(), true);
  EXPECT_TRUE(overlay().visible);
  EXPECT_TRUE(settings::load_prefs(fx.folders).overlay.enable);
  // The command answers with the new visibility, and the saved enable flag follows it in both
  // directions.
  EXPECT_EQ(fx.run("overlay_toggle").value(), false);
  EXPECT_FALSE(settings::load_prefs(fx.folders).overlay.enable);
  // Two toggles, so each of the two events went out once per toggle, on hiding as well as on
  // showing.
  EXPECT_EQ(count("overlay://state"), 2);
  EXPECT_EQ(count("overlay://visibility"), 2);
  ASSERT_EQ(fx.telemetry.events.size(), 2u);
  EXPECT_EQ(fx.telemetry.events[0].first, "overlay_toggled");
  EXPECT_EQ(fx.telemetry.events[0].second, (telemetry::Properties{{"visible", 1}}));
  EXPECT_EQ(fx.telemetry.events[1].second, (telemetry::Properties{{"visible", 0}}));
}

TEST_F(OverlayControl, ModeSetsClickThroughAndTheConfigIsNormalised) {
  EXPECT_EQ(fx.run("overlay_set_mode", {{"mode", "locked"}}).value(), "locked");
  EXPECT_TRUE(overlay().click_through);
  EXPECT_EQ(settings::load_prefs(fx.folders).overlay.mode, settings::OverlayMode::Locked);
  EXPECT_EQ(fx.run("overlay_debug").value()["clickThrough"], true);
  auto config = settings::overlay_config_to_json_value(settings::default_overlay_config());
  // Both values are outside their range on purpose: 0 lines is raised to 1 and an opacity of 150
  // is cut to 100. The command answers with the corrected config, not with the one it was sent.
  config["maxLines"] = 0;
  config["opacity"] = 150;
  auto stored = fx.run("overlay_config_set", {{"config", config}}).value();
  EXPECT_EQ(stored["maxLines"], 1);
  EXPECT_EQ(stored["opacity"], 100);
  // The config replaces the mode as well. It was built from the defaults, whose mode is "edit", so
  // it undoes the lock set above and the window takes clicks again.
  EXPECT_EQ(stored["mode"], "edit");
  EXPECT_FALSE(overlay().click_through);
  // One line of 22 px: the height fit leaves the window at its floor of 80.
  EXPECT_EQ(overlay().size.height, 80);
  EXPECT_EQ(fx.run("overlay_config_get").value(), stored);
}

TEST_F(OverlayControl, InitRestoresAppliesAndShows) {
  settings::OverlayConfig c = settings::default_overlay_config();
  c.mode = settings::OverlayMode::Locked;
  // The saved place is off the monitor, so init() has to move the window; 700,706 is the same
  // result as in the RestorePlacement table for a 1920x1080 monitor.
  ASSERT_TRUE(fx.desktop->overlay().init(c, WindowGeometry{{3000, 800}, {520, 194}}));
  EXPECT_TRUE(overlay().visible);
  EXPECT_TRUE(overlay().click_through);
  EXPECT_EQ(overlay().position.x, 700);
  EXPECT_EQ(overlay().position.y, 706);
  EXPECT_EQ(count("overlay://state"), 1);
}

TEST_F(OverlayControl, WatcherSavesOnlyChanges) {
  ASSERT_EQ(fx.run("overlay_toggle").value(), true);
  // Starting from the present geometry means the first step sees no change and must not write
  // anything.
  std::optional<WindowGeometry> last = fx.desktop->overlay().geometry();
  fx.desktop->overlay().watch_geometry_step(last);
  EXPECT_FALSE(settings::load_prefs(fx.folders).overlay_geometry);
  ASSERT_TRUE(fx.desktop->overlay().set_geometry(WindowGeometry{{40, 50}, {600, 200}}));
  // Both the position and the size now differ from last, so this step has to save them.
  fx.desktop->overlay().watch_geometry_step(last);
  EXPECT_EQ(settings::load_prefs(fx.folders).overlay_geometry, (WindowGeometry{{40, 50}, {600, 200}}));
}

// A hidden window has no place of the user's to remember: what it reports
// then is never saved; the place it shows at again is, once it changes.
TEST_F(OverlayControl, WatcherNeverSavesAHiddenWindow) {
  ASSERT_EQ(fx.run("overlay_toggle").value(), true);
  ASSERT_TRUE(fx.desktop->overlay().set_geometry(WindowGeometry{{40, 50}, {600, 200}}));
  std::optional<WindowGeometry> last = fx.desktop->overlay().geometry();
  ASSERT_EQ(fx.run("overlay_toggle").value(), false);
  ASSERT_TRUE(fx.desktop->overlay().set_geometry(WindowGeometry{{0, 0}, {600, 200}}));
  // The hidden window reports 0,0 while last holds 40,50, so a plain comparison would have saved
  // it. That nothing is stored also shows that set_geometry() and the toggles do not save the
  // geometry themselves.
  fx.desktop->overlay().watch_geometry_step(last);
  EXPECT_FALSE(settings::load_prefs(fx.folders).overlay_geometry);
  ASSERT_EQ(fx.run("overlay_toggle").value(), true);
  ASSERT_TRUE(fx.desktop->overlay().set_geometry(WindowGeometry{{300, 60}, {600, 200}}));
  // Visible again and at a new place, the window is saved by the same step that skipped it while
  // hidden.
  fx.desktop->overlay().watch_geometry_step(last);
  EXPECT_EQ(settings::load_prefs(fx.folders).overlay_geometry, (WindowGeometry{{300, 60}, {600, 200}}));
}

}  // namespace
