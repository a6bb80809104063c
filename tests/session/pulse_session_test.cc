// The whole session on a private PulseAudio daemon: tone bursts played into a
// null sink (or the virtual microphone) are captured by the capture engine,
// recognised by the real recogniser with the generated test model, translated
// by the committed int8 translation fixture (or the mock translator) and
// reach the windows as "transcript://" events.
#include <cstdio>
#include <fstream>

#include "audio_script.h"
#include "fakes.h"
#include "fixture_models.h"
#include "pulse_daemon.h"
#include "temp_folder.h"

namespace {

using namespace session_test;
using session::AudioSourceKind;
using settings::TranslateEngine;
using testing_pulse::PulseDaemon;

const fs::path kAsrModel = fs::path(QM_SOURCE_DIR) / "tests/asr/model";

// One word, then enough silence for the utterance to end. (One word per
// utterance: a loaded machine may stretch a pause between two words past the
// endpoint rule.)
const std::vector<asr_test::Piece> kHelloThenSilence = {{0, 300}, {asr_test::kHello, 400}, {0, 2500}};

// SetUp prepares the daemon, the model folder and the sound file, but not the session. A test
// calls make() itself, so it can change the daemon first, for example by loading a sink.
class PulseSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    daemon_ = PulseDaemon::start(&why);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use daemon_
    // without checking it.
    ASSERT_TRUE(daemon_) << why;
    root_ = std::make_unique<qm_test::TempFolder>("session-models");
    // The link carries the catalogue's folder name, because that is the name under which a start
    // looks for the built-in model.
    fs::create_directory_symlink(kAsrModel,
                                 root_->path() / models::asr_catalog_entry(settings::AsrModelTier::Builtin).install.dir);
    const auto& mt = models::mt_catalog_entry(settings::MtModelTier::Base);
    mt_dir_ = root_->path() / mt.install.dir;
    translate_test::install_direction(mt_dir_, mt.install.directions[0], "tiny-int8");
    translate_test::install_direction(mt_dir_, mt.install.directions[1], "split-f32");
    wav_ = root_->path() / "hello.wav";
    asr_test::write_wav(wav_, asr_test::render(kHelloThenSilence));
  }

  // Unlike the fakes-based harness, this sets no recogniser or translator hook, so the session
  // builds the real ones. Only the event sink, model root, capture server and environment are
  // supplied.
  void make() {
    session::SessionHost h;
    h.emit = [ev = events_](std::string_view n, const nlohmann::ordered_json& p) { ev->add(n, p); };
    h.model_roots = [root = root_->path()] {
      models::ModelRoots r;
      r.env_override = root;
      return r;
    };
    h.capture = session::make_marlune_capture(audio::make_pulse_endpoints(
        {.server = daemon_->server(), .client_name = "qm-session-test", .timeout = std::chrono::milliseconds(5000)}));
    // Reports all variables as unset, so settings on the machine cannot change the run.
    h.env = [](std::string_view) { return std::nullopt; };
    session_ = std::make_unique<session::Session>(h);
    // A start is refused without the events thread, and a translating one also without the
    // translate worker. The teardown thread keeps the stop from doing its work inline.
    ASSERT_TRUE(session_->spawn_session_events_thread());
    ASSERT_TRUE(session_->spawn_teardown_thread());
    ASSERT_TRUE(session_->spawn_translate_worker());
  }

  tl::expected<void, std::string> start(AudioSourceKind source, TranslateEngine engine,
                                        std::optional<std::string> device = std::nullopt) {
    auto c = settings::default_session_config();
    c.translate.engine = engine;
    return session_->start_session(c, source, std::move(device));
  }

  // Waits until the capture delivers (level reports flow), then plays.
  void play_into(const std::string& sink) {
    // Counts from the present number: with 5 reports recorded it waits for 7. Reports left from
    // before cannot satisfy it, and the word is not played until audio is flowing.
    const auto levels = events_->named("transcript://level").size();
    ASSERT_TRUE(events_->wait_count("transcript://level", levels + 2, 20s));
    const pid_t p = daemon_->spawn({"paplay", "-d", sink, wav_.string()});
    ASSERT_GT(p, 0);
    // Waits for the player to exit, so the whole file has been handed over when this returns.
    EXPECT_EQ(PulseDaemon::reap(p, true), 0);
  }

  // Every update of the first segment whose text settles as `text`.
  std::vector<nlohmann::ordered_json> updates_until_final(const std::string& text) {
    // Works in two passes. The wait finds the id of the segment that became final with this text;
    // the loop below then collects all recorded updates of that id, including partials that came
    // earlier.
    std::string id;
    EXPECT_TRUE(events_->wait([&](const auto& all) {
      for (const auto& [n, p] : all) {
        if (n != "transcript://segments") continue;
        for (const auto& s : p)
          if (s["state"] == "final" && s["text"] == text) {
            id = s["id"];
            return true;
          }
      }
      return false;
    }, 30s)) << dump();
    std::vector<nlohmann::ordered_json> out;
    for (const auto& p : events_->named("transcript://segments"))
      for (const auto& s : p)
        if (s["id"] == id) out.push_back(s);
    return out;
  }

  // Waits for either end state. "failed" counts as an answer, because the caller decides which of
  // the two is right.
  nlohmann::ordered_json translated(const std::string& id) {
    nlohmann::ordered_json found;
    EXPECT_TRUE(events_->wait([&](const auto& all) {
      for (const auto& [n, p] : all) {
        if (n != "transcript://segments") continue;
        for (const auto& s : p)
          if (s["id"] == id && (s["translationState"] == "done" || s["translationState"] == "failed")) {
            found = s;
            return true;
          }
      }
      return false;
    }, 30s)) << dump();
    return found;
  }

  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& s : events_->named("transcript://state")) out.push_back(s.get<std::string>());
    return out;
  }

  std::string dump() {
    std::string out;
    for (const auto& p : events_->named("transcript://segments")) out += p.dump() + "\n";
    return out;
  }

  void check_hello(TranslateEngine engine) {
    auto updates = updates_until_final("Hello");
    ASSERT_FALSE(updates.empty());
    // Partial first, growing, then final.
    EXPECT_EQ(updates.front()["state"], "partial");
    // The utterance is a single word, so even the first partial already holds the full text.
    EXPECT_EQ(updates.front()["text"], "Hello");
    const std::string id = updates.front()["id"];
    auto t = translated(id);
    if (engine == TranslateEngine::Mock) {
      EXPECT_EQ(t["translationState"], "done");
      EXPECT_EQ(t["translation"], "⟦译⟧Hello");
      return;
    }
    // The same text through the same model folder, outside the session.
    translate::LocalNmtTranslator direct(mt_dir_, settings::MtModelTier::Base);
    auto cfg = settings::default_translate_config();
    // A session derives the target from the source language. The translator used directly here
    // does not go through that step, so the target is set by hand to match.
    cfg.target_lang = "zh";
    ASSERT_TRUE(direct.init(cfg));
    auto want = direct.translate("Hello");
    // The expected result is computed, not written down. If the model fails on this word outside
    // the session, the session has to report "failed" as well.
    if (want) {
      EXPECT_EQ(t["translationState"], "done");
      EXPECT_EQ(t["translation"], *want);
    } else {
      EXPECT_EQ(t["translationState"], "failed");
    }
  }

  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<qm_test::TempFolder> root_;
  fs::path mt_dir_;
  fs::path wav_;
  // Declared last and therefore destroyed first, while the daemon and the model folder it uses
  // still exist.
  std::unique_ptr<session::Session> session_;
};

// source is what the session captures and sink is where the player writes. They are separate
// because the microphone is fed by playing into a sink of its own.
struct Route {
  const char* name;
  AudioSourceKind source;
  const char* sink;  // where the sound is played
  TranslateEngine engine;
};

TEST_F(PulseSession, WordsReachTheWindowsFromEverySource) {
  const Route routes[] = {
      {"system loopback, local model", AudioSourceKind::Loopback, "ci_sink", TranslateEngine::LocalNmt},
      {"system loopback, mock", AudioSourceKind::Loopback, "ci_sink", TranslateEngine::Mock},
      {"virtual microphone", AudioSourceKind::Mic, "ci_mic_sink", TranslateEngine::LocalNmt},
      {"mix", AudioSourceKind::Mix, "ci_sink", TranslateEngine::LocalNmt},
  };
  // One session serves all the routes, so each round after the first also tests a restart with
  // another source or engine.
  make();
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    // Without this, the "Hello" of the previous route would satisfy the waits. The clear on the
    // next line may add an empty batch, which holds no segment and does not disturb them.
    events_->clear();
    session_->clear_transcript();
    auto started = start(r.source, r.engine);
    ASSERT_TRUE(started) << started.error();
    play_into(r.sink);
    check_hello(r.engine);
    session_->stop_running_session();
    // Wait for the end of the teardown so that a late batch from this route does not land after
    // the next round's clear.
    ASSERT_TRUE(session_->wait_teardown_idle(20s));
    EXPECT_EQ(states(), (std::vector<std::string>{"capturing", "ready"}));
  }
}

TEST_F(PulseSession, UnloadedSinkEndsInErrorAndTheNextStartWorks) {
  // Loaded before the session starts, because the start below names this sink as its device.
  const int module = daemon_->load_module("module-null-sink", "sink_name=gone_sink rate=48000 channels=2");
  ASSERT_GE(module, 0);
  make();
  ASSERT_TRUE(start(AudioSourceKind::Loopback, TranslateEngine::Off, "gone_sink"));
  play_into("gone_sink");
  // Called for its wait: a final segment must be stored before the sink goes, or the transcript
  // checks below would have nothing to find.
  updates_until_final("Hello");
  ASSERT_TRUE(daemon_->unload_module(module));
  ASSERT_TRUE(events_->wait_count("transcript://state", 2, 30s));
  EXPECT_EQ(states(), (std::vector<std::string>{"capturing", "error"}));
  EXPECT_EQ(session_->task_status(), session::TaskStatus::Error);
  EXPECT_FALSE(session_->snapshot_segments().empty());
  session_->stop_running_session();
  EXPECT_EQ(session_->task_status(), session::TaskStatus::Ready);
  EXPECT_FALSE(session_->snapshot_segments().empty());
  ASSERT_TRUE(session_->wait_teardown_idle(20s));
  // Names no device, since "gone_sink" no longer exists; the start falls back to the default
  // output.
  auto again = start(AudioSourceKind::Loopback, TranslateEngine::Off);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(session_->task_status(), session::TaskStatus::Capturing);
  session_->stop_running_session();
}

}  // namespace
