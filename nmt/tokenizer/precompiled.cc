/*
 * Decodes a base64 character map, checks it and applies it to text. base64_decode yields the
 * bytes, parse splits them into trie units and a string blob, and normalize asks transform for the
 * replacement of a cluster or character. parse guarantees at least one unit and a blob of valid
 * UTF-8, and transform relies on both. Trie positions come from the data itself, so transform
 * checks them against the unit count as it walks.
 */
#include "nmt/tokenizer/internal/precompiled.h"

#include <cstring>

#include "base/utf8.h"
#include "nmt/tokenizer/internal/utf8.h"

namespace nmt::tok {
namespace {

// darts-clone unit fields.
bool has_leaf(std::uint32_t u) { return (u >> 8) & 1; }
std::uint32_t value(std::uint32_t u) { return u & 0x7FFFFFFFu; }
// Keeps bit 31 along with the low byte, so a value unit, which has that bit set, can never equal
// an input byte.
std::uint32_t label(std::uint32_t u) { return u & 0x800000FFu; }
// Bit 9 selects an extra shift of 8 for far offsets: 0x1400 gives 5, and 0x1600 gives 5 << 8 =
// 1280.
std::uint32_t offset(std::uint32_t u) { return (u >> 10) << ((u & 0x200u) >> 6); }

}  // namespace

tl::expected<CharsMap, std::string> CharsMap::parse(std::string_view bytes) {
  if (bytes.size() < 4) return tl::unexpected(std::string("precompiled_charsmap is too short"));
  std::uint32_t trie_bytes = 0;
  for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(bytes[i]);
  // The length test above keeps size() - 4 from wrapping. Zero is refused because transform reads
  // units_[0] without a test. A stored size of 8 means two units and a blob that starts at byte
  // 12.
  if (trie_bytes % 4 != 0 || trie_bytes == 0 || trie_bytes > bytes.size() - 4) {
    return tl::unexpected(std::string("precompiled_charsmap has a bad trie size"));
  }
  CharsMap map;
  map.units_.resize(trie_bytes / 4);
  for (std::size_t i = 0; i < map.units_.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 + 4 * i;
    map.units_[i] = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                    (std::uint32_t(p[3]) << 24);
  }
  map.blob_ = std::string(bytes.substr(4 + trie_bytes));
  // Replacements go straight into the text the later stages walk character
  // by character: a broken one must not get that far.
  if (const std::size_t bad = base::utf8::first_invalid(map.blob_); bad != map.blob_.size()) {
    return tl::unexpected("precompiled_charsmap holds a replacement that is not UTF-8 (byte " +
                          std::to_string(bad) + " of its strings)");
  }
  return map;
}

std::optional<std::string_view> CharsMap::transform(std::string_view chunk) const {
  // Only the first (shortest) prefix match counts, so the search stops there.
  const std::size_t n_units = units_.size();
  // Each round XORs the byte into the current base to find the child, checks the child's label,
  // then XORs in the child's own offset to get the next base. If a key ends at the child, its
  // value unit sits exactly at that base.
  std::size_t pos = offset(units_[0]);
  for (unsigned char c : chunk) {
    pos ^= c;
    if (pos >= n_units) return std::nullopt;
    const std::uint32_t u = units_[pos];
    if (label(u) != c) return std::nullopt;
    pos ^= offset(u);
    if (pos >= n_units) return std::nullopt;
    if (has_leaf(u)) {
      const std::size_t at = value(units_[pos]);
      // The strings are valid UTF-8 as a whole; an offset into the middle
      // of a character would still cut one, so it counts as no match.
      if (at >= blob_.size() || (static_cast<unsigned char>(blob_[at]) & 0xC0) == 0x80) {
        return std::nullopt;
      }
      const std::size_t end = blob_.find('\0', at);
      // In a blob of a, NUL, bc, NUL, offset 2 gives bc. An empty view is a real match that
      // deletes the text, unlike nullopt. The view points into blob_ and must not outlive the map.
      return std::string_view(blob_).substr(at, (end == std::string::npos ? blob_.size() : end) - at);
    }
  }
  return std::nullopt;
}

std::optional<std::string> CharsMap::normalize(std::string_view text, bool* dropped_front,
                                               std::size_t max_bytes) const {
  std::string out;
  out.reserve(text.size());
  const auto bounds = grapheme_bounds(text);
  bool front = true;
  // Only the first call can set the flag, because it clears front.
  auto note_front = [&](bool emitted_nothing) {
    if (front && dropped_front && emitted_nothing) *dropped_front = true;
    front = false;
  };
  for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
    const std::string_view cluster = text.substr(bounds[g], bounds[g + 1] - bounds[g]);
    if (cluster.size() < 6) {
      // The key may cover only the start of the cluster: for e plus U+0301, a match on e alone
      // replaces all three bytes, accent included.
      if (auto rep = transform(cluster)) {
        out += *rep;
        note_front(rep->empty());
        if (out.size() > max_bytes) return std::nullopt;
        continue;
      }
    }
    for (std::size_t i = 0; i < cluster.size();) {
      const std::size_t len = base::utf8::decode(cluster, i).length;
      const std::string_view ch = cluster.substr(i, len);
      if (auto rep = transform(ch)) {
        out += *rep;
        note_front(rep->empty());
      } else {
        out += ch;
        note_front(false);
      }
      if (out.size() > max_bytes) return std::nullopt;
      i += len;
    }
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : in) {
    // Padding may be left out, but once '=' is seen nothing else may follow.
    if (c == '=') { ++pad; continue; }
    if (pad) return std::nullopt;
    const int v = val(c);
    if (v < 0) return std::nullopt;
    // Bits shifted out at the top were already written. In TWFu, T and W are 19 and 22, so 12 bits
    // are pending and (19 << 6 | 22) >> 4 = 77, the letter M.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

}  // namespace nmt::tok
