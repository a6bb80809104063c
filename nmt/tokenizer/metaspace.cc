/*
 * Turns spaces into a visible marker before the model sees the text, and turns the marker back
 * into spaces when tokens are joined. from_json fills the marker, the prepend scheme and the split
 * flag, which pre_tokenize and decode then only read. decode needs the same marker and scheme as
 * pre_tokenize to take the added leading marker off again.
 */
#include "nmt/tokenizer/internal/metaspace.h"

#include "base/utf8.h"
#include "nmt/tokenizer/internal/json_read.h"

namespace nmt::tok {

tl::expected<Metaspace, std::string> Metaspace::from_json(const Json& j, std::string_view component) {
  const std::string what = std::string(component) + " Metaspace";
  Metaspace m;
  auto rep = j.find("replacement");
  // str_rep counts only when replacement is absent or null; with neither, the default marker
  // stays.
  if (rep == j.end() || rep->is_null()) rep = j.find("str_rep");
  if (rep != j.end() && !rep->is_null()) {
    if (!rep->is_string()) return tl::unexpected(what + ": \"replacement\" must be a string");
    auto r = rep->get<std::string>();
    // The first character must span the whole string: ▁ has length 3 of 3 and passes, "ab" gives 1
    // of 2 and fails. An empty marker would match everywhere and keep pos in decode from
    // advancing.
    if (r.empty() || !base::utf8::valid(r) || base::utf8::decode(r, 0).length != r.size()) {
      return tl::unexpected(what + ": \"replacement\" must be one character");
    }
    m.replacement = r;
  }
  auto scheme = j.find("prepend_scheme");
  if (scheme != j.end() && !scheme->is_null()) {
    const auto s = scheme->is_string() ? scheme->get<std::string>() : std::string();
    if (s == "always") m.prepend = PrependScheme::Always;
    else if (s == "first") m.prepend = PrependScheme::First;
    else if (s == "never") m.prepend = PrependScheme::Never;
    else return tl::unexpected(what + ": prepend_scheme must be \"always\", \"first\" or \"never\"");
  }
  auto add_prefix = json_bool_or(j, "add_prefix_space", true, what);
  if (!add_prefix) return tl::unexpected(add_prefix.error());
  // True changes nothing, so it does not override a declared "never".
  if (!*add_prefix) {
    // The reference library reads an absent scheme as "always" here, and refuses.
    if (m.prepend != PrependScheme::Never) {
      return tl::unexpected(what + ": add_prefix_space does not match declared prepend_scheme");
    }
  }
  auto split = json_bool_or(j, "split", true, what);
  if (!split) return tl::unexpected(split.error());
  m.split = *split;
  return m;
}

std::vector<std::string> Metaspace::pre_tokenize(std::string_view text, bool at_origin) const {
  std::string s;
  s.reserve(text.size() + replacement.size());
  for (char c : text) {
    if (c == ' ') s += replacement;
    else s.push_back(c);
  }
  // Tested after the replacement, so a text that began with a space gets no second marker: under
  // Always both "a b" and " a b" become ▁a▁b. Empty text becomes a lone ▁.
  const bool starts = s.compare(0, replacement.size(), replacement) == 0;
  if (!starts && (prepend == PrependScheme::Always || (prepend == PrependScheme::First && at_origin))) {
    s.insert(0, replacement);
  }
  std::vector<std::string> out;
  if (!split) {
    if (!s.empty()) out.push_back(std::move(s));
    return out;
  }
  // Each ▁ opens a new piece (the delimiter stays with the text after it).
  std::size_t begin = 0;
  // Starting at 1 passes over a marker at the front. In ▁a▁b the next one is found at byte 4,
  // giving ▁a and ▁b.
  for (std::size_t pos = s.find(replacement, 1); pos != std::string::npos;
       pos = s.find(replacement, pos + replacement.size())) {
    if (pos > begin) out.push_back(s.substr(begin, pos - begin));
    begin = pos;
  }
  if (begin < s.size()) out.push_back(s.substr(begin));
  return out;
}

std::string Metaspace::decode(const std::vector<std::string>& tokens) const {
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    // Covers each marker in the first token, not only a leading one.
    const bool drop = i == 0 && prepend != PrependScheme::Never;
    for (std::size_t pos = 0; pos < t.size();) {
      if (t.compare(pos, replacement.size(), replacement) == 0) {
        if (!drop) out.push_back(' ');
        pos += replacement.size();
      } else {
        out.push_back(t[pos]);
        ++pos;
      }
    }
  }
  return out;
}

}  // namespace nmt::tok
