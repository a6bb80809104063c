// Start-up and memory of the real program under a private Xvfb:
//   cold_start_ms  process start → the main window's first meaningful paint, as
//                  the page reports it (the welcome screen of a first start,
//                  drawn once the preferences were read): the program logs the
//                  monotonic time it got the report on, and the benchmark, which
//                  read the same clock just before the launch, takes the difference
//   bare_webkit_start_ms  the same for the least WebKitGTK program (bare_webkit.cc),
//                  whose page reports its paint the same way; run in turns with
//                  ours; cold_start_vs_bare_webkit is the ratio
//   startup_* / bare_webkit_*  the breakdown: first web process, main window
//                  mapped, map → paint; our own work before the first window
//   native_rss_kb  resident memory of the program's own process, both webviews loaded, idle
//   total_pss_kb   proportional memory of the program and every process it started
//                  (web and network processes included)
//
// Both programs run in what a desktop session gives every program: an X
// display and a session bus (without a bus the tray's library first tries to
// start one, which no desktop makes it do).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "session_bus.h"
#include "x11_session.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

long read_field_kb(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

std::set<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> out{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, pp] : parent) {
      if (out.count(pp) && !out.count(pid)) {
        out.insert(pid);
        grew = true;
      }
    }
  }
  return out;
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Milliseconds from the spawn to each step that shows from outside.
struct Run {
  double start_ms = 0;   // the page's first meaningful paint reported
  double mapped_ms = 0;  // the main window viewable
  double web_ms = 0;     // the first web process running
  long rss_kb = 0;
  long pss_kb = 0;
  int processes = 0;
};

// Reads a program's standard output until it ends or is stopped, and keeps
// the monotonic time of its first-paint line.
class PaintWatch {
 public:
  explicit PaintWatch(int fd) : fd_(fd), reader_([this] { read(); }) {}
  ~PaintWatch() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  std::optional<double> painted_monotonic_ms() {
    std::lock_guard lock(mutex_);
    return painted_;
  }

 private:
  void read() {
    std::string pending;
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (line.find("首次有效绘制 window=main") == std::string::npos) continue;
        auto at = line.find("monotonic_ms=");
        if (at == std::string::npos) continue;
        std::lock_guard lock(mutex_);
        if (!painted_) painted_ = std::atof(line.c_str() + at + 13);
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<double> painted_;
  std::thread reader_;
};

double monotonic_ms(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

std::optional<Run> run_once(const testing_x11::Xvfb& xvfb, const testing_x11::SessionBus& bus, const fs::path& exe,
                            bool measure_memory) {
  auto root = fs::temp_directory_path() / ("qm-bench-" + std::to_string(::getpid()));
  std::error_code stale;
  fs::remove_all(root, stale);
  for (const char* d : {"home", "run", "config", "data", "state", "cache"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);
  std::vector<std::string> env{"DISPLAY=" + xvfb.display(),
                               "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                               "HOME=" + (root / "home").string(),
                               "XDG_RUNTIME_DIR=" + (root / "run").string(),
                               "XDG_CONFIG_HOME=" + (root / "config").string(),
                               "XDG_DATA_HOME=" + (root / "data").string(),
                               "XDG_STATE_HOME=" + (root / "state").string(),
                               "XDG_CACHE_HOME=" + (root / "cache").string(),
                               "NO_AT_BRIDGE=1",
                               "NO_COLOR=1",
                               "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe_text = exe.string();
  char* argv[] = {exe_text.data(), nullptr};
  // The program's output goes through a pipe that is read to the end, so its
  // log lines never wait on a full pipe.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  testing_x11::Connection x(xvfb.display());
  auto t0 = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); };
  pid_t pid;
  int spawned = posix_spawn(&pid, exe_text.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  PaintWatch watch(out[0]);

  Run r;
  std::optional<::Window> main;
  std::optional<double> painted;
  const auto deadline = t0 + 60s;
  while (!painted && std::chrono::steady_clock::now() < deadline) {
    if (r.web_ms == 0) {
      for (pid_t p : descendants(pid)) {
        // The name is cut to 15 characters.
        if (comm_of(p).rfind("WebKitWebProces", 0) == 0) r.web_ms = since();
      }
    }
    if (!main) main = x.find_by_role("main");
    if (main && r.mapped_ms == 0 && x.is_viewable(*main)) r.mapped_ms = since();
    painted = watch.painted_monotonic_ms();
    if (!painted) std::this_thread::sleep_for(5ms);
  }
  const bool shown = painted.has_value();
  if (shown) r.start_ms = *painted - monotonic_ms(t0);
  if (shown && measure_memory) {
    // Let both pages finish loading and the processes settle.
    std::this_thread::sleep_for(4s);
    r.rss_kb = read_field_kb("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
    for (pid_t p : descendants(pid)) {
      r.pss_kb += read_field_kb("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss:");
      ++r.processes;
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The web processes may still be writing their caches for a moment after
  // the program is gone; a folder left behind in /tmp is no failed run.
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!shown) return std::nullopt;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_ms(const std::function<void()>& body) {
  auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path ours = fs::path(QM_BINARY_DIR) / "bin" / "quillmere";
  const fs::path bare = fs::path(QM_BINARY_DIR) / "bin" / "bench_startup_bare_webkit";
  testing_x11::Xvfb xvfb;
  if (!xvfb.ok()) {
    std::fprintf(stderr, "bench_startup: Xvfb did not start\n");
    return 1;
  }
  testing_x11::SessionBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "bench_startup: dbus-daemon did not start\n");
    return 1;
  }
  // The two programs take turns, so that both see the same load.
  std::vector<Run> mine, yardstick;
  for (int i = 0; i < runs; ++i) {
    auto r = run_once(xvfb, bus, ours, i == runs - 1);
    if (!r) {
      std::fprintf(stderr, "bench_startup: the main window never reported its first paint\n");
      return 1;
    }
    mine.push_back(*r);
    auto b = run_once(xvfb, bus, bare, false);
    if (!b) {
      std::fprintf(stderr, "bench_startup: the bare WebKit program never reported its first paint\n");
      return 1;
    }
    yardstick.push_back(*b);
  }
  auto field = [](const std::vector<Run>& v, double Run::*f) {
    std::vector<double> out;
    for (const auto& r : v) out.push_back(r.*f);
    return median(out);
  };
  const double start = field(mine, &Run::start_ms), bare_start = field(yardstick, &Run::start_ms);
  const Run& last = mine.back();
  std::printf("cold_start_ms: %.0f ms\n", start);
  std::printf("bare_webkit_start_ms: %.0f ms\n", bare_start);
  std::printf("cold_start_vs_bare_webkit: %.2f\n", bare_start > 0 ? start / bare_start : 0.0);
  std::printf("native_rss_kb: %ld kB\n", last.rss_kb);
  std::printf("total_pss_kb: %ld kB\n", last.pss_kb);

  // Where the time goes: the steps seen from outside, for both programs,
  // and our own work before the first window, timed here in-process.
  std::printf("startup_web_process_ms: %.0f ms\n", field(mine, &Run::web_ms));
  std::printf("bare_webkit_web_process_ms: %.0f ms\n", field(yardstick, &Run::web_ms));
  std::printf("startup_window_mapped_ms: %.0f ms\n", field(mine, &Run::mapped_ms));
  std::printf("bare_webkit_window_mapped_ms: %.0f ms\n", field(yardstick, &Run::mapped_ms));
  std::vector<double> page_mine, page_bare;
  for (const auto& r : mine) page_mine.push_back(r.start_ms - r.mapped_ms);
  for (const auto& r : yardstick) page_bare.push_back(r.start_ms - r.mapped_ms);
  std::printf("startup_map_to_paint_ms: %.0f ms\n", median(page_mine));
  std::printf("bare_webkit_map_to_paint_ms: %.0f ms\n", median(page_bare));
  auto assets = app_context::AssetTable::embedded();
  std::printf("startup_context_build_ms: %.2f ms\n", time_ms([&] {
                (void)app_context::build_app_context(assets);
              }));
  // What the scheme handler decompresses for the two pages, on the UI thread.
  std::printf("startup_asset_decompress_ms: %.2f ms\n", time_ms([&] {
                for (const auto& key : assets->keys()) (void)assets->get(key);
              }));
  std::fflush(stdout);
  std::fprintf(stderr, "(medians of %d runs each; memory over %d processes)\n", runs, last.processes);
  return 0;
}
