/*
 * Everything here rests on decode(), which reads one character or one invalid subpart and says how
 * many bytes it took. The loops advance by that length, so validation, counting, cutting and
 * trimming agree on where characters begin. append() is the opposite direction, and lossy() and
 * from_u32() build their output with it. The functions that return a string_view give a window
 * into the caller's bytes, which must outlive it.
 */
#include "utf8.h"

namespace base::utf8 {

Decoded decode(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;   // overlong
    if (b0 == 0xED) hi = 0x9F;   // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;   // overlong
    if (b0 == 0xF4) hi = 0x8F;   // past U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // Input that ends inside a character consumes just the bytes present: E4 BD at the end gives
    // length 2, not ok.
    if (pos + i >= s.size()) return {kReplacement, i, false};
    const unsigned char b = byte(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is left unconsumed because it may start a character of its own: in E4 41
    // the first call takes one byte and the next one reads 'A'.
    if (b < l || b > h) return {kReplacement, i, false};
    // Each following byte adds six bits: E4 BD A0 goes 0x4, 0x13D, 0x4F60.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

std::size_t first_invalid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(s, i);
    if (!d.ok) return i;
    i += d.length;
  }
  return s.size();
}

bool valid(std::string_view s) { return first_invalid(s) == s.size(); }

void append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the top bits give 3, the low six give 0x29.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy(std::string_view s) {
  std::size_t bad = first_invalid(s);
  if (bad == s.size()) return std::string(s);
  // The valid prefix is copied whole; decoding resumes at the first bad byte.
  std::string out(s.substr(0, bad));
  for (std::size_t i = bad; i < s.size();) {
    const Decoded d = decode(s, i);
    if (d.ok) {
      out.append(s.substr(i, d.length));
    } else {
      append(out, kReplacement);
    }
    i += d.length;
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).length;
  return n;
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t len = decode(s, end).length;
    // A character that would cross the limit is dropped whole: two 3-byte characters cut to 4
    // bytes leave 3.
    if (end + len > max_bytes) break;
    end += len;
  }
  return s.substr(0, end);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode(s, pos);
    const std::size_t at = pos;
    pos += d.length;
    // Invalid subparts count as text, so trimming stops at them. Inner white space stays because
    // `end` moves on with the next visible character: " a b " gives begin 1, end 4.
    if (d.ok && is_white_space(d.code_point)) continue;
    if (!seen) begin = at;
    seen = true;
    end = pos;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view{};
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append(out, c);
  return out;
}

std::string_view path_text_problem(std::string_view s) {
  // NUL is itself valid UTF-8, so valid() would let it through.
  if (s.find('\0') != std::string_view::npos) return "path holds a NUL byte";
  if (!valid(s)) return "path is not valid UTF-8";
  return {};
}

}  // namespace base::utf8
