// The yardstick for live captioning's memory: the least WebKitGTK program of
// our shape. A main window of the main window's size drawn without
// accelerated compositing, and a transparent, composited window of the
// subtitle window's size that shares its web process and shows one line of
// Chinese and English text on a translucent panel; the renderer settings our
// program starts with. Nothing else: no recogniser, no sound, no settings, no
// script beyond the page's own markup. What our program holds above it is
// ours to answer for.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr char kMain[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
    "html,body{margin:0;background:#1d1d1f}"
    "#mark{position:absolute;left:536px;top:36px;width:24px;height:40px;background:#f5f5f7}"
    "</style></head><body><div id=\"mark\"></div></body></html>";

constexpr char kOverlay[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
    "html,body{margin:0;background:transparent;font-family:'Noto Sans CJK SC',sans-serif}"
    "#panel{position:fixed;inset:0;border-radius:12px;background:rgba(20,20,24,.75);color:#fff;"
    "padding:12px 16px;font-size:20px}"
    "</style></head><body><div id=\"panel\">你好 again HELLO WORLD 你好 again</div></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* page = path && std::strcmp(path, "/overlay.html") == 0 ? kOverlay : kMain;
  GInputStream* stream = g_memory_input_stream_new_from_data(page, std::strlen(page), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(page)), "text/html");
  g_object_unref(stream);
}

GtkWidget* window_with_view(const char* role, int width, int height, GtkWidget* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(window), role);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  g_setenv("LP_NUM_THREADS", "0", FALSE);
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);

  GtkWidget* main_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(main_view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* main = window_with_view("main", 1100, 720, main_view);

  GtkWidget* overlay_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_view, nullptr));
  GtkWidget* overlay = window_with_view("overlay", 520, 194, overlay_view);
  gtk_window_set_decorated(GTK_WINDOW(overlay), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(overlay), TRUE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(overlay))) {
    gtk_widget_set_visual(overlay, visual);
  }
  gtk_widget_set_app_paintable(overlay, TRUE);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(overlay_view), &clear);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(main_view), "bare://localhost/index.html");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(overlay_view), "bare://localhost/overlay.html");
  gtk_widget_show_all(main);
  gtk_widget_show_all(overlay);
  gtk_main();
  g_object_unref(context);
  return 0;
}
