#pragma once
// The Unigram model: Viterbi segmentation over a vocabulary of scored pieces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace nmt::tok {

struct Piece {
  std::uint32_t id;
  std::string text;
};

class Unigram {
 public:
  static tl::expected<Unigram, std::string> from_json(const nlohmann::json& j);

  // Segments one pre-tokenized string. Runs of unknown characters become one
  // piece with the unknown id that keeps the original text; with byte fallback
  // such a piece becomes its <0xHH> pieces when all of them exist.
  std::vector<Piece> tokenize(std::string_view s) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  const std::string* id_to_token(std::uint32_t id) const;
  std::size_t size() const { return vocab_.size(); }
  std::uint32_t unk_id() const { return unk_id_; }

 private:
  // Byte trie of every piece, children stored contiguously and sorted.
  struct TrieNode {
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    std::int64_t id = -1;  // the vocabulary entry ending here (last duplicate)
  };
  struct TrieEdge {
    unsigned char byte;
    std::uint32_t child;
  };
  void build_trie();
  std::int64_t child(std::uint32_t node, unsigned char byte) const;

  std::vector<std::pair<std::string, double>> vocab_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<TrieNode> trie_;
  std::vector<TrieEdge> edges_;
  std::uint32_t unk_id_ = 0;
  double min_score_ = 0;
  bool byte_fallback_ = false;
};

}  // namespace nmt::tok
