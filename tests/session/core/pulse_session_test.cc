// The whole session on a private PulseAudio daemon: tone bursts played into a
// null sink (or the virtual microphone) are captured by the capture engine,
// recognised by the real recogniser with the generated test model, translated
// by the committed int8 translation fixture (or the mock translator) and
// reach the windows as "transcript://" events.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>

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

const fs::path kAsrModel = fs::path(QM_SOURCE_DIR) / "tests/session/asr/model";

// "Hello world", then enough silence for the utterance to end.
const std::vector<asr_test::Piece> kHelloWorld = {
    {0, 300}, {asr_test::kHello, 400}, {0, 500}, {asr_test::kWorld, 400}, {0, 2500}};
const std::vector<std::string> kHelloWorldWords = {"hello", "world"};

// Bounds, not pauses: each wait ends as soon as its event comes. An ASan build
// on two cores beside a full build delivers and recognises slowly.
constexpr auto kAnswer = 120s;

// The words of a text, lower-cased: casing follows where the recogniser ends
// an utterance ("Hello world", or "Hello" then "World").
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ') {
      if (!word.empty()) out.push_back(std::exchange(word, {}));
    } else {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

class PulseSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    daemon_ = PulseDaemon::start(&why);
    ASSERT_TRUE(daemon_) << why;
    root_ = std::make_unique<qm_test::TempFolder>("session-models");
    fs::create_directory_symlink(kAsrModel,
                                 root_->path() / models::asr_catalog_entry(settings::AsrModelTier::Builtin).install.dir);
    const auto& mt = models::mt_catalog_entry(settings::MtModelTier::Base);
    mt_dir_ = root_->path() / mt.install.dir;
    translate_test::install_direction(mt_dir_, mt.install.directions[0], "tiny-int8");
    translate_test::install_direction(mt_dir_, mt.install.directions[1], "split-f32");
    wav_ = root_->path() / "hello-world.wav";
    asr_test::write_wav(wav_, asr_test::render(kHelloWorld));
  }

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
    h.env = [](std::string_view) { return std::nullopt; };
    session_ = std::make_unique<session::Session>(h);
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

  // Waits until the capture delivers (level reports flow), then plays: the
  // monitor of a sink only hears what is played after it delivers. The
  // player runs outside our process tree, which system audio leaves out.
  void play_into(const std::string& sink) {
    const auto levels = events_->named("transcript://level").size();
    ASSERT_TRUE(events_->wait_count("transcript://level", levels + 2, kAnswer)) << dump();
    const pid_t p = daemon_->spawn_outside({"paplay", "-d", sink, wav_.string()});
    ASSERT_GT(p, 0);
    EXPECT_TRUE(PulseDaemon::wait_ended(p, std::chrono::seconds(60)));
  }

  // The settled segments, in the order they settled.
  static std::vector<nlohmann::ordered_json> settled(
      const std::vector<std::pair<std::string, nlohmann::ordered_json>>& all) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [n, p] : all) {
      if (n != "transcript://segments") continue;
      for (const auto& s : p) {
        if (s["state"] != "final") continue;
        const bool known = std::any_of(out.begin(), out.end(), [&](const auto& f) { return f["id"] == s["id"]; });
        if (!known) out.push_back(s);
      }
    }
    return out;
  }

  static std::vector<std::string> words_in(const std::vector<nlohmann::ordered_json>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments)
      for (auto& w : words_of(s["text"].get<std::string>())) out.push_back(std::move(w));
    return out;
  }

  // Waits until the settled segments hold as many words as `words` and checks
  // they are those words in order. The recogniser may settle them in one
  // segment or in several: a loaded machine can stretch the pause between two
  // words past the endpoint rule.
  std::vector<nlohmann::ordered_json> settled_words(const std::vector<std::string>& words) {
    std::vector<nlohmann::ordered_json> finals;
    EXPECT_TRUE(events_->wait([&](const auto& all) {
      finals = settled(all);
      return words_in(finals).size() >= words.size();
    }, kAnswer)) << dump();
    EXPECT_EQ(words_in(finals), words) << dump();
    return finals;
  }

  // Every update of a segment up to its settling: partials holding the first
  // words of the final text, then the final. (When the audio worker catches
  // up on a backlog, a segment may settle within one batch, its partials
  // coalesced into the final.) Returns how many partials came.
  std::size_t check_growth(const nlohmann::ordered_json& final) {
    const auto want = words_of(final["text"].get<std::string>());
    std::size_t partials = 0;
    for (const auto& p : events_->named("transcript://segments")) {
      for (const auto& s : p) {
        if (s["id"] != final["id"]) continue;
        if (s["state"] == "final") {
          EXPECT_EQ(s["text"], final["text"]) << dump();
          return partials;
        }
        EXPECT_EQ(s["state"], "partial") << dump();
        const auto got = words_of(s["text"].get<std::string>());
        EXPECT_TRUE(!got.empty() && got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin()))
            << s.dump() << " grows into " << final.dump();
        ++partials;
      }
    }
    ADD_FAILURE() << "never settled: " << final.dump();
    return partials;
  }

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
    }, kAnswer)) << dump();
    return found;
  }

  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& s : events_->named("transcript://state")) out.push_back(s.get<std::string>());
    return out;
  }

  // The segment events, the states and the session's log, for a failure's message.
  std::string dump() {
    std::string out;
    for (const auto& p : events_->named("transcript://segments")) out += p.dump() + "\n";
    for (const auto& s : states()) out += "state " + s + "\n";
    for (const auto& l : log_.lines()) out += "log " + l.text + "\n";
    return out;
  }

  // "Hello world" settled, its segments grew through partials, and each
  // segment's translation is the one the engine gives for its text. Returns
  // how many partials came.
  std::size_t check_hello_world(TranslateEngine engine) {
    std::size_t partials = 0;
    const auto finals = settled_words(kHelloWorldWords);
    std::optional<translate::LocalNmtTranslator> direct;
    if (engine == TranslateEngine::LocalNmt) {
      // The same texts through the same model folder, outside the session.
      direct.emplace(mt_dir_, settings::MtModelTier::Base);
      auto cfg = settings::default_translate_config();
      cfg.target_lang = "zh";
      EXPECT_TRUE(direct->init(cfg));
    }
    for (const auto& f : finals) {
      SCOPED_TRACE(f.dump());
      partials += check_growth(f);
      const std::string text = f["text"];
      auto t = translated(f["id"]);
      if (engine == TranslateEngine::Mock) {
        EXPECT_EQ(t["translationState"], "done");
        EXPECT_EQ(t["translation"], "⟦译⟧" + text);
        continue;
      }
      auto want = direct->translate(text);
      if (want) {
        EXPECT_EQ(t["translationState"], "done");
        EXPECT_EQ(t["translation"], *want);
      } else {
        EXPECT_EQ(t["translationState"], "failed");
      }
    }
    return partials;
  }

  LogCapture log_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::unique_ptr<PulseDaemon> daemon_;
  std::unique_ptr<qm_test::TempFolder> root_;
  fs::path mt_dir_;
  fs::path wav_;
  std::unique_ptr<session::Session> session_;
};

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
  make();
  std::size_t partials = 0;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    events_->clear();
    session_->clear_transcript();
    auto started = start(r.source, r.engine);
    ASSERT_TRUE(started) << started.error();
    play_into(r.sink);
    partials += check_hello_world(r.engine);
    session_->stop_running_session();
    ASSERT_TRUE(session_->wait_teardown_idle(kAnswer));
    EXPECT_EQ(states(), (std::vector<std::string>{"capturing", "ready"}));
  }
  // A backlog may fold one segment's partials into its final, not all of them.
  EXPECT_GT(partials, 0u);
}

// Waits for a stall shown on "transcript://audio" and, with `cleared`, for
// the all-clear after it.
bool wait_stall(Events& events, bool cleared, std::chrono::milliseconds limit) {
  return events.wait([&](const auto& all) {
    bool stalled = false;
    for (const auto& [n, p] : all) {
      if (n != "transcript://audio") continue;
      if (p["stalled"] == true) stalled = true;
      if (stalled && (!cleared || p["stalled"] == false)) return true;
    }
    return false;
  }, limit);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(PulseSession, SoundServerGoneForGoodIsLoggedAndShownWhileTheSessionWaits) {
  make();
  ASSERT_TRUE(start(AudioSourceKind::Loopback, TranslateEngine::Off));
  const auto levels = events_->named("transcript://level").size();
  ASSERT_TRUE(events_->wait_count("transcript://level", levels + 2, kAnswer)) << dump();
  ASSERT_TRUE(daemon_->kill_daemon());
  const auto killed = std::chrono::steady_clock::now();
  // The windows hear of it: the level falls to 0 and the audio status says stalled.
  ASSERT_TRUE(wait_stall(*events_, false, kAnswer)) << dump();
  std::printf("stall shown %lld ms after the server was killed\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed)
                                         .count()));
  EXPECT_EQ(events_->named("transcript://level").back(), 0.0);
  const auto stalls = log_.starting("采集停滞：超过 2 秒没有收到音频");
  ASSERT_EQ(stalls.size(), 1u) << dump();
  EXPECT_EQ(stalls[0].level, spdlog::level::warn);
  // Each reopen attempt is logged while the server stays away; the session
  // neither ends nor pretends to capture.
  ASSERT_TRUE(eventually([&] { return !log_.starting("重新打开音频设备失败").empty(); }, kAnswer)) << dump();
  EXPECT_NE(log_.starting("重新打开音频设备失败")[0].text.find("sound server"), std::string::npos) << dump();
  EXPECT_EQ(session_->task_status(), session::TaskStatus::Capturing);
  EXPECT_EQ(states(), std::vector<std::string>{"capturing"});
  session_->stop_running_session();
  ASSERT_TRUE(session_->wait_teardown_idle(kAnswer));
}

TEST_F(PulseSession, SoundServerRestartedResumesTheCaptureAndClearsTheStall) {
  make();
  ASSERT_TRUE(start(AudioSourceKind::Loopback, TranslateEngine::Mock));
  play_into("ci_sink");
  const auto first = settled_words(kHelloWorldWords);
  ASSERT_TRUE(daemon_->kill_daemon());
  ASSERT_TRUE(wait_stall(*events_, false, kAnswer)) << dump();
  std::string why;
  ASSERT_TRUE(daemon_->restart(&why)) << why;
  // The reopen finds the server again; the first audio clears the stall.
  ASSERT_TRUE(wait_stall(*events_, true, kAnswer)) << dump();
  EXPECT_FALSE(log_.starting("采集恢复：音频重新到达").empty()) << dump();
  EXPECT_EQ(session_->task_status(), session::TaskStatus::Capturing);
  // Segments keep coming.
  events_->clear();
  play_into("ci_sink");
  settled_words(kHelloWorldWords);
  EXPECT_GT(session_->snapshot_segments().size(), first.size()) << dump();
  session_->stop_running_session();
  ASSERT_TRUE(session_->wait_teardown_idle(kAnswer));
}

// The chosen device goes away: the session ends in "error" naming what was
// lost, keeps the transcript, and a start (without a stop first) begins anew.
TEST_F(PulseSession, UnloadedDeviceEndsInErrorThatNamesItAndStartBeginsAnew) {
  struct Case {
    const char* name;
    AudioSourceKind source;
    const char* module;
    const char* args;
    const char* device;
    const char* play_to;
    const char* reason;
  };
  const Case cases[] = {
      {"sink", AudioSourceKind::Loopback, "module-null-sink", "sink_name=lost_sink rate=48000 channels=2", "lost_sink",
       "lost_sink", "采集已中断：所选输出设备已不存在"},
      {"microphone", AudioSourceKind::Mic, "module-remap-source", "source_name=lost_mic master=ci_mic_sink.monitor",
       "lost_mic", "ci_mic_sink", "采集已中断：所选麦克风已不存在"},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_->clear();
    const int module = daemon_->load_module(c.module, c.args);
    ASSERT_GE(module, 0);
    auto started = start(c.source, TranslateEngine::Off, c.device);
    ASSERT_TRUE(started) << started.error();
    play_into(c.play_to);
    settled_words(kHelloWorldWords);
    const auto kept = session_->snapshot_segments();
    ASSERT_TRUE(daemon_->unload_module(module));
    ASSERT_TRUE(events_->wait_count("transcript://state", 2, kAnswer)) << dump();
    EXPECT_EQ(states(), (std::vector<std::string>{"capturing", "error"}));
    const auto status = session_->session_status_snapshot();
    EXPECT_EQ(status.status, session::TaskStatus::Error);
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->rfind(c.reason, 0), 0u) << *status.error;
    EXPECT_EQ(session_->snapshot_segments(), kept);
    // Start again, on the system's default device this time.
    auto again = start(c.source, TranslateEngine::Off);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(session_->task_status(), session::TaskStatus::Capturing);
    EXPECT_EQ(session_->snapshot_segments(), kept);
    session_->stop_running_session();
    ASSERT_TRUE(session_->wait_teardown_idle(kAnswer));
  }
}

// The model folder goes away while a session runs: the running session keeps
// the recogniser it loaded; the next start says which model is missing and
// where it was looked for.
TEST_F(PulseSession, ModelFolderDeletedWhileRunningKeepsTheSessionAndTheNextStartNamesIt) {
  make();
  ASSERT_TRUE(start(AudioSourceKind::Loopback, TranslateEngine::Off));
  const auto& entry = models::asr_catalog_entry(settings::AsrModelTier::Builtin);
  ASSERT_TRUE(fs::remove(root_->path() / entry.install.dir));
  play_into("ci_sink");
  settled_words(kHelloWorldWords);
  EXPECT_EQ(session_->task_status(), session::TaskStatus::Capturing);
  session_->stop_running_session();
  ASSERT_TRUE(session_->wait_teardown_idle(kAnswer));
  auto again = start(AudioSourceKind::Loopback, TranslateEngine::Off);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find(entry.title), std::string::npos) << again.error();
  EXPECT_NE(again.error().find(root_->path().string()), std::string::npos) << again.error();
  EXPECT_NE(again.error().find(entry.install.dir), std::string::npos) << again.error();
  EXPECT_FALSE(session_->is_session_running());
  EXPECT_FALSE(session_->snapshot_segments().empty()) << "the transcript stays";
}

TEST_F(PulseSession, UnloadedSinkEndsInErrorAndTheNextStartWorks) {
  const int module = daemon_->load_module("module-null-sink", "sink_name=gone_sink rate=48000 channels=2");
  ASSERT_GE(module, 0);
  make();
  ASSERT_TRUE(start(AudioSourceKind::Loopback, TranslateEngine::Off, "gone_sink"));
  play_into("gone_sink");
  settled_words(kHelloWorldWords);
  ASSERT_TRUE(daemon_->unload_module(module));
  ASSERT_TRUE(events_->wait_count("transcript://state", 2, kAnswer));
  EXPECT_EQ(states(), (std::vector<std::string>{"capturing", "error"}));
  EXPECT_EQ(session_->task_status(), session::TaskStatus::Error);
  EXPECT_FALSE(session_->snapshot_segments().empty());
  session_->stop_running_session();
  EXPECT_EQ(session_->task_status(), session::TaskStatus::Ready);
  EXPECT_FALSE(session_->snapshot_segments().empty());
  ASSERT_TRUE(session_->wait_teardown_idle(kAnswer));
  auto again = start(AudioSourceKind::Loopback, TranslateEngine::Off);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(session_->task_status(), session::TaskStatus::Capturing);
  session_->stop_running_session();
}

}  // namespace
