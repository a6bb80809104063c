#pragma once
// Test fixtures of the model tests (temporary folders: qm_test::TempFolder): tar archives
// built in memory, and an HTTPS server on 127.0.0.1 with a throw-away
// certificate that clients trust only through the download's test CA setting.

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

// One request the server saw.
struct SeenRequest {
  std::string path;
  std::string user_agent;
  std::string method;
  std::string head;  // request line and headers as sent
  std::string body;  // read by its Content-Length
};

// What the handler answers; `stream` (when set) writes the body itself.
struct Reply {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  bool content_length = true;
  std::function<bool(const std::function<bool(std::string_view)>& write)> stream{};
};

class HttpsServer {
 public:
  using Handler = std::function<Reply(const std::string& path)>;
  explicit HttpsServer(Handler handler);
  ~HttpsServer();
  std::string url(std::string_view path) const;
  const fs::path& ca_file() const { return ca_file_; }
  std::vector<SeenRequest> requests() const;

 private:
  void run();
  void serve_one(int fd);

  Handler handler_;
  qm_test::TempFolder dir_;
  fs::path ca_file_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

// A gate a streaming reply waits on; released by the test (or at destruction).
class Gate {
 public:
  void open();
  bool wait();  // true when opened
 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace models::testing
