/*
 * Runs dbus-daemon as a child process for the lifetime of one object. The constructor reads the
 * address the daemon prints through a pipe, and the destructor ends and reaps the child.
 */
#include "session_bus.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_x11 {

SessionBus::SessionBus(std::chrono::milliseconds wait) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
  if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string address;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  bool complete = false;
  // The wait applies to each byte, not to the line as a whole. Text without its newline is
  // dropped, so ok() stays false.
  while (::poll(&p, 1, static_cast<int>(wait.count())) == 1 && ::read(fds[0], &c, 1) == 1) {
    if (c == '\n') {
      complete = true;
      break;
    }
    address += c;
  }
  ::close(fds[0]);
  if (complete) address_ = std::move(address);
}

SessionBus::~SessionBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace testing_x11
