#pragma once
// A private PulseAudio daemon for tests and benchmarks: its own HOME and
// XDG_RUNTIME_DIR (0700) under a temporary folder, anonymous auth on its own
// socket, no sound card, two null sinks and a remap source as a virtual
// microphone:
//   ci_sink      "CI-Null-Sink"   48000 Hz 2ch, the default sink
//   ci_mic_sink  "CI-Mic-Feed"    48000 Hz 1ch, what is played here is heard by
//   ci_mic       "CI-Virtual-Mic" the default source
// Children started through it (paplay, pactl, espeak-ng) find the server
// through PULSE_SERVER; the test process is never re-pointed itself.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace testing_pulse {

class PulseDaemon {
 public:
  // Starts the daemon and waits (bounded) until it answers; nullptr with
  // `why` filled when it cannot run here.
  static std::unique_ptr<PulseDaemon> start(std::string* why = nullptr);
  ~PulseDaemon();

  std::string server() const { return "unix:" + (runtime_ / "pulse" / "native").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Runs a command with the daemon's environment; its exit code (-1: not run).
  int run(const std::vector<std::string>& argv, std::string* out = nullptr) const;
  // Starts a command with the daemon's environment; its pid (-1: not run).
  pid_t spawn(const std::vector<std::string>& argv) const;
  // Waits for a spawned child; its exit code, or nullopt while it still runs
  // and `block` is false.
  static std::optional<int> reap(pid_t pid, bool block);
  // Starts a command outside this process's tree (the shell that starts it
  // ends at once): what a capture that leaves our own tree out still hears.
  // Its pid (-1: not run).
  pid_t spawn_outside(const std::vector<std::string>& argv) const;
  // Waits (bounded) until a process that is not our child has ended.
  static bool wait_ended(pid_t pid, std::chrono::milliseconds limit);

  // pactl load-module …; the module index, or -1.
  int load_module(const std::string& name, const std::string& args) const;
  bool unload_module(int index) const;

  // Kills the daemon (SIGKILL) and waits until its socket no longer answers.
  bool kill_daemon();
  // Starts a daemon again on the same socket, and waits until it answers.
  bool restart(std::string* why = nullptr);

  // Writes a WAV of speech (espeak-ng) / a sine of `amplitude` and `hz` (sox).
  std::optional<std::filesystem::path> speech_wav(const std::string& text) const;
  std::optional<std::filesystem::path> tone_wav(double seconds, double amplitude, int hz = 440) const;

 private:
  PulseDaemon() = default;
  bool launch(std::string* why);
  bool answers() const;
  std::vector<std::string> env() const;

  std::unique_ptr<qm_test::TempFolder> folder_;  // removed after the daemon ended
  std::filesystem::path dir_;
  std::filesystem::path runtime_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
};

}  // namespace testing_pulse
