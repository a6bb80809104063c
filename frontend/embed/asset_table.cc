/*
 * Finds brotli-compressed files by path with a single hash probe and decompresses the match on
 * each request. A table is built either from arrays compiled into the program or from records
 * handed in, for which a collision-free seed is searched first. Lookups must hash with the same
 * seed the slots were laid out with. Entries only point at their bytes, which live in the
 * generated arrays or in owned_.
 */
#include <brotli/decode.h>

#include <set>

#include "frontend/embed/asset_hash.h"
#include "frontend/embed/asset_table.h"
#include "frontend/embed/asset_table_data.h"

namespace app_context {

// Input is refilled only when the decoder has used up the last chunk: 10000 bytes go in as 4096,
// 4096 and 1808. The output buffer is emptied after each call, so a file that expands a lot just
// takes more passes. Empty input gives nullopt.
std::optional<std::string> decompress(const unsigned char* data, std::size_t size) {
  constexpr std::size_t kStep = 4096;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(size);
  std::size_t pos = 0;
  std::size_t avail_in = 0;
  const uint8_t* next_in = data;
  uint8_t buf[kStep];
  BrotliDecoderResult result;
  for (;;) {
    if (avail_in == 0 && pos < size) {
      avail_in = std::min(kStep, size - pos);
      next_in = data + pos;
      pos += avail_in;
    }
    std::size_t avail_out = kStep;
    uint8_t* next_out = buf;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), kStep - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
    // Wanting input with none left: the stream was cut short.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && pos == size) break;
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

AssetTable::AssetTable(std::vector<Entry> entries, std::uint32_t seed, std::vector<std::int16_t> slots,
                       std::vector<std::string> digests, std::vector<Record> owned)
    : owned_(std::move(owned)),
      entries_(std::move(entries)),
      seed_(seed),
      slots_(std::move(slots)),
      digests_(std::move(digests)) {}

std::shared_ptr<const AssetTable> AssetTable::embedded() {
  using namespace generated;
  static const std::shared_ptr<const AssetTable> table = [] {
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < kAssetCount; ++i) entries.push_back({kAssets[i].key, kAssets[i].data, kAssets[i].size});
    std::vector<std::int16_t> slots(kSlots, kSlots + kSlotCount);
    std::vector<std::string> digests;
    for (auto* d = kScriptDigests; *d; ++d) digests.emplace_back(*d);
    return std::make_shared<const AssetTable>(std::move(entries), kHashSeed, std::move(slots), std::move(digests));
  }();
  return table;
}

std::shared_ptr<const AssetTable> AssetTable::from_records(std::vector<Record> records,
                                                           std::vector<std::string> script_digests) {
  // At least two slots per record, rounded up to a power of two so that count - 1 works as a bit
  // mask: 3 records give 8 slots. No records give one slot, which stays -1.
  std::uint32_t count = 1;
  while (count < records.size() * 2) count <<= 1;
  std::uint32_t seed = 0;
  // Tries seeds from 0 until each key has a slot to itself, which lets get stop after one probe.
  // Keys must be distinct, because equal keys share a slot under every seed.
  for (;; ++seed) {
    std::set<std::uint32_t> used;
    bool clash = false;
    for (const auto& r : records) clash = clash || !used.insert(asset_hash(r.key, seed) & (count - 1)).second;
    if (!clash) break;
  }
  std::vector<std::int16_t> slots(count, -1);
  for (std::size_t i = 0; i < records.size(); ++i) {
    slots[asset_hash(records[i].key, seed) & (count - 1)] = static_cast<std::int16_t>(i);
  }
  auto table = std::make_shared<AssetTable>(std::vector<Entry>{}, seed, std::move(slots),
                                            std::move(script_digests), std::move(records));
  // The entries are views into owned_, so they are added once the records sit in the table, in the
  // order the slot indexes already assume.
  auto* self = const_cast<AssetTable*>(table.get());
  for (const auto& r : self->owned_) {
    self->entries_.push_back({r.key, reinterpret_cast<const unsigned char*>(r.compressed.data()), r.compressed.size()});
  }
  return table;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  if (slots_.empty()) return std::nullopt;
  auto slot = slots_[asset_hash(path, seed_) & (slots_.size() - 1)];
  if (slot < 0) return std::nullopt;
  const auto& e = entries_[static_cast<std::size_t>(slot)];
  // An unknown path can hash to another file's slot; comparing the full key turns that into
  // nullopt.
  if (e.key != path) return std::nullopt;
  return decompress(e.data, e.size);
}

std::vector<std::pair<std::string, std::string>> AssetTable::iterate() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : entries_) {
    if (auto body = decompress(e.data, e.size)) out.emplace_back(std::string(e.key), std::move(*body));
  }
  return out;
}

// Nothing is decompressed here, so a key whose stream is broken is still listed, although get
// returns nullopt for it.
std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.emplace_back(e.key);
  return out;
}

std::vector<std::string> AssetTable::script_digests(std::string_view) const { return digests_; }

}  // namespace app_context
