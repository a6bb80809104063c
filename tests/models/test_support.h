#pragma once
// Test fixtures of the model tests (temporary folders: qm_test::TempFolder): tar archives
// built in memory, file helpers and a stepping clock; the HTTPS server on
// 127.0.0.1 is tests/support's.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "models/models.h"
#include "https_server.h"
#include "temp_folder.h"

namespace models::testing {

namespace fs = std::filesystem;

// A clock that moves `step` at every reading (so every body read of a
// download sends a progress event); sleeps return at once.
class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  base::MonoTime now() override {
    std::lock_guard lock(m_);
    return t_ += step_;
  }
  base::WallTime wall_now() override { return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(now().time_since_epoch())); }
  void sleep_for(std::chrono::nanoseconds) override {}

 private:
  std::mutex m_;
  const std::chrono::nanoseconds step_;
  base::MonoTime t_{};
};

void write_file(const fs::path& path, std::string_view data);
std::string read_file(const fs::path& path);
std::string sha256_hex(std::string_view data);

struct TarEntry {
  enum class Type { File, Dir, Symlink, Hardlink, Char, Block, Fifo };
  std::string path;
  Type type = Type::File;
  std::string data{};
  std::string link{};  // symlink or hard-link target
  unsigned mode = 0644;
};

// A tar archive (pax format) compressed as the catalog names it.
std::string make_tar(const std::vector<TarEntry>& entries, ArchiveFormat format);

// The HTTPS server (tests/support/https_server.h), by the names these tests use.
using qm_test::Gate;
using qm_test::HttpsServer;
using qm_test::Reply;
using qm_test::SeenRequest;

}  // namespace models::testing
