#pragma once
// The SentencePiece "precompiled charsmap": a darts-clone double-array trie
// over UTF-8 byte strings whose values are offsets into a blob of
// NUL-terminated replacement strings.
//
// Layout: u32 LE trie size in bytes, the trie's u32 LE units, then the blob.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace nmt::tok {

class CharsMap {
 public:
  static tl::expected<CharsMap, std::string> parse(std::string_view bytes);

  // Replacement of the shortest key that is a prefix of `chunk`, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const;

  // HuggingFace's reading of the map: per extended grapheme cluster shorter
  // than 6 bytes, a prefix match replaces the whole cluster; otherwise each
  // character is replaced by its own match or kept. SentencePiece itself
  // takes the longest match at every position instead; the two differ only
  // on clusters such as a full-width letter plus a combining mark.
  // Also reports whether the first character was dropped (mapped to nothing).
  // Nothing when the result would pass `max_bytes`.
  std::optional<std::string> normalize(std::string_view text, bool* dropped_front,
                                       std::size_t max_bytes) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string blob_;
};

std::optional<std::string> base64_decode(std::string_view in);

}  // namespace nmt::tok
