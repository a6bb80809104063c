/*
 * Pins the JSON text of the preferences record in both directions: what the writer puts out, down
 * to the byte, and which texts the parser takes or turns down, with the exact message. A record
 * goes out through prefs_to_pretty_json and comes back through parse_prefs_json, which yields
 * either a record or an error carrying a message and a position. Two tables hold much of the
 * parser's contract: accepted texts are stated as edits of the defaults, rejected ones by their
 * message. The tests share no state and can run in any order.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "settings.h"

using namespace settings;

namespace {

// A fixture that cannot be opened comes back as an empty string, so a wrong path shows up as a
// failed comparison and not as an error of its own. Binary mode keeps the line ends as stored,
// which a byte-exact comparison needs.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/settings/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A record with every field away from its default, the optionals present.
Preferences full_prefs() {
  Preferences p;
  p.audio_source = AudioSourceKind::Mix;
  // Picks one character for each way of writing a string: non-ASCII text, a quote, a backslash, a
  // tab with its short escape, and 0x01, which has no short form.
  p.device_id = "设备 \"A\"\\\t\x01";
  p.translate_engine = TranslateEngine::Mock;
  p.source_lang = "zh";
  p.zh_script = ZhScript::Traditional;
  // 255 and 65535 are the largest values that the u8 opacity and the u16 line count can hold. The
  // slash and 0x7f in the background colour are there because the writer must leave both
  // unescaped.
  p.overlay = {false, OverlayMode::Locked, false, 255, 9, "#FFF", "weird/\x7f", 65535, false};
  p.theme = Theme::Dark;
  p.sidebar_visible = false;
  p.shortcuts = {{"overlay.toggleMode", "Alt+L"}, {"overlay.toggleVisible", "Ctrl+Shift+H"}};
  // Both ends of u32. Loading from disk would pull these into range, so their round trip also
  // shows that parse_prefs_json itself does not normalise.
  p.endpoint = {0, 4294967295u};
  // The lowest int is spelled as a subtraction because 2147483648 does not fit in a 32-bit int, so
  // the minus sign would be applied to a wider type.
  p.overlay_geometry = WindowGeometry{{-2147483647 - 1, 2147483647}, {4294967295u, 0}};
  p.onboarding_done = true;
  p.asr_model_tier = AsrModelTier::HighAccuracy;
  p.mt_model_tier = MtModelTier::Big;
  p.analytics_enabled = false;
  return p;
}

}  // namespace

// Key order, indentation and the end of the file all count here. Any change to a default or to the
// field order needs the fixture changed with it.
TEST(PrefsJson, DefaultFileIsByteExact) {
  EXPECT_EQ(prefs_to_pretty_json(default_prefs()), read_fixture("default_preferences.json"));
}

TEST(PrefsJson, EveryRecordRoundTrips) {
  const Preferences cases[] = {default_prefs(), full_prefs()};
  for (const auto& p : cases) {
    const std::string text = prefs_to_pretty_json(p);
    // Puts the written text into the failure output, since a mismatch between two records says
    // little about which form caused it.
    SCOPED_TRACE(text);
    auto back = parse_prefs_json(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, p);
  }
}

TEST(PrefsJson, WritesEscapesAndNesting) {
  const std::string text = prefs_to_pretty_json(full_prefs());
  EXPECT_NE(text.find("\"deviceId\": \"设备 \\\"A\\\"\\\\\\t\\u0001\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"bgColor\": \"weird/\x7f\""), std::string::npos);
  // Two spaces per level: the key of a top-level member is indented by two, a nested object's by
  // four, and x and y by six.
  EXPECT_NE(text.find("\n  \"overlayGeometry\": {\n    \"position\": {\n      \"x\": -2147483648,\n      \"y\": 2147483647\n    },"),
            std::string::npos)
      << text;
  // The text ends at the closing brace. A final newline would also break the comparison with the
  // fixture.
  EXPECT_NE(text.back(), '\n');
}

// nlohmann::json keeps object members in a sorted map, so this form loses the field order that the
// text writers keep. The overlay shows the difference: it starts with alwaysOnTop here, but with
// enable in the compact text below.
TEST(PrefsJson, ValueFormSortsKeys) {
  nlohmann::json v = prefs_to_json_value(full_prefs());
  EXPECT_EQ(v.begin().key(), "analyticsEnabled");
  EXPECT_EQ(v["overlay"].begin().key(), "alwaysOnTop");
  EXPECT_EQ(v["endpoint"].begin().key(), "maxUtteranceMs");
  EXPECT_EQ(v["overlayGeometry"]["position"]["x"], -2147483648LL);
  EXPECT_TRUE(prefs_to_json_value(default_prefs())["deviceId"].is_null());
  EXPECT_EQ(overlay_config_to_compact_json(default_overlay_config()),
            R"({"enable":true,"mode":"edit","alwaysOnTop":true,"opacity":60,"fontSize":22,)"
            R"("fontColor":"#ffffff","bgColor":"#101018","maxLines":6,"glow":true})");
}

TEST(PrefsJson, AcceptedForms) {
  struct Case {
    const char* text;
    std::function<void(Preferences&)> expect;  // edit of the defaults that the text means
  };
  // Missing members keep their defaults at the top level and inside endpoint, and unknown ones
  // such as x or shadow are skipped whatever they hold. An array fills fields by position, so
  // [1500] sets the trailing silence and leaves the maximum alone. An enum may also be an object
  // with one null member, as in {"edit": null}. In the shortcuts map a repeated key takes the last
  // value, while a repeated record field is an error. Opacity 150 passes because it fits in u8.
  const Case cases[] = {
      {"{}", [](Preferences&) {}},
      {"[]", [](Preferences&) {}},
      {" \n{\"theme\": \"dark\"}\r\n\t ", [](Preferences& p) { p.theme = Theme::Dark; }},
      {R"({"deviceId": null})", [](Preferences&) {}},
      {R"({"deviceId": ""})", [](Preferences& p) { p.device_id = ""; }},
      {R"({"endpoint": {}})", [](Preferences&) {}},
      {R"({"endpoint": [1500]})", [](Preferences& p) { p.endpoint.trailing_silence_ms = 1500; }},
      {R"({"endpoint": {"maxUtteranceMs": 1}, "x": [{"a": [1, {"b": null}]}]})",
       [](Preferences& p) { p.endpoint.max_utterance_ms = 1; }},
      {R"(["mic", null, "off"])",
       [](Preferences& p) {
         // The array's first three slots are the source, the device and the engine. The null in
         // the second leaves the device unset.
         p.audio_source = AudioSourceKind::Mic;
         p.translate_engine = TranslateEngine::Off;
       }},
      {R"({"shortcuts": {"a": "X", "a": "Y"}})", [](Preferences& p) { p.shortcuts["a"] = "Y"; }},
      {R"({"overlay": {"enable": true, "mode": {"edit": null}, "alwaysOnTop": true, "opacity": 150,
           "fontSize": 22, "fontColor": "#ffffff", "bgColor": "#101018", "maxLines": 6, "glow": true, "shadow": 1}})",
       [](Preferences& p) { p.overlay.opacity = 150; }},
      {R"({"overlay": [true, "locked", true, 60, 22, "#ffffff", "#101018", 6, true]})",
       [](Preferences& p) { p.overlay.mode = OverlayMode::Locked; }},
      {R"({"overlayGeometry": [[1, -2], {"width": 3, "height": 4}]})",
       [](Preferences& p) { p.overlay_geometry = WindowGeometry{{1, -2}, {3, 4}}; }},
      // A source text of no kind reads as the default source.
      {R"({"audioSource": "Mic", "sourceLang": "auto", "deviceId": "\u00e9\ud83d\ude00\/"})",
       [](Preferences& p) {
         p.audio_source = AudioSourceKind::Loopback;
         p.source_lang = "auto";
         p.device_id = "é😀/";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Preferences want = default_prefs();
    c.expect(want);
    auto got = parse_prefs_json(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, want);
  }
}

TEST(PrefsJson, RejectionTexts) {
  struct Case {
    std::string text;
    std::string message;  // the display text without its position
  };
  // Everything but glow is present and valid, so the missing field is the sole thing to report.
  // With an empty overlay object the first field, enable, is named instead.
  const std::string overlay_without_glow =
      R"({"overlay": {"enable": true, "mode": "edit", "alwaysOnTop": true, "opacity": 60, "fontSize": 22, "fontColor": "#ffffff", "bgColor": "#101018", "maxLines": 6}})";
  // Members are checked as they are read and missing ones only at the closing brace, so
  // {"maxLines": 65536} complains about the value although eight fields are absent. A fixed-length
  // array stops after its last field: eight overlay elements give "invalid length 8", while a
  // tenth gives "trailing characters". A whole number that fits the type's kind but not its range
  // is an invalid value, as 300 is for u8. One with a fraction or exponent is an invalid type,
  // even 60.0. 99999999999999999999 exceeds 64 bits, is read as floating point and so prints
  // rounded.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"   \n ", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {R"({"theme": "Dark"})", "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {R"({"theme": null})", "expected value"},
      {R"({"theme": 1})", "expected value"},
      {R"({"zhScript": "x"})", "unknown variant `x`, expected `simplified` or `traditional`"},
      {R"({"theme": {"dark": null, "light": null}})", "expected value"},
      {R"({"theme": {"dark": true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"audioSource": null})", "invalid type: null, expected a string"},
      {R"({"audioSource": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"sidebarVisible": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"audioSource": "mic", "audioSource": "mix"})", "duplicate field `audioSource`"},
      {overlay_without_glow, "missing field `glow`"},
      {R"({"overlay": {}})", "missing field `enable`"},
      {R"({"overlay": [true, "edit", true, 60, 22, "#ffffff", "#101018", 6]})",
       "invalid length 8, expected struct OverlayConfig with 9 elements"},
      {R"({"overlay": [true, "edit", true, 60, 22, "#ffffff", "#101018", 6, true, 1]})", "trailing characters"},
      {R"({"overlay": "big"})", "invalid type: string \"big\", expected struct OverlayConfig"},
      {R"({"overlay": {"enable": true, "mode": "edit", "alwaysOnTop": true, "opacity": 300}})",
       "invalid value: integer `300`, expected u8"},
      {R"({"overlay": {"enable": true, "mode": "edit", "alwaysOnTop": true, "opacity": -1}})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"overlay": {"enable": true, "mode": "edit", "alwaysOnTop": true, "opacity": 60.0}})",
       "invalid type: floating point `60.0`, expected u8"},
      {R"({"overlay": {"enable": true, "mode": "edit", "alwaysOnTop": true, "opacity": 1e2}})",
       "invalid type: floating point `100.0`, expected u8"},
      {R"({"overlay": {"maxLines": 65536}})", "invalid value: integer `65536`, expected u16"},
      {R"({"endpoint": {"trailingSilenceMs": 4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"endpoint": {"trailingSilenceMs": 99999999999999999999}})",
       "invalid type: floating point `100000000000000000000.0`, expected u32"},
      {R"({"endpoint": [1, 2, 3]})", "trailing characters"},
      {R"({"endpoint": null})", "invalid type: null, expected struct EndpointConfig"},
      {R"({"overlayGeometry": {"position": {"x": 2147483648, "y": 0}, "size": {"width": 1, "height": 1}}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"overlayGeometry": {"position": {"x": 0}, "size": {"width": 1, "height": 1}}})", "missing field `y`"},
      {R"({"overlayGeometry": {"position": [0, 0]}})", "missing field `size`"},
      {R"({"overlayGeometry": [[0]]})", "invalid length 1, expected struct WindowPos with 2 elements"},
      {R"({"overlayGeometry": [[0, 0], [1]]})", "invalid length 1, expected struct WindowSize with 2 elements"},
      {R"({"overlayGeometry": []})", "invalid length 0, expected struct WindowGeometry with 2 elements"},
      {R"({"shortcuts": []})", "invalid type: sequence, expected a map"},
      {R"({"shortcuts": {"a": 1}})", "invalid type: integer `1`, expected a string"},
      {"7", "invalid type: integer `7`, expected struct Preferences"},
      {"null", "invalid type: null, expected struct Preferences"},
      {R"(["loopback", null, "local-nmt", "en", "simplified", null])",
       "invalid type: null, expected struct OverlayConfig"},
      {R"(["loopback", null, "local-nmt", "en", "simplified", [true, "edit", true, 60, 22, "#ffffff", "#101018", 6, true],
          "system", true, {}, {}, null, false, "builtin", "base", true, 1])",
       "trailing characters"},
      {"{} {}", "trailing characters"},
      {"{}x", "trailing characters"},
      {R"({"theme": "dark",})", "trailing comma"},
      {R"({"endpoint": [1,]})", "trailing comma"},
      {R"({"theme" "dark"})", "expected `:`"},
      {R"({"theme": "dark" "x": 1})", "expected `,` or `}`"},
      {R"({"x": [1 2]})", "expected `,` or `]`"},
      {R"({theme: 1})", "key must be a string"},
      {R"({"x": 01})", "invalid number"},
      {R"({"x": -})", "invalid number"},
      {R"({"x": 1.})", "invalid number"},
      {R"({"x": 1e400})", "number out of range"},
      {R"({"x": "\q"})", "invalid escape"},
      {"{\"x\": \"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"x": tru})", "expected ident"},
      {R"({"x": nulx})", "expected ident"},
      {R"({"x": nul)", "EOF while parsing a value"},
      {R"({"x": 1)", "EOF while parsing an object"},
      {R"({"x": [1)", "EOF while parsing a list"},
      {R"({"x": "abc)", "EOF while parsing a string"},
      {R"({"x": )", "EOF while parsing a value"},
      {R"({"x": /* c */ 1})", "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_prefs_json(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_GE(got.error().line, 1u);
    // Searching backwards from offset 0 can match only at the start, which makes this a prefix
    // test. The numbers after it are left to the position test.
    EXPECT_EQ(got.error().to_string().rfind(c.message + " at line ", 0), 0u);
  }
}

TEST(PrefsJson, ErrorPositionsCountLinesFromOne) {
  auto got = parse_prefs_json("{\n  \"theme\": \"Dark\"\n}");
  ASSERT_FALSE(got.has_value());
  // The column is that of the value's closing quote: two spaces, "theme" in columns 3 to 9, the
  // colon in 10, and "Dark" from 12 to 17.
  EXPECT_EQ(got.error().to_string(), "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 2 column 17");
  got = parse_prefs_json("{\n  \"audioSource\": \"mic\",\n  \"audioSource\": 2\n}");
  ASSERT_FALSE(got.has_value());
  // Column 15 is the closing quote of the second key. The duplicate is reported before its value
  // is read, so the wrongly typed 2 is not mentioned.
  EXPECT_EQ(got.error().to_string(), "duplicate field `audioSource` at line 3 column 15");
}

TEST(PrefsJson, NestingIsLimited) {
  // Skipped values are bounded too: a hostile file cannot exhaust the stack.
  const std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto got = parse_prefs_json(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "recursion limit exceeded");
  // 127 levels inside the top-level object is the most that is accepted.
  const std::string ok = "{\"x\": " + std::string(127, '[') + std::string(127, ']') + "}";
  // The top-level object counts as a level too, so 127 arrays inside it make 128 open containers.
  // The next case, with 128 arrays, makes 129 and fails.
  EXPECT_TRUE(parse_prefs_json(ok).has_value());
  const std::string too_deep = "{\"x\": " + std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_FALSE(parse_prefs_json(too_deep).has_value());
}
