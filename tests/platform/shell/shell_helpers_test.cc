/*
 * Table-driven checks of the shell's pure helpers, with no shell started: MIME types, save-dialog
 * extensions, the page's own origin, the autostart entry and the permission rules. The helpers
 * take plain values and return plain values, so each case is an input beside its exact result. The
 * permission tests share one sample set and then change their own copy to show how denials and
 * scopes alter the outcome.
 */
#include <gtest/gtest.h>

#include "platform/shell/shell.h"

namespace {

TEST(MimeType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension is matched without regard to case. A dot in a folder name does not count:
  // "/dir.d/noext" has no extension and gets the general binary type.
  const Case kCases[] = {
      {"/index.html", "text/html"},
      {"/assets/main-AbC.js", "text/javascript"},
      {"/assets/x.CSS", "text/css"},
      {"/a.svg", "image/svg+xml"},
      {"/a.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shell::mime_type_for(c.path), c.type);
  }
}

TEST(SaveDialog, TheConfirmedPathCarriesTheFilterExtension) {
  struct Case {
    const char* chosen;
    const char* extension;
    const char* written;
  };
  // The extension is added only to a name that has none, so "notes.txt" keeps what the user typed.
  // An empty filter or "*" names no extension and adds nothing.
  const Case kCases[] = {
      {"/home/u/notes", "md", "/home/u/notes.md"},
      {"/home/u/notes.md", "md", "/home/u/notes.md"},
      {"/home/u/notes.txt", "md", "/home/u/notes.txt"},
      {"/home/u/Quillmere-转写-2026-03-09 09-05", "md", "/home/u/Quillmere-转写-2026-03-09 09-05.md"},
      {"/home/u/notes", "", "/home/u/notes"},
      {"/home/u/notes", "*", "/home/u/notes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.chosen);
    EXPECT_EQ(shell::with_filter_extension(c.chosen, c.extension).string(), c.written);
  }
}

TEST(OwnOrigin, OnlyOurSchemeAndHost) {
  EXPECT_TRUE(shell::is_own_origin("quillmere://localhost/index.html"));
  EXPECT_TRUE(shell::is_own_origin("quillmere://localhost"));
  // A plain prefix test would accept this host, and a port makes the next one a different origin
  // as well.
  EXPECT_FALSE(shell::is_own_origin("quillmere://localhost.evil/index.html"));
  EXPECT_FALSE(shell::is_own_origin("quillmere://localhost:8080/index.html"));
  EXPECT_FALSE(shell::is_own_origin("http://localhost/index.html"));
  EXPECT_FALSE(shell::is_own_origin("about:blank"));
  EXPECT_FALSE(shell::is_own_origin(""));
}

TEST(AutostartEntry, QuotesTheProgramPath) {
  auto entry = shell::autostart_desktop_entry("Quillmere", "/opt/my apps/quill\"mere");
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("Name=Quillmere\n"), std::string::npos);
  // The quote in the path is escaped for the quoted argument, and that backslash is doubled
  // because desktop entry strings have an escape level of their own. The file therefore holds two
  // backslashes before the quote.
  EXPECT_NE(entry.find("Exec=\"/opt/my apps/quill\\\\\"mere\"\n"), std::string::npos) << entry;
}

shell::Permissions sample_permissions() {
  shell::Permissions p;
  p.allowed["plugin:event|listen"] = {{{"main", "overlay"}, std::nullopt}, {{"main", "overlay"}, 1}};
  p.allowed["plugin:dialog|save"] = {{{"main"}, std::nullopt}};
  p.scopes[1] = {{{{"event", "transcript://*"}}, {{"event", "overlay://*"}}}, {}};
  return p;
}

TEST(Permissions, GrantsByWindowLabel) {
  auto p = sample_permissions();
  EXPECT_EQ(p.grants("plugin:dialog|save", "main").size(), 1u);
  EXPECT_TRUE(p.grants("plugin:dialog|save", "overlay").empty());
  // Labels are matched whole, so "mainx" gains nothing from a grant to "main".
  EXPECT_TRUE(p.grants("plugin:dialog|save", "mainx").empty());
  EXPECT_TRUE(p.grants("plugin:window|hide", "main").empty());
  EXPECT_EQ(p.grants("plugin:event|listen", "overlay").size(), 2u);
  // "*" matches any window, and a denial outweighs the grant that still stands in `allowed`.
  p.denied["plugin:dialog|save"] = {{{"*"}, std::nullopt}};
  EXPECT_TRUE(p.grants("plugin:dialog|save", "main").empty());
}

TEST(Permissions, ListeningIsLimitedToTheScopedFamilies) {
  auto p = sample_permissions();
  EXPECT_TRUE(p.may_listen("main", "transcript://segments"));
  EXPECT_TRUE(p.may_listen("overlay", "overlay://state"));
  EXPECT_FALSE(p.may_listen("main", "secrets://token"));
  EXPECT_FALSE(p.may_listen("main", "transcript:/x"));
  EXPECT_FALSE(p.may_listen("other", "transcript://state"));
  p.scopes[1].deny.push_back({{"event", "transcript://level"}});
  EXPECT_FALSE(p.may_listen("main", "transcript://level"));
  // An unscoped grant alone does not open every event.
  shell::Permissions open;
  open.allowed["plugin:event|listen"] = {{{"main"}, std::nullopt}};
  EXPECT_FALSE(open.may_listen("main", "transcript://state"));
}

}  // namespace
