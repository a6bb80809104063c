#pragma once
// An update source on 127.0.0.1 (latest.json and the package over HTTPS),
// packages of a fake install tree, and a snapshot of a folder to show that
// nothing on disk changed.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "signing.h"
#include "test_support.h"

namespace update::testing {

namespace fs = std::filesystem;
using models::ArchiveFormat;
using models::testing::HttpsServer;
using models::testing::make_tar;
using models::testing::read_file;
using models::testing::Reply;
using models::testing::TarEntry;
using models::testing::write_file;
using Type = TarEntry::Type;

inline std::string program_script(std::string_view version) { return "#!/bin/sh\necho " + std::string(version) + "\n"; }

inline std::string package_of(std::string_view version) {
  return make_tar({{.path = "bin", .type = Type::Dir, .mode = 0755},
                   {.path = "bin/quillmere", .data = program_script(version), .mode = 0755},
                   {.path = "lib/libonnxruntime.so.1", .data = std::string(300000, 'o')},
                   {.path = "lib/libonnxruntime.so", .type = Type::Symlink, .link = "libonnxruntime.so.1"},
                   {.path = "share/quillmere/version.txt", .data = std::string(version)}},
                  ArchiveFormat::TarGz);
}

// Everything under a folder: paths with their file contents or link targets.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read_file(it->path());
    else out[rel] = "/";
  }
  return out;
}

// Serves /latest.json and /pkg.tar.gz, each test sets what they hold;
// /to-http, a redirect to a plain-http address; and under /slow/ the same
// answers sent one byte per second.
class UpdateServer {
 public:
  UpdateServer()
      : server_([this](const std::string& path) {
          if (path.starts_with("/slow/")) return trickled(answer(path.substr(5)));
          return answer(path);
        }) {}

  void offer(std::string version, const std::string& package, const std::string& signature,
             std::string url = "") {
    std::lock_guard lock(m_);
    package_ = package;
    manifest_ = {{"version", version},
                 {"notes", "修复若干问题"},
                 {"pub_date", "2026-12-01T00:00:00Z"},
                 {"platforms",
                  {{"windows-x86_64", {{"url", "https://example.invalid/x.msi"}, {"signature", "x"}}},
                   {"linux-x86_64", {{"url", url.empty() ? server_.url("/pkg.tar.gz") : url}}}}}};
    if (!signature.empty()) manifest_["platforms"]["linux-x86_64"]["signature"] = base64(signature);
  }
  void set_notes(std::string notes) {
    std::lock_guard lock(m_);
    manifest_["notes"] = std::move(notes);
  }
  void announce_length(bool on) {
    std::lock_guard lock(m_);
    announce_length_ = on;
  }
  std::string url(std::string_view path) const { return server_.url(path); }
  const fs::path& ca_file() const { return server_.ca_file(); }
  std::string manifest_text() {
    std::lock_guard lock(m_);
    return manifest_.dump();
  }
  int package_requests() const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.path == "/pkg.tar.gz";
    return n;
  }

 private:
  Reply answer(const std::string& path) {
    std::lock_guard lock(m_);
    if (path == "/latest.json") return Reply{.body = manifest_.dump()};
    if (path == "/pkg.tar.gz") return Reply{.body = package_, .content_length = announce_length_};
    if (path == "/to-http") return Reply{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/pkg.tar.gz"}}};
    return Reply{.status = 404};
  }

  // The body one byte per second; the writer gives up once the client has gone.
  static Reply trickled(Reply r) {
    if (r.content_length) r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
    r.stream = [body = std::move(r.body)](const std::function<bool(std::string_view)>& write) {
      for (std::size_t i = 0; i < body.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!write(std::string_view(body).substr(i, 1))) return false;
      }
      return true;
    };
    r.body.clear();
    return r;
  }

  std::mutex m_;
  nlohmann::json manifest_ = nlohmann::json::object();
  std::string package_;
  bool announce_length_ = true;
  HttpsServer server_;
};


// <root>/quillmere-0.2.10/bin/quillmere (prints its version) and
// <root>/current -> quillmere-0.2.10, as the running program sees them.
inline void make_running_install(const fs::path& root) {
  write_file(root / "quillmere-0.2.10/bin/quillmere", program_script("0.2.10"));
  fs::permissions(root / "quillmere-0.2.10/bin/quillmere", static_cast<fs::perms>(0755));
  fs::create_directory_symlink("quillmere-0.2.10", root / "current");
}

}  // namespace update::testing
