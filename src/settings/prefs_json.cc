/*
 * Converts Preferences to and from JSON. On the way in, each record reader builds a table of
 * JsonField entries, whose callbacks store into the caller's record, and hands it to
 * JsonReader::read_struct; the record readers nest, and parse_prefs_json sits at the top. On the
 * way out there are two independent routes: PrettyObject and plain appending produce text in a
 * fixed key order, while the *_to_json_value functions build nlohmann::json values. The key
 * spellings are repeated in the readers and in each writer, so adding or renaming a setting means
 * changing all of them together.
 */
#include <climits>

#include "internal/record_json.h"
#include "settings.h"

namespace settings {

// map runs the lambda only when the read succeeded, so on an error out keeps its earlier value and
// the error goes to the caller unchanged.
JsonResult<void> read_string_into(JsonReader& r, std::string& out) {
  return r.read_string().map([&](std::string s) { out = std::move(s); });
}

JsonResult<void> read_bool_into(JsonReader& r, bool& out) {
  return r.read_bool().map([&](bool b) { out = b; });
}

// Accepts null or a string. read_null is asked first: an error is passed on, true means the null
// was read and out becomes empty, and false means the value is still to be read as a string. An
// empty string is stored as such, not turned into an absent value.
JsonResult<void> read_optional_string_into(JsonReader& r, std::optional<std::string>& out) {
  auto null = r.read_null();
  if (!null) return tl::unexpected(null.error());
  if (*null) {
    out.reset();
    return {};
  }
  return r.read_string().map([&](std::string s) { out = std::move(s); });
}

namespace {

// The cast to T relies on read_unsigned keeping v at or below max, so a caller must pass a max
// that fits T: 255 for a std::uint8_t such as opacity, 65535 for the std::uint16_t max_lines.
template <typename T>
JsonResult<void> read_uint_into(JsonReader& r, T& out, std::uint64_t max, std::string_view name) {
  return r.read_unsigned(max, name).map([&](std::uint64_t v) { out = static_cast<T>(v); });
}

JsonResult<void> read_u32(JsonReader& r, std::uint32_t& out) { return read_uint_into(r, out, UINT32_MAX, "u32"); }

JsonResult<void> read_window_pos(JsonReader& r, WindowPos& out) {
  // Builds the callback for one coordinate. The inner lambda refers to the field passed in, out.x
  // or out.y, and not to anything local to i32, so it is still valid when read_struct calls it
  // later. Negative positions are allowed, unlike sizes, which go through read_u32.
  auto i32 = [](std::int32_t& v) {
    return [&v](JsonReader& r) {
      return r.read_signed(INT32_MIN, INT32_MAX, "i32").map([&](std::int64_t x) { v = static_cast<std::int32_t>(x); });
    };
  };
  const JsonField fields[] = {
      {"x", Presence::Required, i32(out.x)},
      {"y", Presence::Required, i32(out.y)},
  };
  return r.read_struct("WindowPos", fields);
}

JsonResult<void> read_window_size(JsonReader& r, WindowSize& out) {
  const JsonField fields[] = {
      {"width", Presence::Required, [&](JsonReader& r) { return read_u32(r, out.width); }},
      {"height", Presence::Required, [&](JsonReader& r) { return read_u32(r, out.height); }},
  };
  return r.read_struct("WindowSize", fields);
}

JsonResult<void> read_window_geometry(JsonReader& r, WindowGeometry& out) {
  const JsonField fields[] = {
      {"position", Presence::Required, [&](JsonReader& r) { return read_window_pos(r, out.position); }},
      {"size", Presence::Required, [&](JsonReader& r) { return read_window_size(r, out.size); }},
  };
  return r.read_struct("WindowGeometry", fields);
}

// Walks the object by hand instead of through a JsonField table because the keys are action ids
// and not a fixed set. A failure partway leaves the entries read so far in out; parse_prefs_json
// then drops the whole record.
JsonResult<void> read_shortcuts(JsonReader& r, std::map<std::string, std::string>& out) {
  if (auto b = r.begin_object("a map"); !b) return b;
  // Cleared only once the object has been opened, so a value of the wrong kind leaves out
  // untouched.
  out.clear();
  for (;;) {
    auto key = r.next_key();
    if (!key) return tl::unexpected(key.error());
    // A successful read without a key marks the end of the object; an empty object gets here at
    // once and gives an empty map.
    if (!*key) return {};
    auto value = r.read_string();
    if (!value) return tl::unexpected(value.error());
    out[std::move(**key)] = std::move(*value);  // a repeated id: the later accelerator wins
  }
}

}  // namespace

JsonResult<void> read_endpoint_config(JsonReader& r, EndpointConfig& out) {
  out = EndpointConfig{};  // an absent key takes its own default, never an earlier value
  const JsonField fields[] = {
      {"trailingSilenceMs", Presence::Defaulted, [&](JsonReader& r) { return read_u32(r, out.trailing_silence_ms); }},
      {"maxUtteranceMs", Presence::Defaulted, [&](JsonReader& r) { return read_u32(r, out.max_utterance_ms); }},
  };
  return r.read_struct("EndpointConfig", fields);
}

// With every key required there is no default to fall back on, so out is not reset first as in
// read_endpoint_config. The numeric limits are the widths of the fields, not the display ranges:
// an opacity of 200 is within 255 and is kept here, and only normalize_overlay_config brings it
// down to 100.
JsonResult<void> read_overlay_config(JsonReader& r, OverlayConfig& out) {
  const JsonField fields[] = {
      {"enable", Presence::Required, [&](JsonReader& r) { return read_bool_into(r, out.enable); }},
      {"mode", Presence::Required, [&](JsonReader& r) { return read_enum_into(r, out.mode); }},
      {"alwaysOnTop", Presence::Required, [&](JsonReader& r) { return read_bool_into(r, out.always_on_top); }},
      {"opacity", Presence::Required, [&](JsonReader& r) { return read_uint_into(r, out.opacity, 255, "u8"); }},
      {"fontSize", Presence::Required, [&](JsonReader& r) { return read_uint_into(r, out.font_size, 255, "u8"); }},
      {"fontColor", Presence::Required, [&](JsonReader& r) { return read_string_into(r, out.font_color); }},
      {"bgColor", Presence::Required, [&](JsonReader& r) { return read_string_into(r, out.bg_color); }},
      {"maxLines", Presence::Required, [&](JsonReader& r) { return read_uint_into(r, out.max_lines, 65535, "u16"); }},
      {"glow", Presence::Required, [&](JsonReader& r) { return read_bool_into(r, out.glow); }},
  };
  return r.read_struct("OverlayConfig", fields);
}

// Starts from the defaults and overwrites a field only when its key is read, so a file holding
// just "theme" gives the default record with that theme. The callbacks refer to the local p, which
// is safe because read_struct uses them before this function returns. The first error ends the
// parse, and the partly filled p is never handed out.
JsonResult<Preferences> parse_prefs_json(std::string_view text) {
  Preferences p = default_prefs();
  JsonReader r(text);
  const JsonField fields[] = {
      {"audioSource", Presence::Defaulted,
       [&](JsonReader& r) {
         // A text no source has reads as the default: the file stays usable.
         return r.read_string().map([&](const std::string& s) {
           p.audio_source = audio_source_from_text(s).value_or(default_prefs().audio_source);
         });
       }},
      {"deviceId", Presence::Defaulted, [&](JsonReader& r) { return read_optional_string_into(r, p.device_id); }},
      {"translateEngine", Presence::Defaulted, [&](JsonReader& r) { return read_enum_into(r, p.translate_engine); }},
      {"sourceLang", Presence::Defaulted, [&](JsonReader& r) { return read_string_into(r, p.source_lang); }},
      {"zhScript", Presence::Defaulted, [&](JsonReader& r) { return read_enum_into(r, p.zh_script); }},
      {"overlay", Presence::Defaulted, [&](JsonReader& r) { return read_overlay_config(r, p.overlay); }},
      {"theme", Presence::Defaulted, [&](JsonReader& r) { return read_enum_into(r, p.theme); }},
      {"sidebarVisible", Presence::Defaulted, [&](JsonReader& r) { return read_bool_into(r, p.sidebar_visible); }},
      {"shortcuts", Presence::Defaulted, [&](JsonReader& r) { return read_shortcuts(r, p.shortcuts); }},
      {"endpoint", Presence::Defaulted, [&](JsonReader& r) { return read_endpoint_config(r, p.endpoint); }},
      {"overlayGeometry", Presence::Defaulted,
       [&](JsonReader& r) -> JsonResult<void> {
         auto null = r.read_null();
         if (!null) return tl::unexpected(null.error());
         if (*null) {
           p.overlay_geometry.reset();
           return {};
         }
         // Filled on the side, so p receives a geometry only after both position and size have
         // been read.
         WindowGeometry g;
         if (auto ok = read_window_geometry(r, g); !ok) return ok;
         p.overlay_geometry = g;
         return {};
       }},
      {"onboardingDone", Presence::Defaulted, [&](JsonReader& r) { return read_bool_into(r, p.onboarding_done); }},
      {"asrModelTier", Presence::Defaulted, [&](JsonReader& r) { return read_enum_into(r, p.asr_model_tier); }},
      {"mtModelTier", Presence::Defaulted, [&](JsonReader& r) { return read_enum_into(r, p.mt_model_tier); }},
      {"analyticsEnabled", Presence::Defaulted, [&](JsonReader& r) { return read_bool_into(r, p.analytics_enabled); }},
  };
  // finish runs only after the top-level object was read without error; its own error is reported
  // in the same way.
  auto ok = r.read_struct("Preferences", fields).and_then([&] { return r.finish(); });
  if (!ok) return tl::unexpected(ok.error());
  return p;
}

// ---- Writing ----

namespace {

// A tiny pretty printer: members in the order they are added.
class PrettyObject {
 public:
  PrettyObject(std::string& out, int level) : out_(out), level_(level) {}
  void key(std::string_view k) {
    out_ += first_ ? "{\n" : ",\n";
    first_ = false;
    // Members stand one step deeper than the closing brace: at level 1 they get 2 * (1 + 1) = 4
    // spaces, and close() puts the brace after 2.
    out_.append(static_cast<std::size_t>(2 * (level_ + 1)), ' ');
    out_ += json_quote(k);
    out_ += ": ";
  }
  // The value goes out as it is, so it must already be JSON text; plain strings belong in str(),
  // which quotes them.
  void raw(std::string_view k, std::string_view value) {
    key(k);
    out_ += value;
  }
  void str(std::string_view k, std::string_view value) { raw(k, json_quote(value)); }
  void boolean(std::string_view k, bool v) { raw(k, v ? "true" : "false"); }
  template <typename N>
  void number(std::string_view k, N v) {
    raw(k, std::to_string(v));
  }
  void close() {
    // The opening brace is written by the first key(), so an object without members has none yet
    // and gets both braces here, on one line.
    if (first_) {
      out_ += "{}";
      return;
    }
    out_ += "\n";
    out_.append(static_cast<std::size_t>(2 * level_), ' ');
    out_ += "}";
  }

 private:
  std::string& out_;
  int level_;
  bool first_ = true;
};

}  // namespace

std::string prefs_to_pretty_json(const Preferences& p) {
  std::string out;
  PrettyObject top(out, 0);
  top.str("audioSource", to_text(p.audio_source));
  // An absent device is written as null instead of being left out; read_optional_string_into turns
  // it back into an empty optional.
  top.raw("deviceId", p.device_id ? json_quote(*p.device_id) : "null");
  top.str("translateEngine", to_text(p.translate_engine));
  top.str("sourceLang", p.source_lang);
  top.str("zhScript", to_text(p.zh_script));
  top.key("overlay");
  {
    PrettyObject o(out, 1);
    o.boolean("enable", p.overlay.enable);
    o.str("mode", to_text(p.overlay.mode));
    o.boolean("alwaysOnTop", p.overlay.always_on_top);
    o.number("opacity", static_cast<unsigned>(p.overlay.opacity));
    o.number("fontSize", static_cast<unsigned>(p.overlay.font_size));
    o.str("fontColor", p.overlay.font_color);
    o.str("bgColor", p.overlay.bg_color);
    o.number("maxLines", static_cast<unsigned>(p.overlay.max_lines));
    o.boolean("glow", p.overlay.glow);
    o.close();
  }
  top.str("theme", to_text(p.theme));
  top.boolean("sidebarVisible", p.sidebar_visible);
  top.key("shortcuts");
  {
    PrettyObject s(out, 1);
    // std::map iterates in key order, so the same shortcuts give the same bytes however they were
    // added.
    for (const auto& [id, accel] : p.shortcuts) s.str(id, accel);
    s.close();
  }
  top.key("endpoint");
  {
    PrettyObject e(out, 1);
    e.number("trailingSilenceMs", p.endpoint.trailing_silence_ms);
    e.number("maxUtteranceMs", p.endpoint.max_utterance_ms);
    e.close();
  }
  top.key("overlayGeometry");
  if (p.overlay_geometry) {
    PrettyObject g(out, 1);
    g.key("position");
    {
      PrettyObject pos(out, 2);
      pos.number("x", p.overlay_geometry->position.x);
      pos.number("y", p.overlay_geometry->position.y);
      pos.close();
    }
    g.key("size");
    {
      PrettyObject size(out, 2);
      size.number("width", p.overlay_geometry->size.width);
      size.number("height", p.overlay_geometry->size.height);
      size.close();
    }
    g.close();
  } else {
    out += "null";
  }
  top.boolean("onboardingDone", p.onboarding_done);
  top.str("asrModelTier", to_text(p.asr_model_tier));
  top.str("mtModelTier", to_text(p.mt_model_tier));
  top.boolean("analyticsEnabled", p.analytics_enabled);
  top.close();
  return out;
}

// Appends the text directly because a nlohmann::json object would sort the keys. The first member
// carries no comma and the others bring their own, so a new field belongs after "enable".
std::string overlay_config_to_compact_json(const OverlayConfig& c) {
  std::string out = "{";
  out += "\"enable\":" + std::string(c.enable ? "true" : "false");
  out += ",\"mode\":" + json_quote(to_text(c.mode));
  out += ",\"alwaysOnTop\":" + std::string(c.always_on_top ? "true" : "false");
  // std::to_string promotes the std::uint8_t to int, so 60 comes out as the digits 60 and not as a
  // character.
  out += ",\"opacity\":" + std::to_string(c.opacity);
  out += ",\"fontSize\":" + std::to_string(c.font_size);
  out += ",\"fontColor\":" + json_quote(c.font_color);
  out += ",\"bgColor\":" + json_quote(c.bg_color);
  out += ",\"maxLines\":" + std::to_string(c.max_lines);
  out += ",\"glow\":" + std::string(c.glow ? "true" : "false");
  out += "}";
  return out;
}

nlohmann::json overlay_config_to_json_value(const OverlayConfig& c) {
  // nlohmann::json turns a braced list into an object only if each element is a pair starting with
  // a string; one entry of another shape would make the whole value an array.
  return nlohmann::json{{"enable", c.enable},       {"mode", to_text(c.mode)},   {"alwaysOnTop", c.always_on_top},
                        {"opacity", c.opacity},     {"fontSize", c.font_size},   {"fontColor", c.font_color},
                        {"bgColor", c.bg_color},    {"maxLines", c.max_lines},   {"glow", c.glow}};
}

nlohmann::json endpoint_config_to_json_value(const EndpointConfig& c) {
  return nlohmann::json{{"trailingSilenceMs", c.trailing_silence_ms}, {"maxUtteranceMs", c.max_utterance_ms}};
}

nlohmann::json window_geometry_to_json_value(const std::optional<WindowGeometry>& g) {
  if (!g) return nullptr;
  return nlohmann::json{{"position", {{"x", g->position.x}, {"y", g->position.y}}},
                        {"size", {{"width", g->size.width}, {"height", g->size.height}}}};
}

nlohmann::json string_to_json_value(std::string_view s) { return nlohmann::json(std::string(s)); }

nlohmann::json prefs_to_json_value(const Preferences& p) {
  // Made an object explicitly: a default-constructed value is null and would stay null when there
  // are no shortcuts to add.
  nlohmann::json shortcuts = nlohmann::json::object();
  for (const auto& [id, accel] : p.shortcuts) shortcuts[id] = accel;
  nlohmann::json v = nlohmann::json::object();
  v["audioSource"] = to_text(p.audio_source);
  // Both branches are wrapped in nlohmann::json because the conditional operator needs a common
  // type for the string and the null.
  v["deviceId"] = p.device_id ? nlohmann::json(*p.device_id) : nlohmann::json(nullptr);
  v["translateEngine"] = to_text(p.translate_engine);
  v["sourceLang"] = p.source_lang;
  v["zhScript"] = to_text(p.zh_script);
  v["overlay"] = overlay_config_to_json_value(p.overlay);
  v["theme"] = to_text(p.theme);
  v["sidebarVisible"] = p.sidebar_visible;
  v["shortcuts"] = std::move(shortcuts);
  v["endpoint"] = endpoint_config_to_json_value(p.endpoint);
  v["overlayGeometry"] = window_geometry_to_json_value(p.overlay_geometry);
  v["onboardingDone"] = p.onboarding_done;
  v["asrModelTier"] = to_text(p.asr_model_tier);
  v["mtModelTier"] = to_text(p.mt_model_tier);
  v["analyticsEnabled"] = p.analytics_enabled;
  return v;
}

}  // namespace settings
