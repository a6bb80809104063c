/*
 * Runs a private PulseAudio daemon in a temporary folder and controls it through command-line
 * tools. start() makes the folders, and launch() starts the daemon, waits until it answers and
 * reads its process id. Commands go through run(), which waits for them, or spawn(), which does
 * not; both use env(), which points them at this daemon instead of the user's. kill_daemon()
 * followed by restart() brings up a new daemon in the same folders.
 */
#include "pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace testing_pulse {

namespace {

// The pointers borrow from v, which must outlive the result and stay unchanged. Callers therefore
// keep the env() result in a variable of its own.
std::vector<char*> c_argv(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Polls a condition with short pauses for at most `limit`. Waiting for an
// outside process (the daemon) has no event to block on. Limits are bounds
// for a loaded two-core machine, not pauses: a ready daemon ends them at once.
template <class F>
bool poll_until(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

std::unique_ptr<PulseDaemon> PulseDaemon::start(std::string* why) {
  std::unique_ptr<PulseDaemon> d(new PulseDaemon());
  try {
    d->folder_ = std::make_unique<qm_test::TempFolder>("qm-pulse");
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return nullptr;
  }
  d->dir_ = d->folder_->path();
  d->runtime_ = d->dir_ / "run";
  d->home_ = d->dir_ / "home";
  std::filesystem::create_directories(d->runtime_);
  std::filesystem::create_directories(d->home_);
  // XDG asks for mode 0700 on the runtime folder, and create_directories alone would follow the
  // umask.
  chmod(d->runtime_.c_str(), 0700);
  chmod(d->home_.c_str(), 0700);
  if (!d->launch(why)) return nullptr;
  return d;
}

std::vector<std::string> PulseDaemon::env() const {
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string kv = *p;
    // Inherited entries are dropped, not just followed by new ones: with a name listed twice, it
    // would depend on the program which value counts.
    if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_RUNTIME_DIR=", 0) == 0 || kv.rfind("PULSE_", 0) == 0 ||
        kv.rfind("DISPLAY=", 0) == 0)
      continue;
    e.push_back(kv);
  }
  e.push_back("HOME=" + home_.string());
  e.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
  e.push_back("PULSE_SERVER=" + server());
  return e;
}

// Does not wait for the program. It is a child of this process, so the caller has to collect it
// with reap(). Returns -1 if it could not be started.
pid_t PulseDaemon::spawn(const std::vector<std::string>& argv) const {
  auto envs = env();
  auto a = c_argv(argv);
  auto e = c_argv(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The shell starts the command in the background, prints its process id and exits, so the command
// is no child of this process. reap() cannot collect it; use wait_ended().
pid_t PulseDaemon::spawn_outside(const std::vector<std::string>& argv) const {
  // The last "sh" fills $0, so the command begins at $1, and "$@" passes each argument on unsplit.
  // The output redirection also keeps the command off run()'s pipe, which would otherwise stay
  // open until it ended.
  std::vector<std::string> sh = {"sh", "-c", "\"$@\" >/dev/null 2>&1 </dev/null & echo $!", "sh"};
  sh.insert(sh.end(), argv.begin(), argv.end());
  std::string out;
  if (run(sh, &out) != 0) return -1;
  const long pid = std::strtol(out.c_str(), nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

bool PulseDaemon::wait_ended(pid_t pid, std::chrono::milliseconds limit) {
  // Gone, or a zombie its new parent has not reaped yet.
  return poll_until(
      [pid] {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // No readable entry means that the process is gone.
        if (!std::getline(f, line)) return true;
        // The name in parentheses may contain blanks or brackets itself, so the search is for the
        // last one. In "42 (a b) Z 1" it is at 7 and the state at 9.
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() &&
               (line[close + 2] == 'Z' || line[close + 2] == 'X');
      },
      limit);
}

// Returns the exit code, 128 plus the signal number for a killed command, or -1 if it could not be
// run. Output is collected to its end before the wait, since a child blocked on a full pipe would
// never exit.
int PulseDaemon::run(const std::vector<std::string>& argv, std::string* out) const {
  auto envs = env();
  auto a = c_argv(argv);
  auto e = c_argv(envs);
  int fds[2];
  // Close-on-exec: only the child's stdout holds the pipe, so a command that
  // leaves a process behind does not keep the read below waiting.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to be closed before reading, or the read would never see the end of
  // the output.
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  if (rc != 0) return -1;
  if (out) *out = text;
  auto code = reap(pid, true);
  return code.value_or(-1);
}

// Empty means still running, which only a non-blocking call can report. A process ended by SIGKILL
// gives 128 + 9 = 137, and a pid that is not a child gives -1.
std::optional<int> PulseDaemon::reap(pid_t pid, bool block) {
  int status = 0;
  pid_t r = waitpid(pid, &status, block ? 0 : WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool PulseDaemon::answers() const { return run({"pactl", "info"}) == 0; }

bool PulseDaemon::launch(std::string* why) {
  // With -n the default start-up script is skipped, so only the modules listed here are loaded.
  // Their order matters: ci_mic takes its sound from the monitor of ci_mic_sink, which must exist
  // first. Whatever is played into ci_mic_sink can then be recorded from ci_mic.
  const std::vector<std::string> argv = {
      "pulseaudio", "--daemonize=yes", "-n", "--exit-idle-time=-1", "--disallow-exit=yes",
      "--realtime=no", "--high-priority=no", "--use-pid-file=yes",
      "--log-target=file:" + (dir_ / "pa.log").string(), "--log-level=notice",
      "-L", "module-native-protocol-unix auth-anonymous=1",
      "-L", "module-null-sink sink_name=ci_sink rate=48000 channels=2 sink_properties=device.description=CI-Null-Sink",
      "-L", "module-null-sink sink_name=ci_mic_sink rate=48000 channels=1 sink_properties=device.description=CI-Mic-Feed",
      "-L", "module-remap-source source_name=ci_mic master=ci_mic_sink.monitor source_properties=device.description=CI-Virtual-Mic",
  };
  if (run(argv) != 0) {
    if (why) *why = "pulseaudio did not start (is it installed?)";
    return false;
  }
  // A started process may not accept clients yet, so the test is a successful pactl call.
  if (!poll_until([this] { return answers(); }, std::chrono::seconds(60))) {
    if (why) *why = "pulseaudio did not answer";
    return false;
  }
  // The daemon has detached itself and is no child of this process, so its id comes from the pid
  // file.
  std::ifstream pidf(runtime_ / "pulse" / "pid");
  pidf >> pid_;
  run({"pactl", "set-default-sink", "ci_sink"});
  run({"pactl", "set-default-source", "ci_mic"});
  return true;
}

// Returns the module index that pactl prints, for use with unload_module(), or -1 on failure.
int PulseDaemon::load_module(const std::string& name, const std::string& args) const {
  std::string out;
  std::vector<std::string> argv = {"pactl", "load-module", name};
  std::string rest = args;
  // Module arguments are blank-separated key=value pairs.
  std::size_t pos = 0;
  while (pos < rest.size()) {
    auto sp = rest.find(' ', pos);
    if (sp == std::string::npos) sp = rest.size();
    // Skips the empty pieces between repeated blanks: "a=1  b=2" gives two arguments.
    if (sp > pos) argv.push_back(rest.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (run(argv, &out) != 0) return -1;
  return std::atoi(out.c_str());
}

bool PulseDaemon::unload_module(int index) const {
  return run({"pactl", "unload-module", std::to_string(index)}) == 0;
}

bool PulseDaemon::kill_daemon() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGKILL);
  // Forgotten at once, so that the destructor cannot signal a process that has since been given
  // the same id.
  pid_ = -1;
  return poll_until([this] { return !answers(); }, std::chrono::seconds(30));
}

bool PulseDaemon::restart(std::string* why) {
  std::error_code ec;
  // SIGKILL leaves the daemon no chance to remove its pid file, so the old one is cleared before
  // the launch. A missing file is not an error here.
  std::filesystem::remove(runtime_ / "pulse" / "pid", ec);
  return launch(why);
}

std::optional<std::filesystem::path> PulseDaemon::speech_wav(const std::string& text) const {
  // Each call writes to the same file, so copy it if an earlier recording is still needed.
  auto p = dir_ / "speech.wav";
  if (run({"espeak-ng", "-w", p.string(), text}) != 0) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> PulseDaemon::tone_wav(double seconds, double amplitude, int hz) const {
  // Only the frequency is in the name: a second 440 Hz tone replaces tone-440.wav even if its
  // length or volume differs.
  auto p = dir_ / ("tone-" + std::to_string(hz) + ".wav");
  if (run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", p.string(), "synth", std::to_string(seconds), "sine",
           std::to_string(hz), "vol", std::to_string(amplitude)}) != 0)
    return std::nullopt;
  return p;
}

PulseDaemon::~PulseDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Gives the daemon up to five seconds to stop before the members, folder_ among them, are
    // destroyed.
    poll_until([this] { return !answers(); }, std::chrono::seconds(5));
  }
}

}  // namespace testing_pulse
