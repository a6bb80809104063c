#pragma once
// The updater service: reads the update manifest ("latest.json", entry
// "linux-x86_64"), downloads the offered package with progress, verifies the
// whole file against the built-in minisign public key before anything is
// unpacked, and installs it into a sibling versioned folder with the
// `current` link swapped atomically.
//
//   auto made = update::make_updater(settings);        // refuses an unset or malformed key
//   if (!made) answer("更新组件未就绪：" + made.error());
//   update::Updater& u = **made;
//   auto offer = u.check();                            // error text, nothing newer, or an offer
//   if (offer && *offer)
//     u.download_and_install(**offer, [](std::uint64_t chunk, std::optional<std::uint64_t> total) {});
//
// The command flow around this service lives in the commands library
// (src/desktop): the one-install-at-a-time flag, "update://progress" at most
// every 100 ms plus the completing chunk, and the texts "更新组件未就绪：{}",
// "检查更新失败：{}", "已是最新版本，无需更新", "安装更新失败：{}" that wrap the
// error texts answered here. `update_restart` asks the shell to re-execute
// restart_program(), the program `current` now points at.
//
// Threads: every member may be called from any thread except the GTK main
// thread (they block on the network); `check` calls may run side by side with
// each other and with one install. The chunk callback runs on the calling
// thread, in chunk order.
// Errors: plain texts (English detail is fine), never empty; a failure never
// leaves a half-installed version behind, and an install that cannot write its
// folder is a failure, never a success.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace update {

// One update that the manifest offers (strictly newer than the running version).
struct UpdateOffer {
  std::string version;               // "0.2.11"
  std::optional<std::string> notes;  // release notes; none when the manifest gives none
  // The updater's own details of the package; the commands never read them.
  std::string package_url;
  std::string signature;
};

// Called once per received chunk: its length and the announced total length
// (none when the server announced none).
using ChunkCallback = std::function<void(std::uint64_t chunk_bytes, std::optional<std::uint64_t> total_bytes)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // Reads the manifest: an offer, nullopt when nothing newer is offered, or an error text.
  virtual tl::expected<std::optional<UpdateOffer>, std::string> check() = 0;
  // Downloads, verifies and installs `offer`; answers once the new version is
  // in place (it runs after the next restart) or with an error text.
  virtual tl::expected<void, std::string> download_and_install(const UpdateOffer& offer,
                                                               const ChunkCallback& on_chunk) = 0;
  // What a restart must execute to run the installed version:
  // <install root>/current/bin/quillmere. The running process's own file is
  // the old version's, so re-executing that would start the old one again.
  // When the program does not run from such a layout: its own executable.
  virtual std::filesystem::path restart_program() const = 0;
};

// Build-time settings and the running program's place on disk.
struct UpdaterSettings {
  std::string endpoint;        // https address of latest.json (build setting)
  std::string public_key;      // minisign public key, base64 (build setting)
  std::string current_version; // "0.2.10"
  // The folder that holds the versioned install folders and the `current`
  // link; empty: derived from the running executable.
  std::filesystem::path install_root{};
  // Extra trust anchor (PEM) for tests against a local server.
  std::optional<std::filesystem::path> test_ca_file{};
  // A package above this size is refused (announced or received).
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
  // A package above this size is refused under a legacy "Ed" signature,
  // which keeps the whole file in memory; prehashed "ED" has no such limit.
  std::uint64_t max_legacy_signed_bytes = std::uint64_t{16} << 20;
  // The whole manifest request, however the server paces it.
  std::chrono::milliseconds manifest_deadline{30000};
  // A package download slower than this rate for the whole window (whole
  // seconds) fails, so a trickling server cannot hold the install open.
  long min_download_bytes_per_second = 16384;
  std::chrono::seconds download_rate_window{30};
};

// The updater, or why it cannot work (unset or malformed key, endpoint that
// is not https, …); the commands answer that text inside "更新组件未就绪：{}".
tl::expected<std::unique_ptr<Updater>, std::string> make_updater(UpdaterSettings settings);

}  // namespace update
