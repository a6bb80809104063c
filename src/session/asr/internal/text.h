#pragma once
// Small Unicode helpers over UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace asr::internal {

// Decodes the code point at text[pos], advancing pos. A byte that does not
// start a valid sequence decodes as U+FFFD and advances by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` with white space (White_Space) removed at both ends.
std::string_view trim_white_space(std::string_view text);

// Bytes that are not valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace asr::internal
