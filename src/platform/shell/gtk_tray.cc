// The tray icon through Ayatana AppIndicator (StatusNotifierItem over D-Bus,
// falling back to an XEmbed icon where no watcher runs).
#include <libayatana-appindicator/app-indicator.h>

#include <map>

#include "internal/gtk_parts.h"

namespace shell::internal {
namespace {

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(TrayConfig config, TrayHandlers handlers)
      : config_(std::move(config)), handlers_(std::move(handlers)) {
    // A picture file is named by its absolute path (the indicator loads it
    // itself); otherwise the themed application icon.
    std::string icon_name = config_.icon.empty() ? std::string("quillmere") : config_.icon.string();
    indicator_ = app_indicator_new(config_.id.c_str(), icon_name.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!config_.tooltip.empty()) app_indicator_set_title(indicator_, config_.tooltip.c_str());
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& item : config_.items) {
      if (item.separator_before) gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
      GtkWidget* w = item.checkable ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                    : gtk_menu_item_new_with_label(item.text.c_str());
      if (item.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
      g_object_set_data_full(G_OBJECT(w), "qm-item", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto* tray = static_cast<IndicatorTray*>(self);
                         // set_checked() activates the item itself; that is not a click.
                         if (tray->updating_) return;
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "qm-item"));
                         if (id && tray->handlers_.on_menu) tray->handlers_.on_menu(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      items_[item.id] = w;
    }
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~IndicatorTray() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    for (auto& [id, w] : items_) g_signal_handlers_disconnect_by_data(w, this);
    g_object_unref(menu_);
  }

  tl::expected<void, ShellError> set_checked(std::string_view item, bool checked) override {
    auto it = items_.find(std::string(item));
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) {
      return tl::unexpected(ShellError{"no check item " + std::string(item)});
    }
    updating_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
    updating_ = false;
    return {};
  }

  tl::expected<bool, ShellError> checked(std::string_view item) const override {
    auto it = items_.find(std::string(item));
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) {
      return tl::unexpected(ShellError{"no check item " + std::string(item)});
    }
    return static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second)));
  }

  tl::expected<void, ShellError> set_enabled(std::string_view item, bool enabled) override {
    auto it = items_.find(std::string(item));
    if (it == items_.end()) return tl::unexpected(ShellError{"no tray item " + std::string(item)});
    gtk_widget_set_sensitive(it->second, enabled);
    return {};
  }

 private:
  TrayConfig config_;
  TrayHandlers handlers_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  bool updating_ = false;
};

}  // namespace

tl::expected<std::unique_ptr<Tray>, ShellError> make_indicator_tray(TrayConfig config, TrayHandlers handlers) {
  if (config.id.empty()) return tl::unexpected(ShellError{"tray id is empty"});
  return std::make_unique<IndicatorTray>(std::move(config), std::move(handlers));
}

}  // namespace shell::internal
