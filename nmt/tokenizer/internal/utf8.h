#pragma once
// UTF-8 helpers shared by the tokenizer's stages. Inputs are validated once
// at encode; every helper after that may assume well-formed UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nmt::tok {

// Byte length of the well-formed character starting at s[pos].
std::size_t char_len(std::string_view s, std::size_t pos);

// Code point of the character starting at s[pos].
char32_t char_at(std::string_view s, std::size_t pos);

// Whether s is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property (what Rust's char::is_whitespace tests).
bool is_white_space(char32_t c);

// Byte offsets where extended grapheme clusters (UAX #29) start, plus s.size().
std::vector<std::size_t> grapheme_bounds(std::string_view s);

}  // namespace nmt::tok
