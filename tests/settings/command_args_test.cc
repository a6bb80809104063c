/*
 * Drives the readers that turn a command's JSON arguments into settings records, and the writers
 * that turn records back into JSON. The tables parse a text, call one reader and compare either
 * the exact error text or a whole record. Records are accepted as objects and also as arrays in
 * field order. Reading checks types and shapes only; limits such as the opacity range belong to
 * the normalising functions. Since error texts are compared in full, their wording and the order
 * in which problems are found are part of the contract.
 */
#include <gtest/gtest.h>

#include "settings.h"

using namespace settings;
using nlohmann::json;

// A null field reads as absent, but an empty deviceId is kept as a value, which is how a patch
// clears the device. An audioSource text that names no source is still readable: it lands in
// unknown_audio_source, and validate_prefs_patch refuses it later with its own text.
TEST(PrefsPatchArg, ReadsOrRefuses) {
  // Each row sets exactly one of want and error. A null error means the arguments must be
  // readable, and want is then called, so it must not be null there.
  struct Case {
    const char* args;
    std::function<void(PrefsPatch&)> want;  // when readable
    const char* error;                      // else the text
  };
  // As an array the patch needs exactly 12 entries: 11 is too short for the record and 13 leaves
  // one over, with a different text for each. In the row with zhScript and audioSource the error
  // is about the 5, although zhScript is written first, because nlohmann::json keeps object keys
  // sorted and audioSource is met earlier. An enum may also be an object with the text as its
  // single key and null as the value. An endpoint holding only trailingSilenceMs gets the default
  // maximum, 8000.
  const Case cases[] = {
      {R"({})", nullptr, "缺少 patch"},
      {R"([1])", nullptr, "缺少 patch"},
      {R"({"patch": null})", nullptr, "patch 解析失败：invalid type: null, expected struct PrefsPatch"},
      {R"({"patch": {}})", [](auto&) {}, nullptr},
      {R"({"patch": [null,null,null,null,null,null,null,null,null,null,null,null]})", [](auto&) {}, nullptr},
      {R"({"patch": [null,null,null,null,null,null,null,null,null,null,null]})", nullptr,
       "patch 解析失败：invalid length 11, expected struct PrefsPatch with 12 elements"},
      {R"({"patch": [null,null,null,null,null,null,null,null,null,null,null,null,null]})", nullptr,
       "patch 解析失败：invalid length 13, expected fewer elements in array"},
      {R"({"patch": {"theme": "dark", "Theme": "dark"}})", nullptr,
       "patch 解析失败：unknown field `Theme`, expected one of `audioSource`, `deviceId`, `translateEngine`, "
       "`sourceLang`, `zhScript`, `endpoint`, `theme`, `sidebarVisible`, `onboardingDone`, `asrModelTier`, "
       "`mtModelTier`, `analyticsEnabled`"},
      {R"({"patch": {"zhScript": "x", "audioSource": 5}})", nullptr,
       "patch 解析失败：invalid type: integer `5`, expected a string"},
      {R"({"patch": {"theme": "blue"}})", nullptr,
       "patch 解析失败：unknown variant `blue`, expected one of `system`, `light`, `dark`"},
      {R"({"patch": {"theme": 3}})", nullptr, "patch 解析失败：invalid type: integer `3`, expected string or map"},
      {R"({"patch": {"theme": {}}})", nullptr, "patch 解析失败：invalid value: map, expected map with a single key"},
      {R"({"patch": {"theme": {"dark": null, "light": null}}})", nullptr,
       "patch 解析失败：invalid value: map, expected map with a single key"},
      {R"({"patch": {"theme": {"dark": null}}})", [](auto& p) { p.theme = Theme::Dark; }, nullptr},
      {R"({"patch": {"endpoint": {"trailingSilenceMs": 1000}}})",
       [](auto& p) { p.endpoint = EndpointConfig{1000, 8000}; }, nullptr},
      {R"({"patch": {"endpoint": {}}})", [](auto& p) { p.endpoint = EndpointConfig{}; }, nullptr},
      {R"({"patch": {"endpoint": null}})", [](auto&) {}, nullptr},
      {R"({"patch": {"endpoint": [1500]}})", [](auto& p) { p.endpoint = EndpointConfig{1500, 8000}; }, nullptr},
      {R"({"patch": {"deviceId": null}})", [](auto&) {}, nullptr},
      {R"({"patch": {"deviceId": ""}})", [](auto& p) { p.device_id = ""; }, nullptr},
      {R"({"patch": {"audioSource": "system"}})", [](auto& p) { p.unknown_audio_source = "system"; }, nullptr},
      {R"({"patch": {"audioSource": "mix"}})", [](auto& p) { p.audio_source = AudioSourceKind::Mix; }, nullptr},
      {R"({"patch": {"audioSource": null}})", [](auto&) {}, nullptr},
      {R"({"patch": {"sidebarVisible": 1}})", nullptr, "patch 解析失败：invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = prefs_patch_arg(json::parse(c.args));
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      PrefsPatch want;
      c.want(want);
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(OverlayConfigArg, ReadsOrRefuses) {
  // Ten keys for a record of nine fields: shadow belongs to none, and the read still succeeds.
  // Unknown keys are skipped here, whereas a patch refuses them.
  const json full = {{"enable", true},        {"mode", "locked"},      {"alwaysOnTop", false},
                     {"opacity", 150},        {"fontSize", 22},        {"fontColor", "#FFF"},
                     {"bgColor", "#101018"},  {"maxLines", 6},         {"glow", true},
                     {"shadow", true}};
  // The doubled braces build an object with the one key config, since nlohmann::json takes a list
  // of pairs that start with a string as an object.
  auto got = overlay_config_arg({{"config", full}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->opacity, 150);  // brought to 100 only by normalize_overlay_config
  EXPECT_EQ(got->mode, OverlayMode::Locked);
  EXPECT_EQ(got->font_color, "#FFF");

  struct Bad {
    json config;
    std::string error;
  };
  // Two fields are removed but only mode is reported. The check follows the order of the record,
  // not the alphabet, where glow would come first.
  json no_mode = full;
  no_mode.erase("mode");
  no_mode.erase("glow");
  json too_big = full;
  // Opacity is read as an unsigned 8-bit number: 300 exceeds 255 and is refused, while the 150
  // above fits and is read as it stands.
  too_big["opacity"] = 300;
  json fraction = full;
  // A fraction is refused, not rounded or cut to 60.
  fraction["opacity"] = 60.5;
  const Bad bad[] = {
      {no_mode, "config 解析失败：missing field `mode`"},
      {too_big, "config 解析失败：invalid value: integer `300`, expected u8"},
      {fraction, "config 解析失败：invalid type: floating point `60.5`, expected u8"},
      {json::parse(R"([true,"edit",true,60,22,"#ffffff","#101018",6,true,1])"),
       "config 解析失败：invalid length 10, expected fewer elements in array"},
      {json::parse(R"([true,"edit",true,60,22,"#ffffff","#101018",6])"),
       "config 解析失败：invalid length 8, expected struct OverlayConfig with 9 elements"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.config.dump());
    auto r = overlay_config_arg({{"config", b.config}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), b.error);
  }
  // The overlay has no defaults to fall back on here, so a missing config is an error, unlike in
  // session_config_arg.
  EXPECT_EQ(overlay_config_arg(json::object()).error(), "缺少 config");
}

// A missing config and an empty one both give the default session, yet an explicit null is
// refused.
TEST(SessionConfigArg, ReadsOrRefuses) {
  struct Case {
    const char* args;
    std::function<void(SessionConfig&)> want;
    const char* error;
  };
  // Session records may be partial, because absent fields take their defaults: [] and [{}, {}]
  // both give the default session, and only a third entry has nowhere to go. RemoteApiConfig is
  // stricter, so two entries or a missing timeoutMs fail. Null is accepted for modelDir and
  // remoteApi, which are optional, but not for sourceLang. The unknown key x is skipped.
  const Case cases[] = {
      {R"({})", [](auto&) {}, nullptr},
      {R"({"config": {}})", [](auto&) {}, nullptr},
      {R"({"config": []})", [](auto&) {}, nullptr},
      {R"({"config": [{}, {}]})", [](auto&) {}, nullptr},
      {R"({"config": [{}, {}, {}]})", nullptr, "config 解析失败：invalid length 3, expected fewer elements in array"},
      {R"({"config": null})", nullptr, "config 解析失败：invalid type: null, expected struct SessionConfig"},
      {R"({"config": "x"})", nullptr, "config 解析失败：invalid type: string \"x\", expected struct SessionConfig"},
      {R"({"config": {"translate": {"engine": "off"}}})",
       [](auto& c) { c.translate.engine = TranslateEngine::Off; }, nullptr},
      {R"({"config": {"translate": {"engine": {"off": null}}}})",
       [](auto& c) { c.translate.engine = TranslateEngine::Off; }, nullptr},
      {R"({"config": {"translate": {"sourceLang": null}}})", nullptr,
       "config 解析失败：invalid type: null, expected a string"},
      {R"({"config": {"asr": {"modelDir": null, "remoteApi": null}}})", [](auto&) {}, nullptr},
      {R"({"config": {"asr": {"modelDir": "/m", "remoteApi": {"endpoint": "e", "apiKeyRef": "r", "timeoutMs": 5}}}})",
       [](auto& c) {
         c.asr.model_dir = "/m";
         c.asr.remote_api = RemoteApiConfig{"e", "r", 5};
       },
       nullptr},
      {R"({"config": {"asr": {"remoteApi": ["e", "r"]}}})", nullptr,
       "config 解析失败：invalid length 2, expected struct RemoteApiConfig with 3 elements"},
      {R"({"config": {"asr": {"endpoint": {"trailingSilenceMs": "x"}}}})", nullptr,
       "config 解析失败：invalid type: string \"x\", expected u32"},
      {R"({"config": {"asr": {"remoteApi": {"endpoint": "e", "apiKeyRef": "r"}}}})", nullptr,
       "config 解析失败：missing field `timeoutMs`"},
      {R"({"config": {"asr": {"engineType": "whisper"}}})", nullptr,
       "config 解析失败：unknown variant `whisper`, expected one of `local-streaming`, `local-whisper`, "
       "`mac-native`, `remote-api`"},
      {R"({"config": {"asr": {"engineType": "mac-native", "sourceLang": "en"}, "x": 1}})",
       [](auto& c) {
         c.asr.engine_type = EngineType::MacNative;
         c.asr.source_lang = "en";
       },
       nullptr},
      {R"({"config": {"asr": ["local-whisper", "en", "en", null, null, [1]]}})",
       [](auto& c) {
         c.asr.engine_type = EngineType::LocalWhisper;
         // Both languages default to zh, so en shows that each array entry reached its field by
         // position.
         c.asr.source_lang = "en";
         c.asr.target_lang = "en";
         // [1] gives only the trailing silence and the maximum stays 8000. The 1 is not raised to
         // 200, because reading does not clamp.
         c.asr.endpoint = EndpointConfig{1, 8000};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const json args = json::parse(c.args);
    auto got = session_config_arg(args);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      // The defaults are built anew for each row, so the edits of one row cannot reach the next.
      SessionConfig want = default_session_config();
      c.want(want);
      EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(args, json::parse(c.args));  // the arguments stay whole
  }
}

TEST(RecordReaders, EndpointAndRemoteApiDirectly) {
  EXPECT_EQ(*endpoint_config_from_value(json::parse(R"({"maxUtteranceMs": 3000})")), (EndpointConfig{800, 3000}));
  // Called directly, a record reader returns the bare error; the argument readers put "config
  // 解析失败：" in front of it.
  EXPECT_EQ(endpoint_config_from_value(json(true)).error().to_string(),
            "invalid type: boolean `true`, expected struct EndpointConfig");
  // A negative number is refused instead of wrapping to a large unsigned one.
  EXPECT_EQ(remote_api_config_from_value(json::parse(R"({"endpoint": "e", "apiKeyRef": "r", "timeoutMs": -1})"))
                .error()
                .to_string(),
            "invalid value: integer `-1`, expected u32");
  // Two entries suffice: engine off and source language zh come from the array, and the rest keep
  // their defaults.
  EXPECT_EQ(*translate_config_from_value(json::parse(R"(["off", "zh"])")),
            (TranslateConfig{TranslateEngine::Off, "zh", "zh", ZhScript::Simplified, std::nullopt}));
  EXPECT_EQ(*asr_config_from_value(json::object()), default_asr_config());
}

TEST(RecordReaders, ValueFormsRoundTrip) {
  // Opacity 255, font size 0 and 65535 lines are outside the normalised ranges and must still come
  // back unchanged, since neither writing nor reading normalises. The quote and backslash test the
  // escaping-prone characters in a text field.
  OverlayConfig o{false, OverlayMode::Locked, false, 255, 0, "", "\"\\", 65535, false};
  EXPECT_EQ(*overlay_config_from_value(overlay_config_to_json_value(o)), o);
  EXPECT_EQ(*overlay_config_from_value(overlay_config_to_json_value(default_overlay_config())),
            default_overlay_config());
  // The largest 32-bit value must survive without turning negative or losing digits.
  EndpointConfig e{0, 4294967295u};
  EXPECT_EQ(*endpoint_config_from_value(endpoint_config_to_json_value(e)), e);
  // The answer of prefs_get carries the same forms: its parts read back.
  const json prefs = prefs_to_json_value(default_prefs());
  EXPECT_EQ(*overlay_config_from_value(prefs["overlay"]), default_overlay_config());
  EXPECT_EQ(*endpoint_config_from_value(prefs["endpoint"]), EndpointConfig{});
  EXPECT_EQ(string_to_json_value("设备"), json("设备"));
  EXPECT_TRUE(window_geometry_to_json_value(std::nullopt).is_null());
}
