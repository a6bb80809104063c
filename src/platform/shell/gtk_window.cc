// One GTK window holding one web view, built from its window record.
#include <jsc/jsc.h>

#include "platform/shell/internal/bridge_scripts.h"
#include "platform/shell/internal/gtk_parts.h"

namespace shell::internal {
namespace {

ShellError not_alive(const std::string& label) { return ShellError{"window " + label + " is closed"}; }

std::string own_page_url(const std::string& url) {
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return std::string(kOrigin) + "/" + path;
}

void add_script(WebKitUserContentManager* content, const char* source, const char* world) {
  // Only our own pages get the bridge, and only in their top frame.
  std::string pattern = std::string(kOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow,
                                               nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Whether the desktop asks for dark windows: the same test WebKitGTK makes
// for a page's prefers-color-scheme.
bool desktop_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  const bool dark_theme = theme && g_str_has_suffix(theme, "-dark");
  g_free(theme);
  const char* env_theme = g_getenv("GTK_THEME");
  return prefer_dark || dark_theme || (env_theme && g_str_has_suffix(env_theme, ":dark"));
}

// The window and its view are painted in the page's background from the
// first frame on: GTK's window background fills the window as soon as it is
// mapped, the view's background until the page draws over it.
void paint_background(GtkWidget* window, WebKitWebView* view, const WindowConfig::Background& background) {
  const std::string& color = background.dark.value_or(desktop_prefers_dark()) ? background.dark_color
                                                                               : background.light_color;
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, color.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + color + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

void set_feature(WebKitSettings* settings, const char* identifier, bool enabled) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
  }
  webkit_feature_list_unref(all);
}

#ifdef QM_TEST_HOOKS
// Test builds only: the end-to-end tests drive the real pages the way a user
// would (click, read what shows) through a script of their own, and read its
// console lines. A shipped build must never take script for its privileged
// pages from outside, so this is not compiled there at all.
void add_test_page_script(WebKitUserContentManager* content) {
  const char* path = std::getenv("QUILLMERE_TEST_PAGE_SCRIPT");
  if (!path || !*path) return;
  gchar* source = nullptr;
  GError* error = nullptr;
  if (!g_file_get_contents(path, &source, nullptr, &error)) {
    g_warning("QUILLMERE_TEST_PAGE_SCRIPT %s: %s", path, error->message);
    g_error_free(error);
    return;
  }
  std::string pattern = std::string(kOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_free(source);
}
#endif

}  // namespace

GtkWindowImpl::GtkWindowImpl(WebKitWebContext* context, const ShellConfig& shell, const WindowConfig& config,
                             WindowCallbacks callbacks, WebKitWebView* related)
    : config_(config), callbacks_(std::move(callbacks)) {
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_in_world(content_, kBridgeHandler, kBridgeWorld);
  add_script(content_, kIsolatedBridgeScript, kBridgeWorld);
  add_script(content_, kPageBridgeScript, nullptr);
#ifdef QM_TEST_HOOKS
  add_test_page_script(content_);
#endif
  std::string signal = std::string("script-message-received::") + kBridgeHandler;
  g_signal_connect(content_, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!value || !jsc_value_is_string(value)) return;
                     char* text = jsc_value_to_string(value);
                     auto* w = static_cast<GtkWindowImpl*>(self);
                     std::string s(text ? text : "");
                     g_free(text);
                     if (w->callbacks_.on_message) w->callbacks_.on_message(*w, s);
                   }),
                   this);

  // Both windows share one web process: half the memory, at the price of
  // one crash taking both pages down.
  if (related) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                         "user-content-manager", content_, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content_, nullptr));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Accelerated compositing costs the web process about 80 MB; only a
  // transparent window needs it (without it transparent pixels are not
  // cleared between repaints and old text ghosts through). WebKitGTK 2.50
  // runs no page script at all when every view of the shared web process is
  // unaccelerated, so opaque windows only drop it beside a transparent one.
  bool any_transparent = false;
  for (const auto& w : shell.windows) any_transparent = any_transparent || w.transparent;
  if (!config_.transparent && any_transparent) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // A transparent window scrolls its boxes on the page's own thread: a box
  // the compositor scrolls becomes layers of its own (box, clip, content),
  // and compositing those in software cost about 20 ms more per frame, each
  // time a caption grew or the caret stepped.
  if (config_.transparent) set_feature(settings, "AsyncOverflowScrolling", false);
  // Page console lines help when a page misbehaves under test.
  if (const char* c = std::getenv("QUILLMERE_WEBVIEW_CONSOLE"); c && *c == '1') {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // New windows (window.open, target=_blank) are never created.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                     auto* w = static_cast<GtkWindowImpl*>(self);
                     if (ev != WEBKIT_LOAD_STARTED) return;
                     ++w->generation_;
                     if (w->callbacks_.on_page_started) w->callbacks_.on_page_started(*w);
                   }),
                   this);
  // A crashed page comes back instead of leaving an empty window.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                     webkit_web_view_reload(view);
                   }),
                   nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_role(win, config_.label.c_str());
  gtk_window_set_title(win, (config_.title.empty() ? shell.product_name : config_.title).c_str());
  gtk_window_set_default_size(win, config_.width, config_.height);
  if (config_.min_width || config_.min_height) {
    GdkGeometry hints{};
    hints.min_width = config_.min_width.value_or(1);
    hints.min_height = config_.min_height.value_or(1);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, config_.resizable);
  gtk_window_set_decorated(win, config_.decorations);
  gtk_window_set_keep_above(win, config_.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, config_.skip_taskbar);
  gtk_window_set_focus_on_map(win, config_.focus);
  gtk_window_set_accept_focus(win, config_.focusable);
  if (config_.visible_on_all_workspaces) gtk_window_stick(win);
  if (!config_.decorations) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (config_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else if (config_.background) {
    paint_background(window_, view_, *config_.background);
    // The page's first script learns the saved palette from here: its own
    // copy of the choice is missing on a fresh page storage, and a guess from
    // the desktop would paint the light palette until the preferences came.
    if (config_.background->dark) {
      add_script(content_,
                 *config_.background->dark ? "window.__QM_WINDOW_THEME__=\"dark\";"
                                           : "window.__QM_WINDOW_THEME__=\"light\";",
                 nullptr);
    }
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<GtkWindowImpl*>(self);
                     bool refuse = false;
                     if (w->callbacks_.on_close) w->callbacks_.on_close(*w, &refuse);
                     return refuse ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* w = static_cast<GtkWindowImpl*>(self);
                     w->window_ = nullptr;
                     w->view_ = nullptr;
                     if (w->callbacks_.on_destroyed) w->callbacks_.on_destroyed(*w);
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* ev, gpointer self) -> gboolean {
                     static_cast<GtkWindowImpl*>(self)->minimized_ =
                         (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<GtkWindowImpl*>(self);
                     if (w->callbacks_.on_focus) w->callbacks_.on_focus(*w, true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<GtkWindowImpl*>(self);
                     if (w->callbacks_.on_focus) w->callbacks_.on_focus(*w, false);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkWindowImpl*>(self)->apply_input_shape();
                   }),
                   this);

  url_ = own_page_url(config_.url);
  // A view whose page waits stays unmapped until then: a mapped view, even
  // empty, gets its compositor set up in the shared web process (for a
  // transparent window a GL context and its shader compilation), which is
  // what waiting was meant to keep out of the other page's start-up.
  if (!config_.load_after_first_paint) load_page();
  if (config_.visible) {
    gtk_widget_show(window_);
  } else {
    gtk_widget_realize(window_);
  }
}

GtkWindowImpl::~GtkWindowImpl() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string_view target = uri ? uri : "";
  // about:blank and about:srcdoc stay in the document's own origin; everything
  // else outside our pages (external links included) is refused here.
  if (may_navigate(target) || target == "about:blank" || target == "about:srcdoc") {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkWindowImpl::apply_input_shape() {
  if (!window_) return;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return;
  if (click_through_) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

std::string GtkWindowImpl::current_uri() const {
  if (!view_) return {};
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void GtkWindowImpl::load_page() {
  if (page_requested_ || !view_) return;
  page_requested_ = true;
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, url_.c_str());
}

void GtkWindowImpl::evaluate(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

tl::expected<void, ShellError> GtkWindowImpl::show() {
  if (!window_) return tl::unexpected(not_alive(config_.label));
  gtk_widget_show(window_);
  return {};
}

tl::expected<void, ShellError> GtkWindowImpl::hide() {
  if (!window_) return tl::unexpected(not_alive(config_.label));
  if (!gtk_widget_get_mapped(window_)) {
    gtk_widget_hide(window_);
    return {};
  }
  // GTK forgets a window's place when it is unmapped: the window manager
  // then puts it wherever it likes at the next show, and while hidden it
  // reports (0,0). Asking for the place it had, once unmapped, makes GTK
  // report that place and request it at the next map.
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_widget_hide(window_);
  gtk_window_move(GTK_WINDOW(window_), x, y);
  return {};
}

tl::expected<void, ShellError> GtkWindowImpl::unminimize() {
  if (!window_) return tl::unexpected(not_alive(config_.label));
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

tl::expected<void, ShellError> GtkWindowImpl::set_focus() {
  if (!window_) return tl::unexpected(not_alive(config_.label));
  if (!config_.focusable) return tl::unexpected(ShellError{"window " + config_.label + " cannot take focus"});
  gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
  return {};
}

bool GtkWindowImpl::is_visible() const { return window_ && gtk_widget_get_visible(window_); }

tl::expected<void, ShellError> GtkWindowImpl::set_always_on_top(bool on) {
  if (!window_) return tl::unexpected(not_alive(config_.label));
  gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  return {};
}

tl::expected<void, ShellError> GtkWindowImpl::set_ignore_cursor_events(bool ignore) {
  if (!window_) return tl::unexpected(not_alive(config_.label));
  click_through_ = ignore;
  apply_input_shape();
  return {};
}

tl::expected<void, ShellError> GtkWindowImpl::set_position(Position p) {
  if (!window_) return tl::unexpected(not_alive(config_.label));
  gtk_window_move(GTK_WINDOW(window_), p.x, p.y);
  return {};
}

tl::expected<void, ShellError> GtkWindowImpl::set_size(Size s) {
  if (!window_) return tl::unexpected(not_alive(config_.label));
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, s.width), std::max(1, s.height));
  return {};
}

tl::expected<Position, ShellError> GtkWindowImpl::outer_position() const {
  if (!window_) return tl::unexpected(not_alive(config_.label));
  Position p;
  gtk_window_get_position(GTK_WINDOW(window_), &p.x, &p.y);
  return p;
}

tl::expected<Size, ShellError> GtkWindowImpl::inner_size() const {
  if (!window_) return tl::unexpected(not_alive(config_.label));
  Size s;
  gtk_window_get_size(GTK_WINDOW(window_), &s.width, &s.height);
  return s;
}

double GtkWindowImpl::scale_factor() const {
  return window_ ? gtk_widget_get_scale_factor(window_) : 1.0;
}

std::optional<Monitor> GtkWindowImpl::current_monitor() const {
  if (!window_) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!m) m = gdk_display_get_monitor(display, 0);
  return m ? monitor_of(m) : std::nullopt;
}

tl::expected<void, ShellError> GtkWindowImpl::begin_move_drag() {
  if (!window_) return tl::unexpected(not_alive(config_.label));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return tl::unexpected(ShellError{"no pointer device"});
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
  return {};
}

tl::expected<void, ShellError> GtkWindowImpl::begin_resize_drag(const std::string& direction) {
  if (!window_) return tl::unexpected(not_alive(config_.label));
  static const std::pair<const char*, GdkWindowEdge> kEdges[] = {
      {"East", GDK_WINDOW_EDGE_EAST},           {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},         {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"West", GDK_WINDOW_EDGE_WEST},
  };
  for (const auto& [name, edge] : kEdges) {
    if (direction != name) continue;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return tl::unexpected(ShellError{"no pointer device"});
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_resize_drag(GTK_WINDOW(window_), edge, 1, x, y, gtk_get_current_event_time());
    return {};
  }
  return tl::unexpected(ShellError{"invalid resize direction: " + direction});
}

}  // namespace shell::internal
