// The product as a user meets it: the real program under Xvfb with a private
// PulseAudio server, the generated recogniser model and the translation
// fixture, driven from its own main page (tests/app/drive_session.js clicks
// the real buttons and reports what the pages show). Tone bursts played into
// the output device become captions in the transcript page and the overlay,
// with their translation; stop and export write the Markdown file chosen in
// the real save dialog; the overlay's lock mode lets clicks through.
#include <X11/keysym.h>

#include <nlohmann/json.hpp>

#include "audio_script.h"
#include "fixture_models.h"
#include "models/model_catalog.h"
#include "pulse_daemon.h"
#include "real_app.h"
#include "session/translate/translate.h"

namespace {

using namespace app_test;
using testing_pulse::PulseDaemon;

const fs::path kAsrModel = fs::path(QM_SOURCE_DIR) / "tests/session/asr/model";
const fs::path kDriver = fs::path(QM_SOURCE_DIR) / "tests/app/drive_session.js";
const fs::path kErrorDriver = fs::path(QM_SOURCE_DIR) / "tests/app/drive_error_start.js";
// Recognition and translation on a loaded machine under ASan.
constexpr auto kCaption = 120s;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class SessionFromThePage : public RealApp {
 protected:
  void SetUp() override {
    RealApp::SetUp();
    if (HasFatalFailure()) return;
    std::string why;
    daemon_ = PulseDaemon::start(&why);
    ASSERT_TRUE(daemon_) << why;

    const fs::path models = root_ / "models";
    const fs::path asr = models / models::asr_catalog_entry(settings::AsrModelTier::Builtin).install.dir;
    fs::create_directories(asr.parent_path());
    fs::create_directory_symlink(kAsrModel, asr);
    const auto& mt = models::mt_catalog_entry(settings::MtModelTier::Base);
    mt_dir_ = models / mt.install.dir;
    // Of the engine's fixtures, this one writes a line the output check lets
    // through (the others repeat one character and count as failed).
    translate_test::install_direction(mt_dir_, mt.install.directions[0], "split-f32");
    translate_test::install_direction(mt_dir_, mt.install.directions[1], "tiny-int8");
    env_["QUILLMERE_MODEL_DIR"] = models.string();
    env_["PULSE_SERVER"] = daemon_->server();

    // Past the welcome screen, with the microphone chosen: the page picks
    // the system's sound itself.
    fs::create_directories(root_ / "config" / "quillmere");
    std::ofstream(root_ / "config" / "quillmere" / "preferences.json")
        << R"({"audioSource": "mic", "onboardingDone": true})";

    wav_ = root_ / "hello.wav";
    asr_test::write_wav(wav_, asr_test::render({{0, 300}, {asr_test::kHello, 400}, {0, 2500}}));
    fs::create_directories(root_ / "export");
    use_page_script(read_text(kDriver));
  }

  // The payload of the page's first report `name` ("qm-e2e <name> <json>").
  std::optional<nlohmann::json> report(const std::string& name) {
    const std::string log = output();
    const std::string tag = "qm-e2e " + name + " ";
    const auto at = log.find(tag);
    if (at == std::string::npos) return std::nullopt;
    const auto end = log.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return nlohmann::json::parse(log.substr(at + tag.size(), end - at - tag.size()), nullptr, false);
  }

  std::optional<nlohmann::json> wait_report(const std::string& name, std::chrono::milliseconds timeout) {
    std::optional<nlohmann::json> found;
    testing_x11::wait_until([&] { return bool(found = report(name)) || report("failed"); }, timeout);
    return found;
  }

  // What the translation line of "Hello" reads: the fixture's own output,
  // without the outer white space the page does not show.
  std::string expected_translation() {
    translate::LocalNmtTranslator direct(mt_dir_, settings::MtModelTier::Base);
    auto cfg = settings::default_translate_config();
    cfg.target_lang = "zh";
    EXPECT_TRUE(direct.init(cfg));
    auto out = direct.translate("Hello");
    EXPECT_TRUE(out) << "the fixture translates";
    if (!out) return {};
    const auto first = out->find_first_not_of(" \t\n");
    return first == std::string::npos ? std::string() : out->substr(first, out->find_last_not_of(" \t\n") - first + 1);
  }

  std::unique_ptr<PulseDaemon> daemon_;
  fs::path mt_dir_;
  fs::path wav_;
};

TEST_F(SessionFromThePage, CaptionsTranslationExportAndClickThroughLock) {
  const std::string translation = expected_translation();
  ASSERT_FALSE(translation.empty());
  pid_ = launch("app.log");
  ASSERT_GT(pid_, 0);

  ASSERT_TRUE(wait_report("source", kStartup)) << output();
  const fs::path prefs = root_ / "config" / "quillmere" / "preferences.json";
  EXPECT_TRUE(testing_x11::wait_until(
      [&] { return read_text(prefs).find(R"("audioSource": "loopback")") != std::string::npos; }, kStep))
      << "the chosen source is saved: " << read_text(prefs);

  // The capture delivers once the page receives levels; then the sound
  // plays, and the level meter shows it.
  ASSERT_TRUE(wait_report("levels", kStep)) << output();
  const pid_t player = daemon_->spawn({"paplay", "-d", "ci_sink", wav_.string()});
  ASSERT_GT(player, 0);
  EXPECT_EQ(PulseDaemon::reap(player, true), 0);
  EXPECT_TRUE(wait_report("meter-sound", kStep)) << output();

  const nlohmann::json hello = {{"text", "Hello"}, {"translation", translation}};
  auto shown = wait_report("main-segments", kCaption);
  ASSERT_TRUE(shown) << output();
  EXPECT_EQ(*shown, nlohmann::json::array({hello})) << "the transcript page";
  // Payloads and answers as the page received them: the records' key order.
  using Keys = std::vector<std::string>;
  EXPECT_EQ(report("segment-keys").value_or(nullptr),
            nlohmann::json(Keys{"id", "startMs", "endMs", "text", "translation", "translationState", "state", "revision"}));
  EXPECT_EQ(report("status-keys").value_or(nullptr), nlohmann::json(Keys{"status", "device", "deviceSampleRate", "error"}));
  EXPECT_EQ(report("device-keys").value_or(nullptr),
            nlohmann::json(Keys{"id", "name", "sourceKind", "sampleRate", "channels", "isDefault", "isLoopback"}));
  // The overlay shows every change; its last report holds the settled line.
  ASSERT_TRUE(testing_x11::wait_until(
      [&] {
        const std::string log = output();
        const auto at = log.rfind("qm-e2e overlay-segments ");
        if (at == std::string::npos) return false;
        const auto line = log.substr(at, log.find('\n', at) - at);
        return nlohmann::json::parse(line.substr(line.find('[')), nullptr, false) == nlohmann::json::array({hello});
      },
      kStep))
      << output();

  // Stop, then export through the save dialog: a name without extension is
  // written with the filter's ".md".
  ASSERT_TRUE(wait_report("export-clicked", kStep)) << output();
  std::optional<::Window> dialog;
  ASSERT_TRUE(testing_x11::wait_until(
      [&] { return (dialog = x_->find_by_role("GtkFileChooserDialog")) && x_->is_viewable(*dialog); }, kStep))
      << output();
  x_->focus(*dialog);
  x_->press_chord({XK_Control_L, XK_a});
  x_->type_text((root_ / "export" / "notes").string());
  x_->press_chord({XK_Return});
  const fs::path written = root_ / "export" / "notes.md";
  ASSERT_TRUE(testing_x11::wait_until(
      [&] { return read_text(written).find("]** Hello\n") != std::string::npos; }, kStep))
      << output();
  EXPECT_FALSE(fs::exists(root_ / "export" / "notes"));
  const std::string markdown = read_text(written);
  EXPECT_NE(markdown.find("- 段落数：1\n"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("> " + translation + "\n"), std::string::npos) << markdown;

  // Unlocked, the overlay takes the pointer; a window of ours waits below it.
  std::optional<::Window> overlay = x_->find_by_role("overlay");
  std::optional<::Window> main = x_->find_by_role("main");
  ASSERT_TRUE(overlay && main);
  auto geo = x_->root_geometry(*overlay);
  ASSERT_TRUE(geo);
  // Always on top is the window manager's work, and the test display has
  // none: the test raises the overlay the way one would.
  x_->raise(*overlay);
  const int cx = geo->x + geo->width / 2, cy = geo->y + geo->height / 2;
  ASSERT_TRUE(testing_x11::wait_until([&] { return x_->input_window_at(cx, cy) == overlay; }, kStep))
      << "the unlocked overlay takes the pointer";
  const ::Window probe = x_->create_probe(*geo, *overlay);
  EXPECT_EQ(x_->input_window_at(cx, cy), overlay);

  // A click on a blank spot of the main page lets the page go on to the lock.
  auto main_geo = x_->root_geometry(*main);
  ASSERT_TRUE(main_geo);
  const int bx = main_geo->x + main_geo->width - 24, by = main_geo->y + main_geo->height - 24;
  ASSERT_EQ(x_->input_window_at(bx, by), main);
  x_->click(bx, by);
  ASSERT_TRUE(wait_report("locked", kStep)) << output();
  EXPECT_EQ(wait_report("overlay-state-keys", kStep).value_or(nullptr),
            nlohmann::json(std::vector<std::string>{"enable", "mode", "alwaysOnTop", "opacity", "fontSize", "fontColor",
                                                    "bgColor", "maxLines", "glow"}));

  ASSERT_TRUE(testing_x11::wait_until([&] { return x_->input_shape_rectangles(*overlay) == 0; }, kStep))
      << "a locked overlay has an empty input shape";
  EXPECT_EQ(x_->input_window_at(cx, cy), probe) << "the pointer is over the window below";
  x_->click(cx, cy);
  EXPECT_TRUE(testing_x11::wait_until([&] { return x_->probe_pressed(probe); }, kStep))
      << "a click on the locked overlay reaches the window below";
  EXPECT_TRUE(testing_x11::wait_until(
      [&] { return read_text(prefs).find(R"("mode": "locked")") != std::string::npos; }, kStep))
      << read_text(prefs);
  EXPECT_FALSE(report("failed")) << output();

  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(pid_, kStep), 0);
  pid_ = -1;
}

// The chosen output device goes away mid-session: the page shows why the
// session ended, and one click on Start begins a new one on another device.
TEST_F(SessionFromThePage, DeviceLostShowsTheErrorAndOneStartBeginsANewSession) {
  const int module = daemon_->load_module(
      "module-null-sink", "sink_name=lost_sink rate=48000 channels=2 sink_properties=device.description=Lost-Sink");
  ASSERT_GE(module, 0);
  std::ofstream(root_ / "config" / "quillmere" / "preferences.json")
      << R"({"audioSource": "loopback", "deviceId": "lost_sink", "onboardingDone": true})";
  use_page_script(read_text(kErrorDriver));
  pid_ = launch("app.log");
  ASSERT_GT(pid_, 0);

  auto capturing = wait_report("capturing", kStartup);
  ASSERT_TRUE(capturing) << output();
  EXPECT_EQ((*capturing)["device"], "Lost-Sink");
  ASSERT_TRUE(daemon_->unload_module(module));

  auto shown = wait_report("capture-error", kStep);
  ASSERT_TRUE(shown) << output();
  const std::string banner = (*shown)["banner"];
  EXPECT_NE(banner.find("所选输出设备已不存在"), std::string::npos) << banner;
  EXPECT_EQ((*shown)["button"], "开始转写");

  auto restarted = wait_report("restarted", kStep);
  ASSERT_TRUE(restarted) << output();
  EXPECT_EQ((*restarted)["starts"], 2) << "one click on Start after the error";
  EXPECT_EQ((*restarted)["status"]["status"], "capturing");
  EXPECT_EQ((*restarted)["status"]["device"], "CI-Null-Sink");
  EXPECT_EQ((*restarted)["alerts"], nlohmann::json::array()) << "no error left on the page";
  EXPECT_FALSE(report("failed")) << output();
}

}  // namespace

