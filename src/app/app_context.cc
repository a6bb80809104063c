#include "app_context.h"

#include <cctype>

#include "base/version.h"
#include "build_settings.h"

namespace app_context {
namespace {

// "MAJOR.MINOR.PATCH" with plain decimal parts and nothing else.
bool parse_version(std::string_view text, PackageInfo& out) {
  int parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int p = 0; p < 3; ++p) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    long v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      v = v * 10 + (text[i++] - '0');
      if (v > 1000000) return false;
    }
    parts[p] = static_cast<int>(v);
    if (p < 2) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  out.major = parts[0];
  out.minor = parts[1];
  out.patch = parts[2];
  return true;
}

bool is_http_address(std::string_view url, bool https_only) {
  auto rest = url;
  if (rest.rfind("https://", 0) == 0) {
    rest.remove_prefix(8);
  } else if (!https_only && rest.rfind("http://", 0) == 0) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  return !rest.empty() && rest.front() != '/';
}

}  // namespace

std::string app_identifier() { return "com.quillmere.desktop"; }

std::vector<shell::WindowConfig> window_records() {
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quillmere 岚记";
  main.width = 1100;
  main.height = 720;
  main.min_width = 880;
  main.min_height = 560;
  // The page's surface colour in its dark and light palettes.
  main.background = shell::WindowConfig::Background{"#1e1e1e", "#ffffff"};

  shell::WindowConfig overlay;
  overlay.label = "overlay";
  overlay.url = "overlay.html";
  overlay.width = 520;
  overlay.height = 160;
  overlay.min_width = 320;
  overlay.min_height = 80;
  overlay.visible = false;
  overlay.focus = false;
  overlay.focusable = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.shadow = false;
  overlay.always_on_top = true;
  overlay.visible_on_all_workspaces = true;
  overlay.skip_taskbar = true;
  // The subtitles have nothing to show before the user starts a session from
  // the main window, which is what the start-up waits for.
  overlay.load_after_first_paint = true;
  return {main, overlay};
}

shell::Permissions window_permissions() {
  // Each window gets what its page uses and nothing more: the event
  // families, moving and resizing its own window, and for the main window
  // the save dialog, the analytics call and the report of its first paint.
  // Window changes, the updater, hotkeys and launch at login stay with the
  // native side.
  const std::vector<std::string> both{"main", "overlay"};
  const std::vector<std::string> main_only{"main"};
  shell::Permissions p;
  p.allowed["plugin:event|listen"] = {{both, std::nullopt}, {both, 1}};
  p.allowed["plugin:event|unlisten"] = {{both, std::nullopt}};
  p.allowed["plugin:window|start_dragging"] = {{both, std::nullopt}};
  p.allowed["plugin:window|start_resize_dragging"] = {{both, std::nullopt}};
  p.allowed["plugin:aptabase|track_event"] = {{main_only, std::nullopt}};
  p.allowed["plugin:dialog|save"] = {{main_only, std::nullopt}};
  p.allowed["plugin:window|first_paint"] = {{main_only, std::nullopt}};
  p.scopes[1] = shell::PermissionScope{
      {{{"event", "transcript://*"}}, {{"event", "overlay://*"}}, {{"event", "models://*"}}, {{"event", "update://*"}}},
      {}};
  return p;
}

std::string content_security_policy(const std::vector<std::string>& script_digests) {
  // Our origin by name: WebKit does not match 'self' for module scripts of a
  // custom scheme.
  const std::string self(shell::kOrigin);
  std::string scripts = "script-src " + self;
  for (const auto& d : script_digests) scripts += " " + d;
  return "default-src 'none'; " + scripts + "; style-src " + self + "; img-src " + self + " data:; font-src " + self +
         "; connect-src 'none'; "
         "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

tl::expected<AppContext, std::string> build_app_context(std::shared_ptr<const AssetTable> assets) {
  AppContext c;
  c.product_name = "Quillmere";
  c.version = std::string(base::app_version());
  c.identifier = app_identifier();
  c.dev_url = "http://localhost:5173/";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.package.name = "Quillmere";
  c.package.version = c.version;
  c.package.description = "Quillmere 岚记 — 离线优先语音转写，带悬浮流式字幕窗";
  c.package.crate_name = "quillmere";
  c.package.authors = "Quillmere developers";
  if (!parse_version(c.version, c.package)) return tl::unexpected("invalid version `" + c.version + "`");
  if (!is_http_address(c.dev_url, false)) return tl::unexpected("invalid development address `" + c.dev_url + "`");
  std::string endpoint = QM_UPDATE_ENDPOINT;
  if (!is_http_address(endpoint, true)) return tl::unexpected("invalid update endpoint `" + endpoint + "`");
  c.plugins = {{"updater", {{"endpoints", {endpoint}}, {"pubkey", QM_UPDATE_PUBKEY}}}};
  c.windows = window_records();
  c.permissions = window_permissions();
  if (!assets) return tl::unexpected(std::string("no asset table"));
  c.content_security_policy = content_security_policy(assets->script_digests("/index.html"));
  c.assets = std::move(assets);
  return c;
}

shell::ShellConfig AppContext::shell_config() const {
  shell::ShellConfig s;
  s.identifier = identifier;
  s.product_name = product_name;
  s.version = version;
  s.windows = windows;
  s.assets = assets;
  s.permissions = permissions;
  s.content_security_policy = content_security_policy;
  s.dev_url = dev_url;
  return s;
}

}  // namespace app_context
