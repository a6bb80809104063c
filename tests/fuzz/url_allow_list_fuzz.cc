// The allow-list of open_url against GLib's URI parser: any address the
// list lets through must be, for GLib too, an https address on the host of
// the entry it matched, without user info or another port, whose path
// (decoded, dot segments resolved) lies at or below the entry's path.
// The first byte picks an entry to put in front of the rest (odd) or takes
// the rest as it is (even), so the mutations start where the list looks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <glib.h>

#include "desktop/commands/commands.h"
#include "fuzz_check.h"

namespace {

struct Parsed {
  std::string scheme, host, path;
  bool userinfo = false;
  int port = -1;
};

bool parse(const std::string& url, Parsed& out) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (!uri) {
    g_clear_error(&error);
    return false;
  }
  out.scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  out.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  out.userinfo = g_uri_get_userinfo(uri) != nullptr;
  out.port = g_uri_get_port(uri);
  // The path as a server reads it: escapes decoded (a NUL decodes to nothing).
  char* decoded = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
  out.path = decoded ? decoded : "<undecodable>";
  g_free(decoded);
  g_uri_unref(uri);
  return true;
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const desktop::Links links = desktop::default_links();
  if (size == 0) return 0;
  std::string url;
  if (data[0] & 1) url = links.allow_list[(data[0] >> 1) % links.allow_list.size()];
  url.append(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!desktop::is_allowed_url(links, url)) return 0;

  // The entry it matched: the first one the address begins with.
  const std::string* entry = nullptr;
  for (const auto& e : links.allow_list) {
    if (url.compare(0, e.size(), e) == 0) {
      entry = &e;
      break;
    }
  }
  FUZZ_CHECK(entry != nullptr);
  Parsed want, got;
  FUZZ_CHECK(parse(*entry, want));
  if (!parse(url, got)) {
    std::fprintf(stderr, "allowed but GLib cannot parse it: %s\n", url.c_str());
    std::abort();
  }
  FUZZ_CHECK(got.scheme == "https");
  FUZZ_CHECK(!got.userinfo);
  FUZZ_CHECK(got.port == -1);
  FUZZ_CHECK(got.host == want.host);
  FUZZ_CHECK(!has_dot_segment(got.path));
  FUZZ_CHECK(got.path.compare(0, want.path.size(), want.path) == 0);
  FUZZ_CHECK(want.path.empty() || want.path.back() == '/' || got.path.size() == want.path.size() ||
             got.path[want.path.size()] == '/');
  return 0;
}
