// What live captioning costs the machine, measured on the real program as a
// user runs it: a private Xvfb with a compositing manager (the subtitle window
// is transparent and composited), a private session bus and PulseAudio
// server, private XDG folders, the generated recogniser model and the
// translation fixture. The session starts through the automatic start route
// on the system's sound; a fixed script of the model's words, played into the
// output device without pauses long enough to end a sentence, keeps a partial
// caption growing (it settles when the longest utterance is reached).
//
// For each state the CPU time of our process, the WebKit web process and the
// network process over the same window, as a share of one core, and their
// sum (every process the program started):
//   idle_cpu_*                      no session, both windows shown
//   silence_cpu_*                   capturing silence, both windows shown
//   caption_cpu_*_both_windows      captioning, main window on the transcript page, subtitle window shown
//   caption_cpu_*_overlay_only      captioning, main window closed (hidden), subtitle window shown
//   caption_pss_total_kb            proportional memory of all those processes while captioning
//   bare_pss_total_kb               the same for the least WebKitGTK program of our shape
//                                   (bare_two_windows.cc), alone on the display before ours starts
//   caption_pss_over_bare_kb        what ours holds above it
//   *_probe_work_us                 the processor time a fixed piece of arithmetic took in the
//                                   benchmark's own process while the state was measured (median)
// and the load average before and after. Where each process's time went, by
// thread name, goes to standard error.
//
//   bench_caption_cpu [seconds per state, at least 20]
#include <signal.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_script.h"
#include "fixture_models.h"
#include "models/model_catalog.h"
#include "private_env.h"
#include "pulse_daemon.h"
#include "session_bus.h"
#include "temp_folder.h"
#include "x11_session.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartup = 90s;
// Long enough for pages, layout caches and the session to settle after a change.
constexpr auto kSettle = 6s;

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_caption_cpu: %s\n", why.c_str());
  return 1;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// utime + stime of a process or thread, in clock ticks; the name beside it.
struct Ticks {
  std::string name;
  long long ticks = 0;
};
std::optional<Ticks> ticks_of(const fs::path& stat_path) {
  const std::string text = read_text(stat_path);
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  if (!(rest >> utime >> stime)) return std::nullopt;
  return Ticks{text.substr(open + 1, close - open - 1), utime + stime};
}

std::set<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string text = read_text(e.path() / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> out{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, pp] : parent) {
      if (out.count(pp) && !out.count(pid)) grew = out.insert(pid).second;
    }
  }
  return out;
}

// Which of the three a process is (the kernel cuts names to 15 characters).
std::string role_of(pid_t pid, pid_t app) {
  if (pid == app) return "app";
  const auto t = ticks_of("/proc/" + std::to_string(pid) + "/stat");
  if (!t) return "other";
  if (t->name.rfind("WebKitWebProces", 0) == 0) return "web";
  if (t->name.rfind("WebKitNetworkPr", 0) == 0) return "network";
  return "other";
}

// Per process and per thread name: ticks at one instant.
struct Sample {
  std::map<pid_t, long long> process;
  std::map<std::pair<pid_t, std::string>, long long> threads;
};
Sample sample(const std::set<pid_t>& pids) {
  Sample s;
  for (pid_t p : pids) {
    const fs::path dir = "/proc/" + std::to_string(p);
    if (auto t = ticks_of(dir / "stat")) s.process[p] = t->ticks;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
      if (auto t = ticks_of(task.path() / "stat")) s.threads[{p, t->name}] += t->ticks;
    }
  }
  return s;
}

// The sum, with each process's anonymous and file-backed parts on standard
// error: what to cut differs between heap and mapped libraries.
long pss_kb(const std::set<pid_t>& pids, pid_t app) {
  long total = 0;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string line;
    long pss = 0, anon = 0, file = 0;
    while (std::getline(in, line)) {
      if (line.rfind("Pss:", 0) == 0) pss = std::stol(line.substr(4));
      if (line.rfind("Pss_Anon:", 0) == 0) anon = std::stol(line.substr(9));
      if (line.rfind("Pss_File:", 0) == 0) file = std::stol(line.substr(9));
    }
    std::fprintf(stderr, "  pss %s: %ld kB (anon %ld, file %ld)\n", role_of(p, app).c_str(), pss, anon, file);
    total += pss;
  }
  return total;
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// The processor time of a fixed piece of work, in microseconds: a walk
// through 4 MB in an order the prefetcher cannot guess, then some
// arithmetic. This machine's speed drifts by a fifth between minutes (other
// guests on its host, their caches and memory traffic); every share above
// moves with it, so each state says how fast the machine was meanwhile.
volatile std::uint64_t probe_sink;
double probe_work_us() {
  static const std::vector<std::uint32_t> next = [] {
    std::vector<std::uint32_t> order(1u << 20);
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::uint64_t r = 1;
    for (std::size_t i = order.size() - 1; i > 0; --i) {
      r = r * 6364136223846793005ull + 1442695040888963407ull;
      std::swap(order[i], order[(r >> 33) % (i + 1)]);
    }
    std::vector<std::uint32_t> chain(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) chain[order[i]] = order[(i + 1) % order.size()];
    return chain;
  }();
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  std::uint32_t at = 0;
  for (int i = 0; i < 20000; ++i) at = next[at];
  std::uint64_t x = 88172645463325252ull ^ at;
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  probe_sink = x;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  return (static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e9 + static_cast<double>(t1.tv_nsec - t0.tv_nsec)) / 1e3;
}

// Measures `seconds` of the program's life and prints the state's lines.
void measure(const std::string& state, const std::string& suffix, pid_t app, std::chrono::seconds seconds) {
  const auto pids = descendants(app);
  const Sample a = sample(pids);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<double> probes;
  while (std::chrono::steady_clock::now() - t0 < seconds) {
    probes.push_back(probe_work_us());
    std::this_thread::sleep_for(500ms);
  }
  const Sample b = sample(pids);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto share = [&](long long ticks) { return 100.0 * static_cast<double>(ticks) / tick / wall; };

  std::map<std::string, long long> by_role{{"app", 0}, {"web", 0}, {"network", 0}};
  long long total = 0;
  for (const auto& [pid, t1] : b.process) {
    const auto t0p = a.process.find(pid);
    const long long d = t1 - (t0p == a.process.end() ? 0 : t0p->second);
    by_role[role_of(pid, app)] += d;
    total += d;
  }
  for (const char* role : {"app", "web", "network"}) {
    std::printf("%s_cpu_%s%s: %.1f %%\n", state.c_str(), role, suffix.c_str(), share(by_role[role]));
  }
  std::printf("%s_cpu_total%s: %.1f %%\n", state.c_str(), suffix.c_str(), share(total));
  std::nth_element(probes.begin(), probes.begin() + static_cast<std::ptrdiff_t>(probes.size() / 2), probes.end());
  std::printf("%s_probe_work_us%s: %.0f us\n", state.c_str(), suffix.c_str(), probes[probes.size() / 2]);
  std::fflush(stdout);

  // Where it went: the busiest thread names of each process.
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [key, t1] : b.threads) {
    const auto t0t = a.threads.find(key);
    const double s = share(t1 - (t0t == a.threads.end() ? 0 : t0t->second));
    if (s >= 0.5) rows.push_back({s, role_of(key.first, app) + "/" + key.second});
  }
  std::sort(rows.rbegin(), rows.rend());
  std::fprintf(stderr, "  %s%s, by thread:", state.c_str(), suffix.c_str());
  for (const auto& [s, name] : rows) std::fprintf(stderr, " %s %.1f%%", name.c_str(), s);
  std::fprintf(stderr, "\n");
}

class Program {
 public:
  Program(std::map<std::string, std::string> env, fs::path log,
          std::string exe = std::string(QM_BINARY_DIR) + "/bin/quillmere")
      : log_(std::move(log)) {
    pid_ = app_test::spawn_program(env, log_, /*own_process_group=*/true, std::move(exe));
  }
  ~Program() { stop(); }
  pid_t pid() const { return pid_; }
  std::string output() const { return read_text(log_); }
  bool said(const std::string& text) const { return output().find(text) != std::string::npos; }
  void stop() {
    if (pid_ <= 0) return;
    // The program's web and network processes go with its process group.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// Waits until both windows are on screen with their pages painted and the
// web process is running.
bool wait_shown(testing_x11::Connection& x, const Program& app, bool painted_said = true) {
  return testing_x11::wait_until(
      [&] {
        auto main = x.find_by_role("main");
        auto overlay = x.find_by_role("overlay");
        if (!main || !overlay || !x.is_viewable(*main) || !x.is_viewable(*overlay)) return false;
        if (painted_said && !app.said("首次有效绘制 window=main")) return false;
        for (pid_t p : descendants(app.pid())) {
          if (role_of(p, app.pid()) == "web") return true;
        }
        return false;
      },
      kStartup);
}

// The compositing manager of the test display; stopped on destruction.
class Compositor {
 public:
  explicit Compositor(const std::string& display) {
    const std::string env_display = "DISPLAY=" + display;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("DISPLAY", display.c_str(), 1);
      ::execlp("xcompmgr", "xcompmgr", "-n", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Compositor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Still running a moment after its start: it found the display and took the screen.
  bool ok() {
    std::this_thread::sleep_for(500ms);
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const auto seconds = std::chrono::seconds(std::max(20, argc > 1 ? std::atoi(argv[1]) : 20));
  std::printf("load_average_start: %.2f\n", load_average());
  long bare_pss = 0;

  testing_x11::Xvfb xvfb;
  if (!xvfb.ok()) return fail("Xvfb did not start");
  Compositor compositor(xvfb.display());
  if (!compositor.ok()) return fail("xcompmgr did not start (scripts/setup.sh installs it)");
  testing_x11::SessionBus bus;
  if (!bus.ok()) return fail("dbus-daemon did not start");
  std::string why;
  auto daemon = testing_pulse::PulseDaemon::start(&why);
  if (!daemon) return fail(why);
  testing_x11::Connection x(xvfb.display());
  if (!x.ok()) return fail("no X connection");

  qm_test::TempFolder root("qm-bench-caption-cpu");
  for (const char* d : {"home", "run", "config/quillmere", "data", "state", "cache", "models"}) {
    fs::create_directories(root / d);
  }
  fs::permissions(root / "run", fs::perms::owner_all);
  const fs::path models = root / "models";
  fs::create_directory_symlink(fs::path(QM_SOURCE_DIR) / "tests/session/asr/model",
                               models / models::asr_catalog_entry(settings::AsrModelTier::Builtin).install.dir);
  const auto& mt = models::mt_catalog_entry(settings::MtModelTier::Base);
  translate_test::install_direction(models / mt.install.dir, mt.install.directions[0], "split-f32");
  translate_test::install_direction(models / mt.install.dir, mt.install.directions[1], "tiny-int8");
  // Past the welcome screen, on the system's sound, with the dark theme.
  std::ofstream(root / "config/quillmere/preferences.json")
      << R"({"audioSource": "loopback", "onboardingDone": true, "theme": "dark"})";

  auto env = app_test::private_env(root.path(), xvfb.display());
  {
    // The yardstick alone on the display, so that no library page it maps
    // is shared with our program while it is weighed.
    Program bare(env, root / "bare.log", std::string(QM_BINARY_DIR) + "/bin/bench_caption_cpu_bare");
    if (bare.pid() <= 0 || !wait_shown(x, bare, false)) return fail("the bare WebKit program did not show:\n" + bare.output());
    std::this_thread::sleep_for(kSettle);
    bare_pss = pss_kb(descendants(bare.pid()), bare.pid());
    std::printf("bare_pss_total_kb: %ld kB\n", bare_pss);
  }
  // Renderer and allocator settings given to the benchmark reach the
  // program, to compare them in the same minutes.
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    for (std::string_view prefix : {"WEBKIT_", "LP_", "GALLIUM_", "DRAW_", "GDK_", "LIBGL_", "JSC_", "MALLOC_", "Malloc=", "GLIBC_TUNABLES"}) {
      if (kv.rfind(prefix, 0) == 0 && kv.find('=') != std::string_view::npos) {
        env[std::string(kv.substr(0, kv.find('=')))] = std::string(kv.substr(kv.find('=') + 1));
      }
    }
  }
  env.erase("ASAN_OPTIONS");
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["PULSE_SERVER"] = daemon->server();
  env["QUILLMERE_MODEL_DIR"] = models.string();

  {
    Program app(env, root / "idle.log");
    if (app.pid() <= 0) return fail("the program did not start");
    if (!wait_shown(x, app)) return fail("the windows never showed:\n" + app.output());
    std::this_thread::sleep_for(kSettle);
    measure("idle", "", app.pid(), seconds);
  }

  // The words, back to back with gaps well below the end-of-sentence
  // silence, for both captioning states and their settling.
  const auto words = asr_test::render(
      {{asr_test::kHello, 400}, {0, 200}, {asr_test::kWorld, 400}, {0, 200},
       {asr_test::kNihao, 400}, {0, 200}, {asr_test::kAgain, 400}, {0, 200}});
  std::vector<float> script;
  while (script.size() < static_cast<std::size_t>(16000 * (2 * seconds.count() + 4 * 6 + 10))) {
    script.insert(script.end(), words.begin(), words.end());
  }
  const fs::path wav = root / "script.wav";
  asr_test::write_wav(wav, script);

  env["QUILLMERE_AUTOSTART"] = "1";
  env["QUILLMERE_SOURCE"] = "loopback";
  env["QUILLMERE_SOURCE_LANG"] = "en";
  Program app(env, root / "session.log");
  if (app.pid() <= 0) return fail("the program did not start");
  if (!wait_shown(x, app)) return fail("the windows never showed:\n" + app.output());
  if (!testing_x11::wait_until([&] { return app.said("自动开始转写：成功") || app.said("自动开始转写失败"); },
                               kStartup) ||
      !app.said("自动开始转写：成功")) {
    return fail("the session did not start:\n" + app.output());
  }
  std::this_thread::sleep_for(kSettle);
  measure("silence", "", app.pid(), seconds);

  const pid_t player = daemon->spawn({"paplay", "-d", "ci_sink", wav.string()});
  if (player <= 0) return fail("paplay did not start");
  if (!testing_x11::wait_until([&] { return app.said("[定稿]"); }, 60s)) {
    daemon->reap(player, false);
    ::kill(player, SIGKILL);
    return fail("no caption settled:\n" + app.output());
  }
  std::thread memory([&] {
    std::this_thread::sleep_for(seconds / 2);
    const long pss = pss_kb(descendants(app.pid()), app.pid());
    std::printf("caption_pss_total_kb: %ld kB\n", pss);
    std::printf("caption_pss_over_bare_kb: %ld kB\n", pss - bare_pss);
  });
  measure("caption", "_both_windows", app.pid(), seconds);
  memory.join();

  if (auto main = x.find_by_role("main")) x.send_close(*main);
  if (!testing_x11::wait_until(
          [&] {
            auto main = x.find_by_role("main");
            return main && !x.is_viewable(*main);
          },
          30s)) {
    ::kill(player, SIGKILL);
    return fail("the main window did not hide on close");
  }
  std::this_thread::sleep_for(kSettle);
  measure("caption", "_overlay_only", app.pid(), seconds);
  const bool still_playing = !testing_pulse::PulseDaemon::reap(player, false).has_value();
  ::kill(player, SIGKILL);
  testing_pulse::PulseDaemon::reap(player, true);
  if (!still_playing) std::fprintf(stderr, "bench_caption_cpu: the script ended before the last state did\n");

  const std::string log = app.output();
  std::size_t settled = 0;
  for (auto at = log.find("[定稿]"); at != std::string::npos; at = log.find("[定稿]", at + 1)) ++settled;
  std::fprintf(stderr, "  %zu captions settled\n", settled);
  app.stop();
  std::printf("load_average_end: %.2f\n", load_average());
  return 0;
}
