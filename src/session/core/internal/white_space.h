#pragma once
// Trimming by the Unicode White_Space property, the base library's rule.

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace session {
inline std::string trim_white_space(std::string_view text) { return std::string(base::utf8::trim_white_space(text)); }
}  // namespace session
