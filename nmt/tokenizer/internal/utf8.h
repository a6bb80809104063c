#pragma once
// What the tokenizer's stages need beyond base/utf8.h: grapheme clusters as
// the Precompiled normalizer walks them. Inputs are well-formed UTF-8 (checked
// at load and at encode).

#include <cstddef>
#include <string_view>
#include <vector>

namespace nmt::tok {

// Byte offsets where extended grapheme clusters (UAX #29) start, plus s.size().
std::vector<std::size_t> grapheme_bounds(std::string_view s);

}  // namespace nmt::tok
