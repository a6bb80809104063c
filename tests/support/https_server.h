#pragma once
// An HTTPS server on 127.0.0.1 with a throw-away certificate that clients
// trust only through their test CA setting (ca_file()). It answers each
// request with what the handler returns and remembers what it saw; used by
// the model download, updater, analytics and real-program tests.
//
//   qm_test::HttpsServer server([](const std::string& path) { return qm_test::Reply{.body = "ok"}; });
//   fetch(server.url("/x"), server.ca_file());
//   EXPECT_EQ(server.requests().at(0).path, "/x");

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "temp_folder.h"

namespace qm_test {

namespace fs = std::filesystem;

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

}  // namespace qm_test
