// `kill -9` of the real program at random moments: idle, during a session,
// during preferences saves and during a model install from a local HTTPS
// server. After every kill the preferences file still reads, no partial model
// folder is listed as installed, and the next launch starts normally.
//
// The 200 kills are shared by the eight shards of this suite (each its own
// CTest test, run side by side). The seed is printed; QM_KILL_SEED=<n> repeats a run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "fixture_models.h"
#include "models/models.h"
#include "pulse_daemon.h"
#include "settings/settings.h"
#include "temp_folder.h"
#include "test_support.h"
// Xlib's macros (None, Bool, ...) last, after every header that may use those names.
#include "private_env.h"
#include "x11_session.h"
#include <X11/keysym.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kShards = 8;
constexpr int kKillsInAll = 200;
// Generous: an ASan build on a loaded two-core machine starts slowly.
constexpr auto kStartup = 120s;
constexpr auto kStep = 60s;

const std::string kHighAsr = "asr-high-accuracy";
const std::string kArchiveRoot = "sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20";

enum class Phase { Idle, Session, PrefsSave, ModelInstall };

const char* name_of(Phase p) {
  switch (p) {
    case Phase::Idle: return "idle";
    case Phase::Session: return "session";
    case Phase::PrefsSave: return "prefs-save";
    case Phase::ModelInstall: return "model-install";
  }
  return "?";
}

std::uint64_t run_seed() {
  static const std::uint64_t seed = []() -> std::uint64_t {
    if (const char* s = std::getenv("QM_KILL_SEED"); s && *s) return std::stoull(s);
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) | rd();
  }();
  return seed;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The model archive: big enough that its download and extraction take a
// while, so kills land inside them; random bytes so compression cannot shrink it.
std::vector<models::testing::TarEntry> model_entries() {
  using T = models::testing::TarEntry::Type;
  std::mt19937 bytes(7);
  std::string encoder(3 << 20, '\0');
  for (auto& c : encoder) c = static_cast<char>(bytes());
  return {{kArchiveRoot, T::Dir},
          {kArchiveRoot + "/encoder-epoch-99-avg-1.int8.onnx", T::File, encoder},
          {kArchiveRoot + "/encoder-epoch-99-avg-1.onnx", T::File, "fp32 encoder"},
          {kArchiveRoot + "/decoder-epoch-99-avg-1.onnx", T::File, std::string(300000, 'd')},
          {kArchiveRoot + "/joiner-epoch-99-avg-1.int8.onnx", T::File, std::string(200000, 'j')},
          {kArchiveRoot + "/tokens.txt", T::File, "<blk> 0\n"},
          {kArchiveRoot + "/README.md", T::File, "readme"}};
}

// The files an install keeps, with their sizes.
std::map<std::string, std::uintmax_t> kept_files() {
  std::map<std::string, std::uintmax_t> kept;
  for (const auto& e : model_entries()) {
    const std::string name = fs::path(e.path).filename().string();
    if (name == "encoder-epoch-99-avg-1.int8.onnx" || name == "decoder-epoch-99-avg-1.onnx" ||
        name == "joiner-epoch-99-avg-1.int8.onnx" || name == "tokens.txt") {
      kept[name] = e.data.size();
    }
  }
  return kept;
}

// The page side of a round, injected into both windows; only the main page
// acts. It reports through the console, which the program copies to its output.
std::string page_script(const std::string& action) {
  return R"JS(
(() => {
  if (!location.pathname.endsWith("/index.html") && location.pathname !== "/") return;
  const say = (t) => console.log("qm-kill: " + t);
  const call = (name, args) => window.__QM_IPC__.invoke("dispatch", { name, args });
  const ready = setInterval(() => {
    const root = document.getElementById("root");
    if (!window.__QM_IPC__ || !root || root.childElementCount === 0) return;
    clearInterval(ready);
    say("page ready");
    act();
  }, 50);
  function act() {
)JS" + action + R"JS(
  }
})();
)JS";
}

// Saves as fast as the answers come: a kill lands inside a save often.
const std::string kSaveLoop = R"JS(
    let n = 0;
    const next = () => call("prefs_set", { patch: { theme: n++ % 2 ? "dark" : "light" } })
      .then(() => { if (n % 20 === 0) say("saves " + n); next(); }, (e) => say("save failed " + JSON.stringify(e)));
    next();
)JS";

const std::string kInstall = R"JS(
    call("model_download", { modelId: "asr-high-accuracy" })
      .then((r) => say("download started " + JSON.stringify(r)), (e) => say("download refused " + JSON.stringify(e)));
)JS";

class KillRestart : public ::testing::TestWithParam<int> {
 protected:
  KillRestart()
      : server_([this](const std::string& path) { return route(path); }) {}

  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    x_ = std::make_unique<testing_x11::Connection>(xvfb_.display());
    ASSERT_TRUE(x_->ok());
    std::string why;
    pulse_ = testing_pulse::PulseDaemon::start(&why);
    ASSERT_TRUE(pulse_) << why;

    root_ = dir_.path();
    for (const char* d : {"home/Desktop", "run", "config", "data", "state", "cache", "rounds", "scripts"}) {
      fs::create_directories(root_ / d);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all);

    // The session's models: the generated recogniser and the translation fixtures.
    const fs::path shipped = root_ / "shipped-models";
    fs::create_directories(shipped);
    fs::create_directory_symlink(fs::path(QM_SOURCE_DIR) / "tests/session/asr/model",
                                 shipped / models::asr_catalog_entry(settings::AsrModelTier::Builtin).install.dir);
    const auto& mt = models::mt_catalog_entry(settings::MtModelTier::Base);
    translate_test::install_direction(shipped / mt.install.dir, mt.install.directions[0], "tiny-int8");
    translate_test::install_direction(shipped / mt.install.dir, mt.install.directions[1], "split-f32");

    // The built-in catalog with the high-accuracy model served from here.
    archive_ = models::testing::make_tar(model_entries(), models::ArchiveFormat::TarBz2);
    auto doc = nlohmann::ordered_json::parse(models::builtin_catalog_text());
    for (auto& m : doc["models"]) {
      if (m["id"] != kHighAsr) continue;
      m["downloadable"] = true;
      m["archive"]["url"] = server_.url("/asr.tar.bz2");
      m["archive"]["sha256"] = models::testing::sha256_hex(archive_);
      m["archive"]["sizeBytes"] = archive_.size();
    }
    write_text(root_ / "catalog.json", doc.dump(2));
    auto parsed = models::parse_catalog_json(read_text(root_ / "catalog.json"));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    catalog_ = std::make_shared<const models::Catalog>(std::move(*parsed));

    write_text(root_ / "scripts/idle.js", page_script(""));
    write_text(root_ / "scripts/save.js", page_script(kSaveLoop));
    write_text(root_ / "scripts/install.js", page_script(kInstall));

    env_ = app_test::private_env(root_, xvfb_.display());
    env_.insert({
        {"PULSE_SERVER", pulse_->server()},
        {"QUILLMERE_MODEL_DIR", shipped.string()},
        {"QUILLMERE_TEST_MODEL_CATALOG", (root_ / "catalog.json").string()},
        {"QUILLMERE_TEST_CA_FILE", server_.ca_file().string()},
        {"QUILLMERE_WEBVIEW_CONSOLE", "1"},
    });
  }

  void TearDown() override {
    stop(SIGKILL);
    if (HasFailure()) {
      x_->write_ppm((root_ / "failure.ppm").string());
      keep_ = true;
    }
  }

  ~KillRestart() override {
    if (keep_) {
      // The rounds' logs and the profile stay for a look; the folder is named.
      const fs::path kept = fs::temp_directory_path() / ("qm-kill-failed-" + std::to_string(::getpid()));
      std::error_code ec;
      fs::rename(root_, kept, ec);
      fs::create_directories(root_, ec);
      std::cerr << "kept for inspection: " << kept << "\n";
    }
  }

  models::testing::Reply route(const std::string& path) {
    models::testing::Reply r;
    if (path != "/asr.tar.bz2") {
      r.status = 404;
      return r;
    }
    r.headers.push_back({"Content-Length", std::to_string(archive_.size())});
    // Paced like a fast line: the transfer takes about a second, so kills land in it.
    r.stream = [this](const std::function<bool(std::string_view)>& write) {
      constexpr std::size_t kChunk = 64 << 10;
      for (std::size_t at = 0; at < archive_.size(); at += kChunk) {
        if (!write(std::string_view(archive_).substr(at, kChunk))) return false;
        std::this_thread::sleep_for(15ms);
      }
      return true;
    };
    return r;
  }

  pid_t launch(const fs::path& log, const std::map<std::string, std::string>& extra) {
    auto env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    // Its own process group: the web helpers it starts can be told apart.
    pid_ = app_test::spawn_program(env, log, /*own_process_group=*/true);
    log_ = log;
    return pid_;
  }

  // The exit status when the program ended on its own.
  std::optional<int> exited() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string output() const { return read_text(log_); }

  // Started normally: this launch kept the instance, set up its shortcuts,
  // showed its main window and rendered its page.
  bool wait_ready() {
    bool ended = false;
    bool ready = testing_x11::wait_until(
        [&] {
          if (pid_ <= 0 || exited()) return ended = true;
          auto text = output();
          if (text.find("热键已注册 id=overlay.toggleVisible") == std::string::npos ||
              text.find("qm-kill: page ready") == std::string::npos) {
            return false;
          }
          auto main = x_->find_by_role("main");
          return main && x_->is_viewable(*main);
        },
        kStartup);
    return ready && !ended;
  }

  bool wait_log(const std::string& line, std::chrono::milliseconds timeout = kStep) {
    return testing_x11::wait_until([&] { return output().find(line) != std::string::npos; }, timeout);
  }

  fs::path prefs_file() const { return root_ / "config" / "quillmere" / "preferences.json"; }
  fs::path user_models() const { return root_ / "data" / "quillmere" / "models"; }

  // What the program would show now: the models library's own listing of
  // this profile, with the same catalog and folders.
  models::ModelsList listing() {
    os::KnownFolders folders;
    folders.config = root_ / "config" / "quillmere";
    folders.data = root_ / "data" / "quillmere";
    folders.resources = fs::path(QM_BINARY_DIR) / "resources";
    auto host = models::settings_model_host(folders);
    host.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    host.startup_cleanup = false;
    host.catalog = catalog_;
    models::Models m(std::move(host));
    return m.build_models_list();
  }

  // The checks after every kill.
  void check_after_kill(const std::string& round) {
    // The preferences file is whole: absent, or read by the program's own strict reader.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(prefs_file(), ec))) {
      auto parsed = settings::parse_prefs_json(read_text(prefs_file()));
      EXPECT_TRUE(parsed) << round << ": preferences.json does not parse: " << parsed.error().message << "\n"
                          << read_text(prefs_file());
    }
    for (const auto& e : fs::directory_iterator(prefs_file().parent_path(), ec)) {
      EXPECT_EQ(e.path().filename().string().find("preferences.json.bad-"), std::string::npos)
          << round << ": the program found its preferences damaged and moved them aside: " << e.path();
    }

    // No partial model folder counts as installed.
    auto list = listing();
    for (const auto* rows : {&list.asr, &list.mt}) {
      for (const auto& row : *rows) {
        if (!row.installed) continue;
        std::string missing;
        for (const auto& m : row.missing) missing += m + " ";
        EXPECT_TRUE(row.complete) << round << ": " << row.id << " listed as installed but incomplete: " << missing;
        if (row.id != kHighAsr || !row.path) continue;
        for (const auto& [name, size] : kept_files()) {
          EXPECT_EQ(fs::file_size(fs::path(*row.path) / name, ec), size)
              << round << ": " << name << " of the installed model is not whole";
        }
      }
    }
  }

  bool model_installed() {
    for (const auto& row : listing().asr) {
      if (row.id == kHighAsr) return row.installed;
    }
    return false;
  }

  qm_test::TempFolder dir_{"qm-kill"};
  testing_x11::Xvfb xvfb_;
  std::unique_ptr<testing_x11::Connection> x_;
  std::unique_ptr<testing_pulse::PulseDaemon> pulse_;
  std::string archive_;
  models::testing::HttpsServer server_;
  std::shared_ptr<const models::Catalog> catalog_;
  fs::path root_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  fs::path log_;
  bool keep_ = false;
};

TEST_P(KillRestart, KillsAtRandomMoments) {
  const int shard = GetParam();
  const int rounds = kKillsInAll / kShards;
  std::mt19937_64 rng(run_seed() ^ (0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(shard + 1)));
  std::cout << "kill-restart seed=" << run_seed() << " shard=" << shard << " (QM_KILL_SEED=" << run_seed()
            << " repeats it)" << std::endl;
  auto uniform_ms = [&](int lo, int hi) { return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng)); };

  // Every phase about equally often, in a random order.
  std::vector<Phase> plan;
  for (int r = 0; r < rounds; ++r) plan.push_back(static_cast<Phase>((r + shard) % 4));
  std::shuffle(plan.begin(), plan.end(), rng);

  bool session_seen = false, install_seen = false, hotkey_seen = false;
  std::map<std::string, int> tally;
  for (int r = 0; r < rounds && !HasFailure(); ++r) {
    const Phase phase = plan[static_cast<std::size_t>(r)];
    std::map<std::string, std::string> extra;
    std::string script = "idle.js";
    bool hotkeys = false;
    if (phase == Phase::Session) extra["QUILLMERE_SMOKE_ROUTE"] = "";
    if (phase == Phase::PrefsSave) {
      hotkeys = std::bernoulli_distribution(0.5)(rng);
      if (!hotkeys) script = "save.js";
    }
    if (phase == Phase::ModelInstall) {
      // Installed by an earlier round: the user removed it, so there is work again.
      std::error_code ec;
      if (model_installed()) fs::remove_all(user_models() / "asr-high", ec);
      script = "install.js";
    }
    extra["QUILLMERE_TEST_PAGE_SCRIPT"] = (root_ / "scripts" / script).string();

    std::ostringstream name;
    name << "round " << r << " (" << name_of(phase) << (hotkeys ? ", hotkey" : "") << ")";
    const fs::path log = root_ / "rounds" / ("round-" + std::to_string(r) + ".log");
    ASSERT_GT(launch(log, extra), 0) << name.str();

    std::chrono::milliseconds delay{};
    const auto launched = std::chrono::steady_clock::now();
    if (phase == Phase::Idle && std::bernoulli_distribution(0.5)(rng)) {
      // Killed somewhere in its start-up.
      delay = uniform_ms(0, 4000);
      std::this_thread::sleep_for(delay);
    } else {
      ASSERT_TRUE(wait_ready()) << name.str() << ": the launch did not start normally\n" << output();
      name << " ready after " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched).count() << " ms,";
      if (phase == Phase::Session && !session_seen) {
        // Once per shard the session must be seen running before a kill.
        ASSERT_TRUE(wait_log("冒烟（真实命令路径）：session_start 成功")) << name.str() << "\n" << output();
        session_seen = true;
      }
      if (phase == Phase::ModelInstall && !install_seen) {
        ASSERT_TRUE(wait_log("模型安装完成 model=asr-high-accuracy")) << name.str() << "\n" << output();
        install_seen = true;
      }
      if (phase == Phase::PrefsSave && hotkeys) {
        // Pressed at a person's pace (a faster press counts as auto-repeat)
        // until the kill comes, and at least once: a delay drawn near zero
        // would otherwise press nothing and wait for a toggle in vain.
        delay = uniform_ms(0, 2500);
        const auto kill_at = std::chrono::steady_clock::now() + delay;
        do {
          x_->press_chord({XK_Control_L, XK_Shift_L, XK_H});
          std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(800ms, kill_at - std::chrono::steady_clock::now()));
        } while (std::chrono::steady_clock::now() < kill_at);
        if (!hotkey_seen) {
          hotkey_seen = true;
          ASSERT_TRUE(wait_log("热键切换悬浮窗可见性")) << name.str() << "\n" << output();
        }
      } else {
        delay = phase == Phase::Idle ? uniform_ms(0, 1500) : uniform_ms(0, 4000);
        std::this_thread::sleep_for(delay);
      }
    }
    // A launch that ended by itself did not start normally (a stale instance
    // would have taken its hand-over, a broken profile would have ended it).
    if (auto code = exited()) FAIL() << name.str() << ": ended by itself with " << *code << "\n" << output();
    stop(SIGKILL);
    ++tally[name_of(phase)];
    std::cout << name.str() << " killed after " << delay.count() << " ms" << std::endl;
    check_after_kill(name.str());
  }
  if (HasFailure()) return;

  // After the last kill the program starts and ends normally.
  launch(root_ / "rounds" / "final.log", {{"QUILLMERE_TEST_PAGE_SCRIPT", (root_ / "scripts/idle.js").string()}});
  ASSERT_TRUE(wait_ready()) << "the launch after the last kill did not start normally\n" << output();
  // The start-up clean-up clears what the killed installs left behind.
  EXPECT_TRUE(testing_x11::wait_until(
      [&] {
        std::error_code ec;
        return !fs::exists(user_models() / ".downloads", ec) && !fs::exists(user_models() / ".staging", ec);
      },
      kStep));
  ::kill(pid_, SIGTERM);
  int status = 0;
  ASSERT_TRUE(testing_x11::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kStep));
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
  for (const auto& [phase, n] : tally) std::cout << "kills " << phase << "=" << n << std::endl;
  int leftovers = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(prefs_file().parent_path(), ec)) {
    leftovers += e.path().filename().string().rfind(".preferences.json.tmp-", 0) == 0;
  }
  std::cout << "preference temp files left by kills: " << leftovers << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Shards, KillRestart, ::testing::Range(0, kShards));

}  // namespace
