#pragma once
// Trimming by the Unicode White_Space property: the translators' helper,
// one copy for the session library too.

#include <string>
#include <string_view>

namespace translate::internal {
std::string trim_white_space(std::string_view text);
}  // namespace translate::internal

namespace session {
inline std::string trim_white_space(std::string_view text) { return translate::internal::trim_white_space(text); }
}  // namespace session
