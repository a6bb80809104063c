/*
 * Rewrites transcript text that is nearly all capital Latin letters in sentence case. A first pass
 * counts letters to decide whether to act; a second rebuilds the text, with three flags carrying
 * the sentence and quote state from one code point to the next. Only A-Z and a-z are ever changed,
 * and everything else is copied byte for byte.
 */
#include <string>

#include "session/asr/asr.h"
#include "base/utf8.h"

namespace asr {

using base::utf8::is_white_space;

namespace {
char32_t next_code_point(std::string_view s, std::size_t& pos) { return base::utf8::next(s, pos); }
}  // namespace

// Streaming models trained on upper-cased English transcripts shout; this
// turns such output into sentence case and leaves anything mixed alone.
std::string fix_all_caps_casing(std::string_view text) {
  std::size_t letters = 0, capitals = 0, non_space = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ++letters;
    if (c >= 'A' && c <= 'Z') ++capitals;
    if (!is_white_space(c)) ++non_space;
  }
  // Too few letters to judge by: "USA" stays as it is.
  if (letters < 4) return std::string(text);
  const float letter_share = static_cast<float>(letters) / static_cast<float>(non_space > 0 ? non_space : 1);
  const float capital_share = static_cast<float>(capitals) / static_cast<float>(letters);
  // Five capitals among eight other characters make a share of 5/13, about 0.38, so the text is
  // left alone.
  if (letter_share < 0.4f || capital_share < 0.9f) return std::string(text);

  std::string out;
  out.reserve(text.size());
  bool capitalise_next = true, after_terminator = false, inside_quotes = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = next_code_point(text, pos);
    const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
    if (upper || lower) {
      char ch = static_cast<char>(c);
      if (capitalise_next && lower) ch = static_cast<char>(ch - 'a' + 'A');
      if (!capitalise_next && upper) ch = static_cast<char>(ch - 'A' + 'a');
      out += ch;
      capitalise_next = false;
      after_terminator = false;
      continue;
    }
    out.append(text.substr(at, pos - at));
    if (c == '.' || c == '!' || c == '?') {
      after_terminator = true;
    } else if (c == '"') {
      if (!inside_quotes) {
        inside_quotes = true;
        capitalise_next = true;
        after_terminator = false;
      } else {
        // after_terminator is kept, so in "STOP." HE the space after the closing quote still
        // capitalises the H.
        inside_quotes = false;
      }
    } else if (c == U'\u201C') {
      capitalise_next = true;
      after_terminator = false;
    } else if (c == U'\u201D') {
      after_terminator = false;
    } else if (after_terminator) {
      // Only white space completes a sentence end: in "2.5 KM" the 5 clears the flag, while ")"
      // keeps it, so "(OK.) YES" gives "(Ok.) Yes".
      if (is_white_space(c)) {
        capitalise_next = true;
      } else if (c != ')') {
        after_terminator = false;
      }
    }
  }
  return out;
}

}  // namespace asr
