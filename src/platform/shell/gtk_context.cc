// The web context: our pages come from the embedded assets through the
// custom scheme, with the content security policy on every response.
#include <libsoup/soup.h>

#include <cctype>

#include "base/ascii.h"
#include "internal/gtk_parts.h"
#include "internal/bridge_scripts.h"

namespace shell::internal {
namespace {

struct SchemeData {
  std::shared_ptr<const AssetSource> assets;
  std::string csp;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const SchemeData*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> body;
  if (uri && path && is_own_origin(uri) && scheme->assets) body = scheme->assets->get(path);
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  auto mime = mime_type_for(path);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!scheme->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", scheme->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

std::string lower_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c)) out += base::ascii_lower(static_cast<char>(c));
  }
  return out.empty() ? std::string("app") : out;
}

bool may_navigate(std::string_view uri, const ShellConfig& config) {
  if (is_own_origin(uri)) return true;
#ifdef QM_ALLOW_DEV_URL
  if (config.dev_url && uri.substr(0, config.dev_url->size()) == *config.dev_url) return true;
#else
  (void)config;
#endif
  return false;
}

WebKitWebContext* make_web_context(const ShellConfig& config) {
  WebKitWebContext* context = webkit_web_context_new();
  // Two small pages: the browser-sized caches would only cost memory. The
  // memory cache stays, though: without it every preloaded module is fetched
  // again when it is imported, and the second page cannot reuse the shared
  // module and style sheet the first page already loaded.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
  auto* data = new SchemeData{config.assets, config.content_security_policy};
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, data,
                                         [](gpointer d) { delete static_cast<SchemeData*>(d); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

}  // namespace shell::internal
