#pragma once
// The normalizer chain: Sequence flattened into steps applied in order.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "nmt/tokenizer/internal/precompiled.h"
#include "nmt/tokenizer/internal/regex.h"

namespace nmt::tok {

struct PrecompiledStep {
  CharsMap map;
};
struct ReplaceStep {
  Regex pattern;  // a literal pattern is compiled escaped
  std::string content;
};
struct StripStep {
  bool left = false;
  bool right = false;
};
using NormalizerStep = std::variant<PrecompiledStep, ReplaceStep, StripStep>;

struct Normalized {
  std::string text;
  // The first original character left no trace at the front (HuggingFace
  // then no longer counts the piece as starting at offset 0).
  bool dropped_front = false;
};

class Normalizer {
 public:
  // `null` gives the identity; unknown types are refused by name.
  static tl::expected<Normalizer, std::string> from_json(const nlohmann::json& j);

  // An error when a step would grow the text past kMaxGrowth times the input
  // (plus a little), or leave it not UTF-8.
  tl::expected<Normalized, std::string> apply(std::string_view text) const;

  // Legitimate maps expand a character about tenfold at most (ligatures,
  // squared words); anything far beyond is a broken or hostile definition.
  static constexpr std::size_t kMaxGrowth = 64;
  static constexpr std::size_t kGrowthSlack = 4096;
  bool empty() const { return steps_.empty(); }

 private:
  tl::expected<void, std::string> add(const nlohmann::json& j);
  std::vector<NormalizerStep> steps_;
};

}  // namespace nmt::tok
