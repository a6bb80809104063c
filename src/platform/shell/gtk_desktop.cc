// Monitors and the native save dialog.
#include "internal/gtk_parts.h"

namespace shell::internal {

std::optional<Monitor> monitor_of(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
  m.name = model ? model : "";
  m.position = {geometry.x, geometry.y};
  m.size = {geometry.width, geometry.height};
  m.work_area_position = {work.x, work.y};
  m.work_area_size = {work.width, work.height};
  m.scale_factor = gdk_monitor_get_scale_factor(monitor);
  m.primary = gdk_monitor_is_primary(monitor);
  return m;
}

std::vector<Monitor> list_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (auto m = monitor_of(gdk_display_get_monitor(display, i))) out.push_back(*m);
  }
  return out;
}

void run_save_dialog(GtkWindow* parent, const nlohmann::json& options, Reply reply) {
  auto text = [&](const char* key) -> std::string {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string title = text("title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? "保存" : title.c_str(), parent,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, "保存(_S)", "取消(_C)");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::filesystem::path def = text("defaultPath");
  if (!def.empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(def, ec)) {
      gtk_file_chooser_set_current_folder(chooser, def.c_str());
    } else {
      if (def.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, def.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, def.filename().c_str());
    }
  }
  if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
      if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
        for (const auto& e : *exts) {
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* boxed = new Reply(std::move(reply));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Reply> r(static_cast<Reply*>(data));
                     nlohmann::json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       if (file) answer = std::string(file);
                       g_free(file);
                     }
                     (*r)(answer);
                     g_object_unref(d);
                   }),
                   boxed);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace shell::internal
