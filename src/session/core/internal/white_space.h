#pragma once
// Trimming by the Unicode White_Space property (base::utf8), as an owned
// string for the session's texts.

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace session {
inline std::string trim_white_space(std::string_view text) { return std::string(base::utf8::trim_white_space(text)); }
}  // namespace session
