/*
 * Declares what the GTK shell is assembled from: a Window implementation that pairs a GTK window
 * with a WebKit view, and free functions for the web context, monitors, tray and save dialog. A
 * window is built on a web context and reports back through the callbacks handed to its
 * constructor. Each callback receives the window concerned, so one set of handlers can serve
 * several windows. Creating a window and requesting its page are tracked apart, through alive()
 * and page_requested().
 */
#pragma once
// Pieces of the GTK shell, one file each: windows with their views, the web
// context with our scheme, the tray, the save dialog and the monitor list.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "platform/shell/shell.h"

namespace shell::internal {

class GtkWindowImpl;

struct WindowCallbacks {
  std::function<void(GtkWindowImpl&, const std::string&)> on_message;
  // The callback returns nothing, so its answer goes back through the pointer.
  std::function<void(GtkWindowImpl&, bool* refuse)> on_close;
  std::function<void(GtkWindowImpl&)> on_destroyed;
  std::function<void(GtkWindowImpl&)> on_page_started;
  std::function<void(GtkWindowImpl&, bool focused)> on_focus;
};

class GtkWindowImpl final : public Window {
 public:
  // `related` shares its web process with the new view (nullptr: the context's).
  GtkWindowImpl(WebKitWebContext* context, const ShellConfig& shell, const WindowConfig& config,
                WindowCallbacks callbacks, WebKitWebView* related);
  ~GtkWindowImpl() override;

  // The reference points into config_, so it is valid only as long as this object.
  const std::string& label() const override { return config_.label; }
  tl::expected<void, ShellError> show() override;
  tl::expected<void, ShellError> hide() override;
  tl::expected<void, ShellError> unminimize() override;
  tl::expected<void, ShellError> set_focus() override;
  bool is_visible() const override;
  // Answers from a stored flag instead of asking GTK, so minimized_ has to follow the window's
  // state changes.
  bool is_minimized() const override { return minimized_; }
  tl::expected<void, ShellError> set_always_on_top(bool on) override;
  tl::expected<void, ShellError> set_ignore_cursor_events(bool ignore) override;
  tl::expected<void, ShellError> set_position(Position p) override;
  tl::expected<void, ShellError> set_size(Size s) override;
  tl::expected<Position, ShellError> outer_position() const override;
  tl::expected<Size, ShellError> inner_size() const override;
  double scale_factor() const override;
  std::optional<Monitor> current_monitor() const override;

  // A null window_ marks a window that is gone while this object still exists; check this before
  // using gtk_window().
  bool alive() const { return window_ != nullptr; }
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  std::string current_uri() const;
  std::uint64_t page_generation() const { return generation_; }
  void evaluate(const std::string& script);
  // Starts loading the window's page unless it has been started already.
  void load_page();
  bool page_requested() const { return page_requested_; }
  tl::expected<void, ShellError> begin_move_drag();
  tl::expected<void, ShellError> begin_resize_drag(const std::string& direction);

 private:
  // Static because GLib signals call plain C functions; the last argument is the user data given
  // when the signal was connected.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  void apply_input_shape();

  WindowConfig config_;
  WindowCallbacks callbacks_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool minimized_ = false;
  bool click_through_ = false;
  std::uint64_t generation_ = 0;
  std::string url_;
  bool page_requested_ = false;
};

WebKitWebContext* make_web_context(const ShellConfig& config);
std::vector<Monitor> list_monitors();
std::optional<Monitor> monitor_of(GdkMonitor* monitor);
tl::expected<std::unique_ptr<Tray>, ShellError> make_status_notifier_tray(TrayConfig config, TrayHandlers handlers);
void run_save_dialog(GtkWindow* parent, const nlohmann::json& options, Reply reply);
std::string lower_name(std::string_view name);
// True for navigations a window may follow (our pages).
bool may_navigate(std::string_view uri);

}  // namespace shell::internal
