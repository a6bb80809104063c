#pragma once
// The application context: the fixed record the shell is started with
// (identity, the two window records, the permission lists, the update
// source, the embedded front end).
//
//   auto ctx = app_context::build_app_context(app_context::AssetTable::embedded());
//   if (!ctx) { /* programming error: the process ends with 101 */ }
//   shell->run(ctx->shell_config(), ...);
//
// Threads: built once on the start-up thread, then read-only; the asset table
// may be read from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "shell.h"

namespace app_context {

// The front end as brotli streams by path key ("/index.html"); lookups are
// exact and case-sensitive, and decompress afresh every time.
class AssetTable final : public shell::AssetSource {
 public:
  struct Record {
    std::string key;
    std::string compressed;
  };
  // The table compiled into the program.
  static std::shared_ptr<const AssetTable> embedded();
  // A table of the given records (tests); the hash layout is computed here.
  static std::shared_ptr<const AssetTable> from_records(std::vector<Record> records,
                                                        std::vector<std::string> script_digests);

  std::optional<std::string> get(std::string_view path) const override;
  // Every (key, decompressed file) in table order; broken entries are skipped.
  std::vector<std::pair<std::string, std::string>> iterate() const;
  std::vector<std::string> keys() const;
  // The page's own digests (none) followed by the global ones, in the
  // source form of a content policy ("'sha256-…'").
  std::vector<std::string> script_digests(std::string_view page) const;

  struct Entry {
    std::string_view key;
    const unsigned char* data;
    std::size_t size;
  };
  AssetTable(std::vector<Entry> entries, std::uint32_t seed, std::vector<std::int16_t> slots,
             std::vector<std::string> digests, std::vector<Record> owned = {});

 private:
  std::vector<Record> owned_;
  std::vector<Entry> entries_;
  std::uint32_t seed_;
  std::vector<std::int16_t> slots_;
  std::vector<std::string> digests_;
};

// Decompresses one whole brotli stream in 4096-byte steps; nullopt when the
// stream is broken or ends early.
std::optional<std::string> decompress(const unsigned char* data, std::size_t size);

struct PackageInfo {
  std::string name;
  std::string version;
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string description;
  std::string crate_name;
  std::string authors;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;       // development server; never loaded by release builds
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  PackageInfo package;
  nlohmann::json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
  std::vector<shell::WindowConfig> windows;
  shell::Permissions permissions;
  std::shared_ptr<const AssetTable> assets;
  std::string content_security_policy;

  shell::ShellConfig shell_config() const;
};

// Fails only on a programming error in the built-in values (a version or
// address that does not parse).
tl::expected<AppContext, std::string> build_app_context(std::shared_ptr<const AssetTable> assets);

std::vector<shell::WindowConfig> window_records();
shell::Permissions window_permissions();
std::string content_security_policy(const std::vector<std::string>& script_digests);
std::string app_identifier();

}  // namespace app_context
