#pragma once
// Test support: a page's files served from a map, for tests that run the
// real shell with pages of their own.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace testing_x11 {

class MapAssets final : public shell::AssetSource {
 public:
  std::map<std::string, std::string> files;  // path key ("/index.html") → contents
  std::optional<std::string> get(std::string_view path) const override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace testing_x11
