#pragma once
// Test support: a real window manager (Openbox) on a private display, for the
// behaviour users meet only with one: placement of windows that are mapped
// again, frames, configure requests.

#include <filesystem>
#include <string>

namespace testing_x11 {

class WindowManager {
 public:
  // Starts Openbox on `display` with its own folders under `home`; ok() once
  // it manages the screen.
  WindowManager(const std::string& display, const std::filesystem::path& home);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool ok() const { return ok_; }

 private:
  int pid_ = -1;
  bool ok_ = false;
};

}  // namespace testing_x11
