/*
 * Runs Openbox as a child on a given display, with an environment built from scratch so that the
 * user's own settings stay out of the test. The constructor returns once the window manager has
 * claimed the screen or the wait has run out, and the destructor ends the child.
 */
#include "window_manager.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "x11_session.h"

namespace testing_x11 {

WindowManager::WindowManager(const std::string& display, const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::create_directories(home / "config", ec);
  std::filesystem::create_directories(home / "cache", ec);
  std::vector<std::string> env{"DISPLAY=" + display, "HOME=" + home.string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(),
                               "XDG_CACHE_HOME=" + (home / "cache").string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  // envp and argv point into the strings of env and args, so neither vector may change before the
  // spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{"openbox", "--sm-disable"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "openbox", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Stored before the display is opened, so the destructor stops the child even when the checks
  // below fail and ok() stays false.
  pid_ = pid;
  // A window manager owns the screen's WM_S0 selection once it manages it.
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  const Atom selection = XInternAtom(dpy, "WM_S0", False);
  ok_ = wait_until([&] { return XGetSelectionOwner(dpy, selection) != None; }, std::chrono::seconds(60));
  XCloseDisplay(dpy);
}

WindowManager::~WindowManager() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace testing_x11
