/*
 * Splits text into the vocabulary pieces with the highest total score. Loading fills a list
 * indexed by id (piece and score) and a map from piece to id, settles which id stands for unknown
 * text, and then flattens all pieces into a byte trie. Tokenizing walks that trie from every
 * character start, keeps the best split for each end offset, and reads the winner backwards. It
 * depends on the list, map and trie agreeing on ids, so the trie is built last.
 */
#include "nmt/tokenizer/internal/unigram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/utf8.h"
#include "nmt/tokenizer/internal/json_read.h"

namespace nmt::tok {
namespace {

// SentencePiece's penalty for an unknown character below the lowest score.
constexpr double kUnkPenalty = 10.0;

}  // namespace

tl::expected<Unigram, std::string> Unigram::from_json(const Json& j) {
  constexpr std::string_view kWhat = "Unigram model";
  Unigram m;
  auto vocab = json_require(j, "vocab", kWhat);
  if (!vocab) return tl::unexpected(vocab.error());
  if (!(*vocab)->is_array() || (*vocab)->empty()) {
    return tl::unexpected(std::string("Unigram model: \"vocab\" must be a non-empty list"));
  }
  m.vocab_.reserve((*vocab)->size());
  m.ids_.reserve((*vocab)->size());
  m.min_score_ = std::numeric_limits<double>::infinity();
  for (const auto& entry : **vocab) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      return tl::unexpected(std::string("Unigram model: each vocab entry must be [piece, score]"));
    }
    std::string piece = entry[0].get_ref<const std::string&>();
    // Tokenizing relies on whole characters here: in valid text, a match that starts on a
    // character boundary then also ends on one.
    if (piece.empty() || !base::utf8::valid(piece)) {
      return tl::unexpected(std::string("Unigram model: a vocab piece is empty or not UTF-8"));
    }
    const double score = entry[1].get<double>();
    m.min_score_ = std::min(m.min_score_, score);
    // The size before the append is the index this piece is about to get. A duplicate overwrites
    // the map entry but keeps its own slot in the list, so index and id stay equal.
    m.ids_[piece] = static_cast<std::uint32_t>(m.vocab_.size());
    m.vocab_.emplace_back(std::move(piece), score);
  }
  auto unk = j.find("unk_id");
  if (unk == j.end() || unk->is_null()) {
    return tl::unexpected(std::string("Unigram model: unk_id is missing; it must name \"<unk>\""));
  }
  // The range is checked in 64 bits before narrowing; otherwise 4294967296 would wrap to 0 and
  // pass.
  if (!unk->is_number_unsigned() || unk->get<std::uint64_t>() >= m.vocab_.size()) {
    return tl::unexpected(std::string("Unigram model: unk_id is not an index of the vocabulary"));
  }
  m.unk_id_ = static_cast<std::uint32_t>(unk->get<std::uint64_t>());
  if (m.vocab_[m.unk_id_].first != "<unk>") {
    // Marian conversions re-index the vocabulary but copy SentencePiece's
    // unk_id (0, which is "</s>" there): unknown text would encode as the end
    // of the sentence. Point the model at the real "<unk>" when it has one.
    auto it = m.ids_.find("<unk>");
    if (it == m.ids_.end()) {
      return tl::unexpected("Unigram model: unk_id " + std::to_string(m.unk_id_) + " names \"" +
                            m.vocab_[m.unk_id_].first + "\", not \"<unk>\"");
    }
    m.unk_id_ = it->second;
  }
  auto bf = json_bool_or(j, "byte_fallback", false, kWhat);
  if (!bf) return tl::unexpected(bf.error());
  m.byte_fallback_ = *bf;
  m.build_trie();
  return m;
}

void Unigram::build_trie() {
  // Pieces in byte order give every node's children in ascending order and
  // let each piece share the path of the one before; the edges are then
  // grouped by parent (a counting sort keeps that order).
  const auto n = static_cast<std::uint32_t>(vocab_.size());
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  // std::string compares bytes as unsigned, the same order child() needs for its binary search.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = vocab_[a].first.compare(vocab_[b].first);
    return c != 0 ? c < 0 : a < b;  // a duplicated piece ends with its last entry, as the id map does
  });
  // Node 0 is the root; -1 means no piece ends at that node.
  std::vector<std::int64_t> ends(1, -1);
  std::vector<std::uint32_t> parent_of_edge;
  std::vector<TrieEdge> raw;
  std::vector<std::uint32_t> path{0};
  std::string_view prev;
  for (std::uint32_t id : order) {
    const std::string_view s = vocab_[id].first;
    std::size_t common = 0;
    while (common < prev.size() && common < s.size() && prev[common] == s[common]) ++common;
    // path[k] is the node reached after k bytes of the previous piece. After "ab", the piece "ac"
    // shares one byte, so the path is cut back to the root and "a", and one node is added for "c".
    path.resize(common + 1);
    for (std::size_t k = common; k < s.size(); ++k) {
      const auto node = static_cast<std::uint32_t>(ends.size());
      ends.push_back(-1);
      parent_of_edge.push_back(path.back());
      raw.push_back({static_cast<unsigned char>(s[k]), node});
      path.push_back(node);
    }
    ends[path.back()] = id;
    prev = s;
  }
  trie_.assign(ends.size(), TrieNode{});
  for (std::size_t i = 0; i < ends.size(); ++i) trie_[i].id = ends[i];
  for (std::uint32_t p : parent_of_edge) ++trie_[p].edge_count;
  // Running sum of the edge counts: counts 2, 0, 1 give first edges 0, 2, 2.
  std::uint32_t at = 0;
  for (auto& node : trie_) {
    node.first_edge = at;
    at += node.edge_count;
  }
  edges_.resize(raw.size());
  std::vector<std::uint32_t> filled(trie_.size(), 0);
  for (std::size_t e = 0; e < raw.size(); ++e) {
    const std::uint32_t p = parent_of_edge[e];
    edges_[trie_[p].first_edge + filled[p]++] = raw[e];
  }
}

// Binary search in the node's slice of edges_; a leaf has an empty slice and yields -1.
std::int64_t Unigram::child(std::uint32_t node, unsigned char byte) const {
  const auto* b = edges_.data() + trie_[node].first_edge;
  const auto* e = b + trie_[node].edge_count;
  const auto* it = std::lower_bound(b, e, byte, [](const TrieEdge& x, unsigned char v) { return x.byte < v; });
  if (it == e || it->byte != byte) return -1;
  return it->child;
}

// best[i] describes the best split of the first i bytes: its score, and the start and id of its
// last piece. With "a" and "b" at -1 and "ab" at -1.5, the text "ab" first sets best[2] to -1.5;
// "b" from offset 1 then offers -2 and loses.
std::vector<Piece> Unigram::tokenize(std::string_view s) const {
  std::vector<Piece> out;
  if (s.empty()) return out;
  struct Node {
    double score = 0;
    std::int64_t start = -1;
    std::uint32_t id = 0;
  };
  const double unk_score = min_score_ - kUnkPenalty;
  std::vector<Node> best(s.size() + 1);
  for (std::size_t start = 0; start < s.size();) {
    // Final by now, since every candidate ending here started at an earlier offset.
    const double here = best[start].score;
    // Never past the end, even on a broken character.
    const std::size_t mblen = base::utf8::decode(s, start).length;
    bool has_single = false;
    std::uint32_t node = 0;
    for (std::size_t k = start; k < s.size(); ++k) {
      const std::int64_t next = child(node, static_cast<unsigned char>(s[k]));
      if (next < 0) break;
      node = static_cast<std::uint32_t>(next);
      // A bare prefix of longer pieces; keep walking.
      if (trie_[node].id < 0) continue;
      const auto id = static_cast<std::uint32_t>(trie_[node].id);
      const std::size_t end = k + 1;
      const double cand = here + vocab_[id].second;
      // The start test is needed because an unset entry has score 0, which would beat negative
      // scores. On a tie the earlier start stays.
      if (best[end].start < 0 || cand > best[end].score) best[end] = {cand, std::int64_t(start), id};
      if (end - start == mblen) has_single = true;
    }
    // Guarantees that each character's end is reachable, so backtracking always finds a valid
    // start.
    if (!has_single) {
      const std::size_t end = start + mblen;
      const double cand = here + unk_score;
      if (best[end].start < 0 || cand > best[end].score) best[end] = {cand, std::int64_t(start), unk_id_};
    }
    start += mblen;
  }

  // Backtrack; consecutive unknown pieces fuse into one.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // reversed
  std::vector<bool> is_unk;
  for (std::size_t end = s.size(); end > 0;) {
    const auto& n = best[end];
    const auto start = static_cast<std::size_t>(n.start);
    const bool unk = n.id == unk_id_;
    if (unk && !spans.empty() && is_unk.back()) {
      // The walk runs right to left, so fusing moves the start: [3,6) followed by [0,3) becomes
      // [0,6).
      spans.back().first = start;
    } else {
      spans.emplace_back(start, end);
      is_unk.push_back(unk);
    }
    end = start;
  }
  for (std::size_t i = spans.size(); i-- > 0;) {
    const std::string text(s.substr(spans[i].first, spans[i].second - spans[i].first));
    auto it = ids_.find(text);
    if (it != ids_.end()) {
      out.push_back({it->second, text});
      continue;
    }
    // All or nothing: if one byte has no piece, the loop stops short, the sizes differ and the
    // whole span becomes unknown. With both pieces present, "é" gives <0xC3> and <0xA9>.
    if (byte_fallback_) {
      std::vector<Piece> bytes;
      for (unsigned char b : text) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        auto bit = ids_.find(name);
        if (bit == ids_.end()) break;
        bytes.push_back({bit->second, name});
      }
      if (bytes.size() == text.size()) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    // The token keeps the source text, not "<unk>"; the id alone marks it unknown.
    out.push_back({unk_id_, text});
  }
  return out;
}

std::optional<std::uint32_t> Unigram::token_to_id(std::string_view token) const {
  auto it = ids_.find(std::string(token));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// The pointer refers into vocab_, so it must not outlive this object; an id past the end gives
// null.
const std::string* Unigram::id_to_token(std::uint32_t id) const {
  return id < vocab_.size() ? &vocab_[id].first : nullptr;
}

}  // namespace nmt::tok
