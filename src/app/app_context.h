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

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "frontend/embed/asset_table.h"
#include "platform/shell/shell.h"

namespace app_context {

struct PackageInfo {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string description;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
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
