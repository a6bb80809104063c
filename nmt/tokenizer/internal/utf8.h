#pragma once
// Character classes the tokenizer's stages need beyond base/utf8.h: white
// space as HuggingFace's Strip reads it, and grapheme clusters as its
// Precompiled normalizer walks them. Inputs are well-formed UTF-8 (checked
// at load and at encode).

#include <cstddef>
#include <string_view>
#include <vector>

namespace nmt::tok {

// The Unicode White_Space property (what Rust's char::is_whitespace tests).
bool is_white_space(char32_t c);

// Byte offsets where extended grapheme clusters (UAX #29) start, plus s.size().
std::vector<std::size_t> grapheme_bounds(std::string_view s);

}  // namespace nmt::tok
