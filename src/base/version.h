#pragma once
// The program's one version, set by the project version in CMake. The About
// page, the updater's running version, the analytics client and the HTTP user
// agent all read it here.

#include <string_view>

namespace base {

std::string_view app_version();  // "0.2.10"

}  // namespace base
