// The yardstick for the program's start-up: the least a WebKitGTK program
// does to show a page of its own. One window of the main window's size and
// role, one view, one page from a custom scheme that draws one bar where the
// welcome screen draws its mark. Nothing else: no single-instance guard, no
// second window, no settings, no logging.
//
// Its first paint is reported the way our main window reports its own: the
// page, once its content is in the document, waits for the next animation
// frame and the task after it, then posts a message; the native side prints
// the monotonic time it received it on, in our log line's words.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
    "html,body{margin:0;background:#ffffff}"
    "#mark{position:absolute;left:536px;top:36px;width:24px;height:40px;background:#1d1d1f}"
    "</style></head><body><div id=\"mark\"></div>"
    "<script>requestAnimationFrame(()=>setTimeout(()=>webkit.messageHandlers.painted.postMessage(''),0))</script>"
    "</body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

void painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool once = false;
  if (once) return;
  once = true;
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  std::printf("首次有效绘制 window=main monotonic_ms=%.3f\n", std::chrono::duration<double, std::milli>(now).count());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "painted");
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(painted), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  // Drawn the way our main window is drawn (without accelerated compositing),
  // so that the comparison shows what is ours and not a rendering mode.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(content);
  g_object_unref(context);
  return 0;
}
