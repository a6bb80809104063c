#pragma once
// The real program under a private Xvfb with every folder of the user inside
// a temporary folder of the test: launching, waiting for its exit, reading its
// output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "private_env.h"
#include "x11_session.h"

namespace app_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: an ASan build on a loaded two-core machine starts slowly.
constexpr auto kStartup = 90s;
constexpr auto kStep = 60s;

class RealApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    root_ = fs::temp_directory_path() / ("qm-real-app-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"home", "run", "config", "data", "state", "cache"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    env_ = private_env(root_, xvfb_.display());
    x_ = std::make_unique<testing_x11::Connection>(xvfb_.display());
    ASSERT_TRUE(x_->ok());
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (HasFailure()) {
      x_->write_ppm((root_ / "failure.ppm").string());
      std::cerr << "app output:\n" << output() << "\nscreen: " << (root_ / "failure.ppm") << "\n";
    } else {
      // The program's web and network processes end a moment after it does
      // and may still write their caches here meanwhile.
      std::error_code ec;
      testing_x11::wait_until([&] { return fs::remove_all(root_, ec), !ec; }, kStep);
    }
  }

  pid_t launch(const std::string& log_name) {
    return spawn_program(env_, root_ / log_name, /*own_process_group=*/false);
  }

  // Launches the program into pid_ and waits until its overlay window exists
  // (and is on screen when `shown`) and the visibility hotkey is registered:
  // the overlay's window, or none when that did not come.
  std::optional<::Window> launch_until_hotkeys(const std::string& log_name, bool shown) {
    pid_ = launch(log_name);
    if (pid_ <= 0) return std::nullopt;
    std::optional<::Window> overlay;
    bool ready = testing_x11::wait_until(
        [&] {
          overlay = x_->find_by_role("overlay");
          return overlay && (!shown || x_->is_viewable(*overlay)) &&
                 output(log_name.c_str()).find("热键已注册 id=overlay.toggleVisible") != std::string::npos;
        },
        kStartup);
    return ready ? overlay : std::nullopt;
  }

  // Exit status of `pid` once it ended within `timeout`.
  static std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    bool ended = testing_x11::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The page script test builds add to every window (and its console lines
  // on the program's output).
  void use_page_script(const std::string& source) {
    const auto path = root_ / "page-script.js";
    std::ofstream(path) << source;
    env_["QUILLMERE_TEST_PAGE_SCRIPT"] = path.string();
    env_["QUILLMERE_WEBVIEW_CONSOLE"] = "1";
  }

  std::string output(const char* name = "app.log") {
    std::ifstream in(root_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing_x11::Xvfb xvfb_;
  std::unique_ptr<testing_x11::Connection> x_;
  fs::path root_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

}  // namespace app_test
