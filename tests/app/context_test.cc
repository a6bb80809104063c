/*
 * Checks what the program is built from: its window records, package identity and updater
 * settings, the commands and events open to each window, the embedded pages, and the content
 * security policy. Every test builds its own objects through `app_context`, so no state passes
 * between tests and their order does not matter. The page tests read the embedded table, while the
 * damaged-stream test packs its own records with `brotli`. The policy test hashes the inline
 * script out of the served page, so page, digest list and policy must agree with each other.
 */
#include <algorithm>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <string_view>

#include "app/app_context.h"

namespace {

std::string brotli(const std::string& in) {
  // `n` goes in as the room in `out` and comes back as the bytes written, so the final resize
  // drops the unused tail, which would otherwise count as part of the stream.
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

TEST(AppContext, WindowRecords) {
  auto w = app_context::window_records();
  // Fatal on a mismatch, because both records are then taken by position: main first, overlay
  // second.
  ASSERT_EQ(w.size(), 2u);
  const auto& main = w[0];
  const auto& overlay = w[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Quillmere 岚记");
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1100, 720));
  EXPECT_EQ(std::make_pair(*main.min_width, *main.min_height), std::make_pair(880, 560));
  EXPECT_TRUE(main.visible && main.focus && main.focusable && main.decorations && !main.transparent);
  EXPECT_EQ(overlay.label, "overlay");
  EXPECT_EQ(overlay.url, "overlay.html");
  EXPECT_TRUE(overlay.title.empty());
  EXPECT_EQ(std::make_pair(overlay.width, overlay.height), std::make_pair(520, 160));
  EXPECT_EQ(std::make_pair(*overlay.min_width, *overlay.min_height), std::make_pair(320, 80));
  // Joined with "or", so a single flag that is set fails the check; all five must be off.
  EXPECT_FALSE(overlay.visible || overlay.focus || overlay.focusable || overlay.decorations || overlay.shadow);
  EXPECT_TRUE(overlay.transparent && overlay.always_on_top && overlay.visible_on_all_workspaces &&
              overlay.skip_taskbar);
}

TEST(AppContext, IdentityPackageAndUpdater) {
  auto c = app_context::build_app_context(app_context::AssetTable::embedded());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->product_name, "Quillmere");
  EXPECT_EQ(c->version, QM_PROJECT_VERSION);  // the updater's running version
  EXPECT_EQ(c->identifier, app_context::app_identifier());
  // Folds the three version numbers into one: 0.2.10 gives 0 + 200 + 10 = 210.
  EXPECT_EQ(c->package.major * 10000 + c->package.minor * 100 + c->package.patch, 210);
  EXPECT_EQ(c->package.description, "Quillmere 岚记 — 离线优先语音转写，带悬浮流式字幕窗");
  ASSERT_EQ(c->plugins.size(), 1u);
  ASSERT_EQ(c->plugins["updater"]["endpoints"].size(), 1u);
  // `rfind` from position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(c->plugins["updater"]["endpoints"][0].get<std::string>().rfind("https://", 0), 0u);
  auto cfg = c->shell_config();
  EXPECT_EQ(cfg.windows.size(), 2u);
  EXPECT_EQ(cfg.identifier, "com.quillmere.desktop");
}

TEST(Permissions, EachWindowGetsOnlyWhatItsPageUses) {
  auto p = app_context::window_permissions();
  struct Case {
    const char* command;
    bool main;
    bool overlay;
  };
  const Case kCases[] = {
      {"plugin:event|listen", true, true},
      {"plugin:event|unlisten", true, true},
      {"plugin:window|start_dragging", true, true},
      {"plugin:window|start_resize_dragging", true, true},
      {"plugin:dialog|save", true, false},
      {"plugin:aptabase|track_event", true, false},
      {"plugin:window|first_paint", true, false},
      {"plugin:aptabase|track_error", false, false},
      {"plugin:window|hide", false, false},
      {"plugin:window|set_always_on_top", false, false},
      {"plugin:updater|check", false, false},
      {"plugin:autostart|enable", false, false},
      {"plugin:global-shortcut|register", false, false},
      {"plugin:dialog|open", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    // An empty grant means the command is refused; the negation turns the result into a yes or no
    // to hold against the table's column.
    EXPECT_EQ(!p.grants(c.command, "main").empty(), c.main);
    EXPECT_EQ(!p.grants(c.command, "overlay").empty(), c.overlay);
  }
  for (const char* e : {"transcript://segments", "overlay://state", "models://progress", "update://progress"}) {
    EXPECT_TRUE(p.may_listen("main", e)) << e;
    EXPECT_TRUE(p.may_listen("overlay", e)) << e;
  }
  // Main may call the listen command, yet that does not open every event: the event name is judged
  // separately.
  EXPECT_FALSE(p.may_listen("main", "tauri://close-requested"));
}

TEST(AssetTable, EmbeddedPagesAndExactKeys) {
  auto t = app_context::AssetTable::embedded();
  auto keys = t->keys();
  // Guards the fixed positions 0 to 3 read below.
  ASSERT_GE(keys.size(), 6u);
  EXPECT_EQ(keys[0], "/index.html");
  EXPECT_EQ(keys[1].rfind("/assets/main-", 0), 0u);
  EXPECT_EQ(keys[2], "/overlay.html");
  EXPECT_EQ(keys[3].rfind("/assets/overlay-", 0), 0u);
  // The style sheet follows the scripts; only pictures of the bundle come after it.
  auto ends_with = [](const std::string& k, std::string_view tail) {
    // The length test must come first: for a key shorter than the tail the subtraction would wrap
    // round and `compare` would throw.
    return k.size() >= tail.size() && k.compare(k.size() - tail.size(), tail.size(), tail) == 0;
  };
  auto css = std::find_if(keys.begin(), keys.end(), [&](const std::string& k) { return ends_with(k, ".css"); });
  ASSERT_NE(css, keys.end());
  for (auto it = std::next(css); it != keys.end(); ++it) {
    EXPECT_TRUE(ends_with(*it, ".svg") || ends_with(*it, ".png")) << *it;
  }

  auto index = t->get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<html lang=\"zh-CN\" class=\"app-window\">"), std::string::npos);
  EXPECT_NE(index->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(index->find(keys[1]), std::string::npos) << "the page refers to its module";
  auto overlay = t->get("/overlay.html");
  ASSERT_TRUE(overlay);
  EXPECT_NE(overlay->find("<body class=\"overlay-body\">"), std::string::npos);
  EXPECT_NE(overlay->find("<title>Quillmere Overlay</title>"), std::string::npos);
  // Keys match exactly: no added slash, no case folding, no default page for "/" and no trimmed
  // trailing slash.
  for (const char* missing : {"index.html", "/INDEX.HTML", "/", "", "/index.html/"}) {
    EXPECT_FALSE(t->get(missing)) << missing;
  }
  auto all = t->iterate();
  // An entry that does not unpack is left out of `iterate`, so equal counts show that every
  // embedded asset unpacks.
  ASSERT_EQ(all.size(), keys.size());
  EXPECT_EQ(all[0].second, *index);
  // Every page reference under /assets/ is in the table.
  std::regex ref("(?:src|href)=\"(/assets/[^\"]+)\"");
  for (const auto* page : {&*index, &*overlay}) {
    for (std::sregex_iterator it(page->begin(), page->end(), ref), end; it != end; ++it) {
      EXPECT_TRUE(t->get((*it)[1].str())) << (*it)[1].str();
    }
  }
}

TEST(AssetTable, CutStreamYieldsNothing) {
  std::string body(20000, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  auto packed = brotli(body);
  // A cut stream must give no entry rather than the part that decodes, and zero bytes are not a
  // valid Brotli stream, so the empty record is absent too.
  auto t = app_context::AssetTable::from_records(
      {{"/whole.txt", packed}, {"/cut.txt", packed.substr(0, packed.size() / 2)}, {"/empty.txt", ""}}, {});
  EXPECT_EQ(t->get("/whole.txt"), body);
  EXPECT_FALSE(t->get("/cut.txt"));
  EXPECT_FALSE(t->get("/empty.txt"));
  EXPECT_EQ(t->iterate().size(), 1u);
}

TEST(ContentPolicy, AllowsOnlyOurOriginAndTheThemeScript) {
  auto t = app_context::AssetTable::embedded();
  auto index = *t->get("/index.html");
  // Matches only a tag without attributes, which passes over scripts loaded through `src`.
  auto open = index.find("<script>");
  ASSERT_NE(open, std::string::npos) << "inline theme script";
  // 8 is the length of `<script>`; the digest must cover exactly the bytes between the tags, white
  // space included.
  auto body_start = open + 8;
  auto script = index.substr(body_start, index.find("</script>", body_start) - body_start);
  EXPECT_NE(script.find("quillmere.theme"), std::string::npos);
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 of 32 bytes takes 44 characters and a terminating zero, which fits in 64.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, 32);
  std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
  // Comparing whole lists also requires that the page has no second digest.
  EXPECT_EQ(t->script_digests("/index.html"), std::vector<std::string>{expected});

  auto csp = app_context::content_security_policy(t->script_digests("/index.html"));
  EXPECT_NE(csp.find("script-src quillmere://localhost " + expected), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  // Also catches "https", so no web origin of either scheme may appear.
  EXPECT_EQ(csp.find("http"), std::string::npos);
}

}  // namespace
