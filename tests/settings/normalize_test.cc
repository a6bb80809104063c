/*
 * Pins the default settings records and the rules that bring values into their allowed form.
 * Changing preferences takes separate steps: validating judges a patch, applying copies the fields
 * it holds just as they are, and normalising then clamps or replaces what is out of range. Nested
 * overlay settings are left alone by the preference normaliser and have one of their own. Most
 * tests start from the defaults and change a few fields, so the expected results depend on the
 * default values checked first.
 */
#include <gtest/gtest.h>

#include "settings.h"

using namespace settings;

TEST(Defaults, RecordsHoldTheDocumentedValues) {
  const Preferences d = default_prefs();
  EXPECT_EQ(d.audio_source, AudioSourceKind::Loopback);
  EXPECT_EQ(d.device_id, std::nullopt);
  EXPECT_EQ(d.translate_engine, TranslateEngine::LocalNmt);
  EXPECT_EQ(d.source_lang, "en");
  EXPECT_EQ(d.zh_script, ZhScript::Simplified);
  EXPECT_EQ(d.theme, Theme::System);
  EXPECT_TRUE(d.sidebar_visible);
  EXPECT_TRUE(d.shortcuts.empty());
  EXPECT_EQ(d.overlay_geometry, std::nullopt);
  EXPECT_FALSE(d.onboarding_done);
  EXPECT_EQ(d.asr_model_tier, AsrModelTier::Builtin);
  EXPECT_EQ(d.mt_model_tier, MtModelTier::Base);
  EXPECT_TRUE(d.analytics_enabled);
  EXPECT_EQ(d.overlay, default_overlay_config());
  const OverlayConfig o = default_overlay_config();
  EXPECT_TRUE(o.enable);
  EXPECT_EQ(o.mode, OverlayMode::Edit);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_EQ(o.opacity, 60);
  EXPECT_EQ(o.font_size, 22);
  EXPECT_EQ(o.font_color, "#ffffff");
  EXPECT_EQ(o.bg_color, "#101018");
  EXPECT_EQ(o.max_lines, 6);
  EXPECT_TRUE(o.glow);
  // The defaults must pass through their own normalisers unchanged. A default moved outside its
  // limits fails here even if the value checks above are updated to match.
  EXPECT_EQ(normalize_overlay_config(default_overlay_config()), default_overlay_config());
  EXPECT_EQ(normalize_prefs(default_prefs()), default_prefs());
  const AsrConfig asr = default_asr_config();
  EXPECT_EQ(asr.engine_type, EngineType::LocalStreaming);
  // The recogniser's default source language is zh, unlike the en of the preferences and of
  // translation.
  EXPECT_EQ(asr.source_lang, "zh");
  EXPECT_EQ(asr.target_lang, "zh");
  EXPECT_EQ(asr.endpoint, (EndpointConfig{800, 8000}));
  // The endpoint values are held both in the preferences and in the recogniser's config, and the
  // two must start out equal.
  EXPECT_EQ(default_prefs().endpoint, asr.endpoint);
  const TranslateConfig tr = default_translate_config();
  EXPECT_EQ(tr.engine, TranslateEngine::LocalNmt);
  EXPECT_EQ(tr.source_lang, "en");
  EXPECT_EQ(tr.target_lang, "zh");
  EXPECT_EQ(tr.zh_script, ZhScript::Simplified);
  EXPECT_EQ(default_session_config(), (SessionConfig{asr, tr}));
}

TEST(Enums, TextsConvertBothWays) {
  EXPECT_EQ(to_text(TranslateEngine::RemoteApi), "remote-api");
  EXPECT_EQ(to_text(EngineType::MacNative), "mac-native");
  EXPECT_EQ(to_text(AsrModelTier::HighAccuracy), "high-accuracy");
  EXPECT_EQ(theme_from_text("dark"), Theme::Dark);
  // Texts are matched exactly, with no folding of case.
  EXPECT_EQ(theme_from_text("Dark"), std::nullopt);
  EXPECT_EQ(mt_model_tier_from_text("big"), MtModelTier::Big);
  EXPECT_EQ(overlay_mode_from_text("locked"), OverlayMode::Locked);
  EXPECT_EQ(engine_type_from_text("whisper"), std::nullopt);
  EXPECT_EQ(to_text(AudioSourceKind::Loopback), "loopback");
  EXPECT_EQ(audio_source_from_text("mix"), AudioSourceKind::Mix);
}

// A command's "source" and QUILLMERE_SOURCE: only the exact texts name a
// source, anything else is the microphone.
TEST(Enums, AudioSourceOrMicTakesOnlyExactTexts) {
  const std::pair<std::optional<std::string>, AudioSourceKind> cases[] = {
      {"mic", AudioSourceKind::Mic},       {"loopback", AudioSourceKind::Loopback}, {"mix", AudioSourceKind::Mix},
      {"Loopback", AudioSourceKind::Mic},  {" mix", AudioSourceKind::Mic},          {"", AudioSourceKind::Mic},
      {std::nullopt, AudioSourceKind::Mic}};
  for (const auto& [v, k] : cases) EXPECT_EQ(audio_source_or_mic(v), k) << v.value_or("<unset>");
}

TEST(Endpoint, ClampKeepsTheRecognisersRanges) {
  // The two fields are clamped separately, with inclusive bounds: trailing silence to 200..2000
  // and the longest utterance to 2000..20000. So {0, 0} becomes {200, 2000}, and {2001,
  // 4294967295} becomes {2000, 20000}.
  const std::pair<EndpointConfig, EndpointConfig> cases[] = {
      {{0, 0}, {200, 2000}}, {{200, 20000}, {200, 20000}}, {{800, 8000}, {800, 8000}},
      {{2001, 4294967295u}, {2000, 20000}}};
  for (const auto& [in, want] : cases) EXPECT_EQ(clamp_endpoint(in), want);
}

TEST(NormalizePrefs, BringsValuesIntoRange) {
  struct Case {
    const char* what;
    std::function<void(Preferences&)> in;
    std::function<void(Preferences&)> want;
  };
  // An empty want means that the result equals the defaults: "auto" falls back to en, and an empty
  // device becomes no device, while a single blank is kept. Window width is clamped to 320..4096
  // and height to 80..2160, so {100, 3000} becomes {320, 2160}. Negative positions stay, since a
  // window may lie on a screen left of or above the main one.
  const Case cases[] = {
      {"mix stays", [](auto& p) { p.audio_source = AudioSourceKind::Mix; },
       [](auto& p) { p.audio_source = AudioSourceKind::Mix; }},
      {"EN", [](auto& p) { p.source_lang = "EN"; }, [](auto&) {}},
      {"auto", [](auto& p) { p.source_lang = "auto"; }, [](auto&) {}},
      {"zh stays", [](auto& p) { p.source_lang = "zh"; }, [](auto& p) { p.source_lang = "zh"; }},
      {"empty device", [](auto& p) { p.device_id = ""; }, [](auto&) {}},
      {"blank device", [](auto& p) { p.device_id = " "; }, [](auto& p) { p.device_id = " "; }},
      {"silence 0", [](auto& p) { p.endpoint = {0, 1999}; }, [](auto& p) { p.endpoint = {200, 2000}; }},
      {"bounds stay", [](auto& p) { p.endpoint = {200, 20000}; }, [](auto& p) { p.endpoint = {200, 20000}; }},
      {"silence 2001", [](auto& p) { p.endpoint = {2001, 4294967295u}; }, [](auto& p) { p.endpoint = {2000, 20000}; }},
      {"geometry", [](auto& p) { p.overlay_geometry = WindowGeometry{{-5, -7}, {100, 3000}}; },
       [](auto& p) { p.overlay_geometry = WindowGeometry{{-5, -7}, {320, 2160}}; }},
      {"geometry upper", [](auto& p) { p.overlay_geometry = WindowGeometry{{0, 0}, {5000, 10}}; },
       [](auto& p) { p.overlay_geometry = WindowGeometry{{0, 0}, {4096, 80}}; }},
      {"overlay untouched", [](auto& p) { p.overlay.opacity = 255; }, [](auto& p) { p.overlay.opacity = 255; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both records start as the defaults and are compared whole, so a change to a field that the
    // row does not mention also fails.
    Preferences in = default_prefs(), want = default_prefs();
    c.in(in);
    c.want(want);
    EXPECT_EQ(normalize_prefs(in), want);
  }
}

TEST(NormalizeOverlay, ClampsAndFixesColours) {
  OverlayConfig c = default_overlay_config();
  c.opacity = 255;
  c.font_size = 0;
  c.max_lines = 0;
  // The colour is trimmed, lowered and doubled from three digits to six. The word red below is no
  // hex colour, so the background falls back to its default.
  c.font_color = " #FFF ";
  c.bg_color = "red";
  // The result is a separate record, so c can be edited and normalised again below.
  OverlayConfig n = normalize_overlay_config(c);
  EXPECT_EQ(n.opacity, 100);
  EXPECT_EQ(n.font_size, 10);
  EXPECT_EQ(n.max_lines, 1);
  EXPECT_EQ(n.font_color, "#ffffff");
  EXPECT_EQ(n.bg_color, "#101018");
  // These values lie one step outside the limits: 9 rises to 10, 21 lines fall to 20 and, further
  // down, 49 falls to 48.
  c.font_size = 9;
  c.max_lines = 21;
  EXPECT_EQ(normalize_overlay_config(c).font_size, 10);
  EXPECT_EQ(normalize_overlay_config(c).max_lines, 20);
  c.font_size = 49;
  EXPECT_EQ(normalize_overlay_config(c).font_size, 48);
}

TEST(NormalizeHexColor, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // FB is the fallback, handed back exactly as passed in. Outer white space is trimmed, including
  // the ideographic and no-break spaces, and then all leading # signs are dropped. What remains
  // must be 3 or 6 hex digits: AbC becomes #aabbcc, while 5 or 7 digits fail. The blank in "# fff"
  // comes after the sign, so it is not trimmed and the text is refused.
  const Case cases[] = {
      {" #FFF ", "#ffffff"},       {"##12ab3C", "#12ab3c"},       {"fff", "#ffffff"},
      {"AbC", "#aabbcc"},          {"\u3000#abc\u00a0", "#aabbcc"}, {"#12345", "FB"},
      {"", "FB"},                  {"#ggg", "FB"},                {"red", "FB"},
      {"#", "FB"},                 {"#1234567", "FB"},            {"# fff", "FB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_hex_color(c.in, "FB"), c.out);
  }
}

TEST(PrefsPatch, ValidateReportsSourceFirst) {
  PrefsPatch p;
  EXPECT_TRUE(validate_prefs_patch(p).has_value());
  p.source_lang = "auto";
  EXPECT_EQ(validate_prefs_patch(p).error(), "未知源语言 auto（auto 尚未实现）");
  p.unknown_audio_source = "system";
  // The bad source language is still in the patch, so this shows that the audio source is checked
  // first.
  EXPECT_EQ(validate_prefs_patch(p).error(), "未知音源 system");
  p = PrefsPatch{};
  p.audio_source = AudioSourceKind::Mix;
  p.source_lang = "zh";
  EXPECT_TRUE(validate_prefs_patch(p).has_value());
}

TEST(PrefsPatch, ApplyCopiesPresentFieldsOnly) {
  Preferences prefs = default_prefs();
  // Values other than the defaults, so that an empty patch which reset the device or the shortcuts
  // would be noticed.
  prefs.device_id = "dev";
  prefs.shortcuts["a"] = "b";
  apply_prefs_patch(PrefsPatch{}, prefs);
  Preferences unchanged = default_prefs();
  unchanged.device_id = "dev";
  unchanged.shortcuts["a"] = "b";
  EXPECT_EQ(prefs, unchanged);

  PrefsPatch p;
  p.audio_source = AudioSourceKind::Mic;
  // An empty text counts as a present field and is copied as it is. Only normalize_prefs turns it
  // into no device, as checked below.
  p.device_id = "";
  p.translate_engine = TranslateEngine::Off;
  p.source_lang = "zh";
  p.zh_script = ZhScript::Traditional;
  p.endpoint = EndpointConfig{1000, 8000};
  p.theme = Theme::Light;
  p.sidebar_visible = false;
  p.onboarding_done = true;
  p.asr_model_tier = AsrModelTier::HighAccuracy;
  p.mt_model_tier = MtModelTier::Big;
  p.analytics_enabled = false;
  apply_prefs_patch(p, prefs);
  EXPECT_EQ(prefs.audio_source, AudioSourceKind::Mic);
  EXPECT_EQ(prefs.device_id, "");
  EXPECT_EQ(normalize_prefs(prefs).device_id, std::nullopt);
  EXPECT_EQ(prefs.translate_engine, TranslateEngine::Off);
  EXPECT_EQ(prefs.zh_script, ZhScript::Traditional);
  EXPECT_EQ(prefs.endpoint, (EndpointConfig{1000, 8000}));
  EXPECT_EQ(prefs.theme, Theme::Light);
  EXPECT_FALSE(prefs.sidebar_visible);
  EXPECT_TRUE(prefs.onboarding_done);
  EXPECT_EQ(prefs.asr_model_tier, AsrModelTier::HighAccuracy);
  EXPECT_EQ(prefs.mt_model_tier, MtModelTier::Big);
  EXPECT_FALSE(prefs.analytics_enabled);
  // A patch has no field for shortcuts, so they must survive even when all its fields are set.
  EXPECT_EQ(prefs.shortcuts.at("a"), "b");
}

// Unlike a patch, this call always replaces the device along with the source. An empty text and an
// absent one both clear it at once, without normalising.
TEST(PrefsPatch, AudioSourceAndDevice) {
  Preferences p = default_prefs();
  set_audio_source_and_device(p, AudioSourceKind::Mix, "dev-1");
  EXPECT_EQ(p.audio_source, AudioSourceKind::Mix);
  EXPECT_EQ(p.device_id, "dev-1");
  set_audio_source_and_device(p, AudioSourceKind::Mic, "");
  EXPECT_EQ(p.device_id, std::nullopt);
  // A device is set again first, because the call before already cleared it and the next check
  // would otherwise prove nothing.
  set_audio_source_and_device(p, AudioSourceKind::Loopback, "dev-2");
  set_audio_source_and_device(p, AudioSourceKind::Loopback, std::nullopt);
  EXPECT_EQ(p.device_id, std::nullopt);
}
