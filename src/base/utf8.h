#pragma once
// UTF-8: validation, decoding (strict and lossy) and encoding, with the rules
// of the Unicode standard (no surrogates, no overlong forms, nothing above
// U+10FFFF). Lossy decoding replaces each maximal invalid subpart with
// U+FFFD, as Rust's String::from_utf8_lossy and WHATWG decoders do.
//
//   if (!base::utf8::valid(bytes)) return error;
//   for (std::size_t i = 0; i < s.size();) { auto d = base::utf8::decode(s, i); i += d.length; }
//   std::string clean = base::utf8::lossy(bytes);
//
// Thread-safety: pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point = kReplacement;
  std::size_t length = 1;  // bytes consumed, at least 1 while pos < size
  bool ok = false;         // false: an invalid subpart of `length` bytes
};

// Decodes the character at s[pos] (pos < s.size()).
Decoded decode(std::string_view s, std::size_t pos);

// Decodes the character at s[pos] and moves pos past it; U+FFFD for an
// invalid subpart.
inline char32_t next(std::string_view s, std::size_t& pos) {
  const Decoded d = decode(s, pos);
  pos += d.length;
  return d.code_point;
}

bool valid(std::string_view s);

// Byte offset of the first invalid subpart, or s.size() when valid.
std::size_t first_invalid(std::string_view s);

// Appends the encoding of `cp`; surrogates and values past U+10FFFF append U+FFFD.
void append(std::string& out, char32_t cp);

std::string lossy(std::string_view s);

// Number of characters (invalid subparts count one each).
std::size_t count_chars(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes);

// Unicode's White_Space property (the characters Rust's char::is_whitespace accepts).
bool is_white_space(char32_t cp);
// `s` without leading and trailing White_Space characters (Rust's str::trim).
std::string_view trim_white_space(std::string_view s);

// Why a text that names a file or a web address cannot be used as given:
// it holds a NUL (the system would act on the part before it, a different
// name) or is not valid UTF-8. Empty when it can.
std::string_view path_text_problem(std::string_view s);

std::u32string to_u32(std::string_view s);  // lossy
std::string from_u32(std::u32string_view s);

}  // namespace base::utf8
