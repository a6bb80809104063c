#pragma once
// Process entry, shell assembly and the residency policy: the application
// stays resident, closing a window hides it, only the tray's quit (or an
// update restart) ends the process, and a second launch brings the running
// instance's main window forward.
//
//   int main(int argc, char** argv) {
//     return app::process_main([&] { return shell::make_gtk_shell(argc, argv); });
//   }
//
// Threads: everything here runs on the shell's main thread, except
// `build_context_on_big_stack`, which runs on its own short-lived thread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app/app_context.h"
#include "platform/shell/shell.h"

namespace app {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kOverlayLabel = "overlay";
// Every failure before the event loop runs ends the process with this code.
inline constexpr int kStartupFailureExitCode = 101;
// The application context is built on a short-lived thread of its own with this
// fixed stack ("app-context", joined before the shell starts, its stack freed
// with it): the main thread's stack is whatever `ulimit -s` the process was
// started with, which may be far smaller, and the context build (the embedded
// asset table, the window and permission records, nested JSON) should not
// depend on it. 8 MiB is the usual main-thread size, so it is never less than
// what the build had when run in place.
inline constexpr std::size_t kContextStackBytes = 8388608;

// Managed state: true once the user asked to quit; nothing clears it.
struct LifecycleState {
  std::atomic<bool> quitting{false};
};

// Managed state: the log folder, registered once logging has started.
struct LogDir {
  std::filesystem::path path;
};

// --- residency, exit and second launch -----------------------------------------

void hide_to_tray_on_close(shell::Shell& shell, shell::Window& window, shell::WindowEvent& event);
// True when the exit must be refused.
bool intercept_exit_request(shell::Shell& shell, const shell::RunEvent& event);
// The only exit on the user's request (the tray's quit item).
void quit_app(shell::Shell& shell);
void reveal_main_window(shell::Shell& shell);
void on_run_event(shell::Shell& shell, shell::RunEvent& event);
void on_second_instance(shell::Shell& shell, std::vector<std::string> args, std::string cwd);

// --- entry and assembly ----------------------------------------------------------

// The body of `dispatch` {name, args}; the command router plugs in here.
// Until one does, every command answers "未知命令：{name}".
using DispatchHandler = std::function<void(shell::Shell&, const shell::IpcRequest&, shell::Reply)>;
void set_dispatch_handler(DispatchHandler handler);

// Runs `body` on a new thread with a stack of `stack_bytes` and joins it.
tl::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                         const std::function<void()>& body);
// Builds the application context on a thread with a kContextStackBytes stack.
tl::expected<app_context::AppContext, std::string> build_context_on_big_stack();

void setup_app(shell::Shell& shell);

struct Assembled {
  shell::ShellConfig config;
  shell::RunEventHandler on_run_event;
};
// Registers the handlers and managed states on `shell` and builds the
// context; on failure the line is written to standard error and the answer
// is the exit code (101).
tl::expected<Assembled, int> assemble(shell::Shell& shell);

// Stops the application's threads that call into the shell; before the shell
// is destroyed (run does it when the loop has ended).
void shutdown(shell::Shell& shell);

// Assembles and runs the shell; answers the process's exit code.
int run(shell::Shell& shell);

// Pins the math library's thread counts, then runs. Answers the exit code.
int process_main(const std::function<std::unique_ptr<shell::Shell>()>& make_shell);

}  // namespace app
