#pragma once
// Text helpers of the translators (inputs come from the recogniser and the
// tokenizer, both valid UTF-8; an invalid subpart counts as one character).
// Decoding and white space come from base/utf8.h.

#include <string>
#include <string_view>
#include <vector>

namespace translate::internal {

// One string per character.
std::vector<std::string> split_chars(std::string_view text);

}  // namespace translate::internal

namespace translate::internal {

// "\\?\C:\models\mt" → "C:\models\mt" when the shorter form means the same
// folder (drive path, ordinary names, at most 260 characters); else unchanged.
std::string simplify_verbatim_path(std::string_view path);

}  // namespace translate::internal
