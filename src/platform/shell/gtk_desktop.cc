// Monitors and the native save dialog.
#include <filesystem>
#include <memory>

#include "platform/shell/internal/gtk_parts.h"

namespace shell::internal {

// GDK reports positions and sizes in application pixels, so a 3840x2160 screen at scale factor 2
// comes out as 1920x1080 with scale_factor 2. The work area is the part left free by panels and
// docks.
std::optional<Monitor> monitor_of(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
  // The model may be null, and a std::string must not be built from a null pointer.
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

namespace {

// Key under which a filter carries its first extension from run_save_dialog to on_save_response.
constexpr const char* kFilterExtension = "qm-extension";

// One save dialog in flight: the chooser, and the page's reply once answered.
struct SaveDialog {
  // Owned reference, released in on_save_response with the final answer; the parent is only
  // borrowed and may be null.
  GtkFileChooserNative* chooser;
  GtkWindow* parent;
  Reply reply;
};

// The chooser's own overwrite question would name the typed file ("notes")
// while "notes.md" is written; so the question is ours, asked about the path
// with the filter's extension added.
bool confirm_overwrite(GtkWindow* parent, const std::filesystem::path& path) {
  GtkWidget* ask = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                          "“%s”已存在。要替换它吗？", path.filename().c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask), "替换后，原有内容将被覆盖。");
  gtk_dialog_add_buttons(GTK_DIALOG(ask), "取消(_C)", GTK_RESPONSE_CANCEL, "替换(_R)", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_CANCEL);
  // Runs a nested main loop until answered. Closing the question gives another response than
  // ACCEPT, so it counts as no.
  bool replace = gtk_dialog_run(GTK_DIALOG(ask)) == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(ask);
  return replace;
}

// Answers the page with the chosen path, or null if the user cancelled. Declining to overwrite is
// no answer yet: state and chooser stay alive, and this handler runs again at the next response.
void on_save_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* state = static_cast<SaveDialog*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  nlohmann::json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    char* file = gtk_file_chooser_get_filename(chooser);
    if (file) {
      std::string extension;
      if (GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser)) {
        if (auto* ext = static_cast<const char*>(g_object_get_data(G_OBJECT(filter), kFilterExtension))) {
          extension = ext;
        }
      }
      std::filesystem::path path = with_filter_extension(file, extension);
      g_free(file);
      std::error_code ec;
      if (std::filesystem::exists(path, ec) && !confirm_overwrite(state->parent, path)) {
        // Back to the chooser with the same name, as its own question would.
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        // The chooser hides itself when it responds, so it has to be shown again.
        gtk_native_dialog_show(native);
        return;
      }
      answer = path.string();
    }
  }
  // Takes over the object made in run_save_dialog, so it is freed once the reply is given.
  std::unique_ptr<SaveDialog> done(state);
  done->reply(answer);
  g_object_unref(done->chooser);
}

}  // namespace

// Returns while the dialog is still open; the reply is moved into the state and called from
// on_save_response.
void run_save_dialog(GtkWindow* parent, const nlohmann::json& options, Reply reply) {
  auto text = [&](const char* key) -> std::string {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string title = text("title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? "保存" : title.c_str(), parent,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, "保存(_S)", "取消(_C)");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  std::filesystem::path def = text("defaultPath");
  if (!def.empty()) {
    std::error_code ec;
    // An existing folder is opened as it is; otherwise the last part becomes the proposed name.
    // "/tmp/notes.md" gives folder "/tmp" and name "notes.md"; a bare "notes.md" has no parent and
    // sets only the name.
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
          if (!e.is_string()) continue;
          const auto& ext = e.get_ref<const std::string&>();
          gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
          // Only the first extension is kept: with ["md", "markdown"] both patterns match files,
          // but "md" is the one handed to with_filter_extension.
          if (!g_object_get_data(G_OBJECT(filter), kFilterExtension)) {
            g_object_set_data_full(G_OBJECT(filter), kFilterExtension, g_strdup(ext.c_str()), g_free);
          }
        }
      }
      // The chooser takes over the new filter's floating reference, so nothing is unreferenced
      // here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* state = new SaveDialog{dialog, parent, std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace shell::internal
