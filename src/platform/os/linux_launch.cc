// The desktop launcher over GIO: D-Bus for the file manager, the MIME
// database's default handler for pages and folders.
#include <gio/gio.h>

#include "platform/os/launch.h"

namespace os {
namespace {

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. A null
// error or message yields a fixed text.
std::string take_error(GError* e) {
  std::string text = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

tl::expected<void, std::string> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return tl::unexpected(take_error(error));
  return {};
}

// FileManager1.<method>([uri], ""): ShowItems or ShowFolders.
tl::expected<void, std::string> file_manager_call(const char* method, const std::string& uri) {
  GError* error = nullptr;
  // The session bus connection is shared within the process; this takes a reference that has to be
  // given back.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return tl::unexpected(take_error(error));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  // "(ass)" is an array of strings followed by one string. g_variant_new uses up the builder, and
  // the call takes over the floating value it returns, so neither is freed here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      method, g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // Released before the reply is looked at, so that both outcomes give the reference back.
  g_object_unref(bus);
  if (!reply) return tl::unexpected(take_error(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  // Yields null for a path that is not absolute, which callers see as an empty string. The result
  // is allocated by GLib and must go back through g_free.
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return {};
  std::string out(uri);
  g_free(uri);
  return out;
}

tl::expected<void, std::string> open_uri(std::string_view uri) { return launch_default(std::string(uri)); }

tl::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path) {
  std::string uri = file_uri(path);
  if (uri.empty()) return tl::unexpected("not an absolute path: " + path.string());
  // The D-Bus error is dropped on purpose of the fallback: whatever made the call fail, the
  // default handler is tried next, and only its error reaches the caller.
  if (file_manager_call("ShowItems", uri)) return {};
  std::error_code ec;
  // For /home/u/notes.md this opens /home/u, because launching the file's own address would open
  // the file. With the error code overload a missing path does not throw; it counts as no
  // directory, and its parent is opened.
  auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  return launch_default(file_uri(folder));
}

tl::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  std::string uri = file_uri(folder);
  if (uri.empty()) return tl::unexpected("not an absolute path: " + folder.string());
  if (file_manager_call("ShowFolders", uri)) return {};
  // The same address serves both attempts, since a folder can go to the default handler directly.
  return launch_default(uri);
}

}  // namespace os
