/*
 * Decodes UTF-8 strictly, one code point at a time, and builds trimming and repair on top of that.
 * Both loops let next_code_point move the position, which it does by at least one byte even on bad
 * input, so they end.
 */
#include "internal/text.h"

namespace asr::internal {

// pos must be below the size of s, as the first byte is read unchecked.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // Tests the bounds as well as the 10xxxxxx pattern, so a sequence cut off by the end of the text
  // is invalid rather than read past.
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // C0 and C1 are left out because they could only encode ASCII in two bytes. C3 A9 gives (3 << 6)
  // | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(pos + 1)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(pos + 1);
    pos += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(pos + 1) && cont(pos + 2)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(pos + 1) << 6) | byte(pos + 2);
    // Refuses overlong forms and surrogates. Such a sequence falls to the bottom and advances by
    // one, so ED A0 80 decodes as three U+FFFD.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      pos += 3;
      return c;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(pos + 1) && cont(pos + 2) && cont(pos + 3)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(pos + 1) << 12) | (byte(pos + 2) << 6) |
                 byte(pos + 3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      pos += 4;
      return c;
    }
  }
  ++pos;
  return 0xFFFD;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// One forward pass, with end moving after each code point that is not white space: "  a b " gives
// begin 2 and end 5. The result views the caller's bytes and must not outlive them.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-space code point
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = next_code_point(text, pos);
    if (is_white_space(c)) continue;
    if (!seen) begin = at;
    seen = true;
    end = pos;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t at = pos;
    const char32_t c = next_code_point(bytes, pos);
    // A real U+FFFD takes three bytes, so the distance moved tells the two apart.
    if (c == 0xFFFD && pos - at == 1) {  // an invalid byte, not an encoded U+FFFD
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(at, pos - at));
    }
  }
  return out;
}

}  // namespace asr::internal
