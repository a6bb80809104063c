#pragma once
// UTF-8 helpers of the translators (inputs come from the recogniser and the
// tokenizer, both valid UTF-8; stray bytes count as one character each).

#include <string>
#include <string_view>
#include <vector>

namespace translate::internal {

std::vector<std::string> split_chars(std::string_view text);
char32_t code_point(std::string_view ch);
bool is_white_space(char32_t c);  // the Unicode White_Space property
std::string trim_white_space(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace translate::internal

namespace translate::internal {

// "\\?\C:\models\mt" → "C:\models\mt" when the shorter form means the same
// folder (drive path, ordinary names, at most 260 characters); else unchanged.
std::string simplify_verbatim_path(std::string_view path);

}  // namespace translate::internal
