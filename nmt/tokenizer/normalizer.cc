/*
 * Rewrites text before it is segmented, using a list of steps built from JSON. from_json hands the
 * definition to add, which calls itself for each Sequence member and appends the other types to
 * steps_ in execution order. apply feeds each step's output to the next, under one byte limit
 * taken from the original input. The steps share a dropped_front flag that is set but not cleared
 * again, since a lost first character stays lost for the later stages.
 */
#include "nmt/tokenizer/internal/normalizer.h"

#include <optional>

#include "base/utf8.h"
#include "nmt/tokenizer/internal/json_read.h"
#include "nmt/tokenizer/internal/utf8.h"

namespace nmt::tok {
namespace {

// As the Rust regex crate's escape(): every meta character gets a backslash,
// which Ruby-syntax Oniguruma reads as the literal character.
std::string escape_literal(std::string_view s) {
  // Working byte by byte cannot split a character, because the listed marks are ASCII and the
  // bytes of longer UTF-8 characters are not. For example, a+b becomes a\+b.
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> apply_replace(const ReplaceStep& r, std::string_view text,
                                         bool* dropped_front, std::size_t max_bytes) {
  const auto matches = r.pattern.find_all(text);
  if (matches.empty()) return std::string(text);
  // Sized before anything is built: one short rule over many matches is how
  // a few kilobytes of input would ask for gigabytes.
  std::size_t size = text.size();
  for (const auto& [s, e] : matches) {
    // Matches are disjoint and lie inside the text, so the subtraction cannot wrap. For "a  b"
    // with the match [1, 3) and a one-byte content the size is 4 - 2 + 1 = 3.
    size = size - (e - s) + r.content.size();
    if (size > max_bytes) return std::nullopt;
  }
  std::string out;
  out.reserve(size);
  std::size_t prev = 0;
  for (const auto& [s, e] : matches) {
    out.append(text.substr(prev, s - prev));
    // Only a non-empty match at 0 with empty content removes the first character without trace; an
    // empty match there takes nothing away.
    if (s == 0 && e > 0 && r.content.empty()) *dropped_front = true;
    out += r.content;
    prev = e;
  }
  out.append(text.substr(prev));
  return out;
}

std::string apply_strip(const StripStep& st, std::string_view text, bool* dropped_front) {
  std::size_t b = 0, e = text.size();
  if (st.left) {
    while (b < e) {
      const auto ch = base::utf8::decode(text, b);
      if (!base::utf8::is_white_space(ch.code_point)) break;
      b += ch.length;
    }
    if (b > 0) *dropped_front = true;
  }
  if (st.right) {
    while (e > b) {
      // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a whole character
      // is tested. For U+3000, which is E3 80 80, p moves from the last 80 to E3.
      std::size_t p = e - 1;
      while (p > b && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
      if (!base::utf8::is_white_space(base::utf8::decode(text, p).code_point)) break;
      e = p;
    }
  }
  return std::string(text.substr(b, e - b));
}

}  // namespace

tl::expected<Normalizer, std::string> Normalizer::from_json(const nlohmann::json& j) {
  Normalizer n;
  if (j.is_null()) return n;
  if (auto r = n.add(j); !r) return tl::unexpected(r.error());
  return n;
}

// Works depth first, so nested Sequences end up flat. After an error steps_ may hold the earlier
// members, and from_json then discards the whole object. A null member is an error, unlike a null
// definition at the top.
tl::expected<void, std::string> Normalizer::add(const nlohmann::json& j) {
  auto type = json_type(j, "normalizer");
  if (!type) return tl::unexpected(type.error());
  if (*type == "Sequence") {
    auto list = json_require(j, "normalizers", "Sequence normalizer");
    if (!list) return tl::unexpected(list.error());
    if (!(*list)->is_array()) {
      return tl::unexpected(std::string("Sequence normalizer: \"normalizers\" must be a list"));
    }
    for (const auto& member : **list) {
      if (auto r = add(member); !r) return r;
    }
    return {};
  }
  if (*type == "Precompiled") {
    auto cm = json_string(j, "precompiled_charsmap", "Precompiled normalizer");
    if (!cm) return tl::unexpected(cm.error());
    // An empty map means no change, so no step is added; parse would refuse it as too short.
    if (cm->empty()) return {};
    auto bytes = base64_decode(*cm);
    if (!bytes) return tl::unexpected(std::string("Precompiled normalizer: precompiled_charsmap is not base64"));
    auto map = CharsMap::parse(*bytes);
    if (!map) return tl::unexpected("Precompiled normalizer: " + map.error());
    steps_.push_back(PrecompiledStep{std::move(*map)});
    return {};
  }
  if (*type == "Replace") {
    auto found = json_require(j, "pattern", "Replace normalizer");
    if (!found) return tl::unexpected(found.error());
    const Json* pattern = *found;
    auto content = json_string(j, "content", "Replace normalizer");
    if (!content) return tl::unexpected(content.error());
    std::string source;
    // Exactly one key is allowed, so a pattern that names both String and Regex is refused instead
    // of one of them winning silently.
    if (pattern->is_object() && pattern->size() == 1 && pattern->contains("String") &&
        (*pattern)["String"].is_string()) {
      source = escape_literal((*pattern)["String"].get<std::string>());
    } else if (pattern->is_object() && pattern->size() == 1 && pattern->contains("Regex") &&
               (*pattern)["Regex"].is_string()) {
      source = (*pattern)["Regex"].get<std::string>();
    } else {
      return tl::unexpected(std::string("Replace normalizer: pattern must be {\"String\": …} or {\"Regex\": …}"));
    }
    auto re = Regex::compile(source);
    if (!re) return tl::unexpected("Replace normalizer: bad pattern: " + re.error());
    steps_.push_back(ReplaceStep{std::move(*re), std::move(*content)});
    return {};
  }
  if (*type == "Strip") {
    StripStep st;
    auto left = json_bool(j, "strip_left", "Strip normalizer");
    if (!left) return tl::unexpected(left.error());
    auto right = json_bool(j, "strip_right", "Strip normalizer");
    if (!right) return tl::unexpected(right.error());
    st.left = *left;
    st.right = *right;
    steps_.emplace_back(std::in_place_type<StripStep>, st);
    return {};
  }
  return tl::unexpected("normalizer \"" + *type +
                        "\" is not supported (supported: Sequence, Precompiled, Replace, Strip)");
}

tl::expected<Normalized, std::string> Normalizer::apply(std::string_view text) const {
  // Ten bytes of input allow 4096 + 64 * 10 = 4736. Intermediate results do not raise the limit,
  // so a chain of steps cannot multiply it.
  const std::size_t max_bytes = kGrowthSlack + kMaxGrowth * text.size();
  Normalized n{std::string(text), false};
  for (const auto& step : steps_) {
    // Once nothing is left the remaining steps are skipped, so a pattern that matches the empty
    // string cannot put content into an empty text.
    if (n.text.empty()) break;
    std::optional<std::string> next;
    if (const auto* p = std::get_if<PrecompiledStep>(&step)) {
      next = p->map.normalize(n.text, &n.dropped_front, max_bytes);
    } else if (const auto* r = std::get_if<ReplaceStep>(&step)) {
      next = apply_replace(*r, n.text, &n.dropped_front, max_bytes);
    } else {
      next = apply_strip(std::get<StripStep>(step), n.text, &n.dropped_front);
    }
    // Only the map and replace steps can return nothing; a strip never grows the text.
    if (!next) {
      return tl::unexpected("the normalizer would grow " + std::to_string(text.size()) +
                            " bytes of text past " + std::to_string(max_bytes) +
                            " bytes; its rules are refused");
    }
    n.text = std::move(*next);
  }
  // A byte-level pattern can cut a character in two; the model's segmentation
  // walks whole characters.
  if (!base::utf8::valid(n.text)) {
    return tl::unexpected(std::string("the normalizer turned the text into something that is not UTF-8"));
  }
  return n;
}

}  // namespace nmt::tok
