#pragma once
// Oniguruma, compiled as HuggingFace tokenizers compiles its patterns:
// UTF-8, Ruby syntax, no options.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace nmt::tok {

class Regex {
 public:
  static tl::expected<Regex, std::string> compile(std::string_view pattern);

  // Non-overlapping matches left to right as [start, end) byte ranges. An
  // empty match right after the previous match is skipped by one character.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> re_;
};

}  // namespace nmt::tok
