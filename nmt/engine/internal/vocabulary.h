#pragma once
// Token ↔ id tables and the settings of config.json beside model.bin.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "nmt/engine/nmt.h"

namespace nmt::internal {

struct ModelConfig {
  std::string unk_token = "<unk>";
  std::string bos_token = "<s>";
  std::string eos_token = "</s>";
  std::optional<std::string> decoder_start_token;
  bool add_source_bos = false;
  bool add_source_eos = false;
  float layer_norm_epsilon = 1e-5f;

  // A missing config.json (models converted before it existed) gives the defaults.
  static tl::expected<ModelConfig, Error> read(const std::filesystem::path& folder);
};

class Vocabulary {
 public:
  // <name>.json (a JSON array of tokens), else <name>.txt (one per line).
  // std::nullopt when neither file exists.
  static tl::expected<std::optional<Vocabulary>, Error> read(const std::filesystem::path& folder,
                                                             const std::string& name,
                                                             const std::string& unk_token);

  size_t size() const { return tokens_.size(); }
  const std::string& token(size_t id) const { return tokens_[id]; }
  std::optional<size_t> find(std::string_view token) const;
  size_t unk_id() const { return unk_id_; }

 private:
  // Open addressing over token indexes: no node per token, so a vocabulary
  // of tens of thousands of tokens indexes in one allocation.
  void index();
  size_t slot_of(std::string_view token) const;
  std::vector<std::string> tokens_;
  std::vector<uint32_t> slots_;  // token index + 1, 0 when empty; size a power of two
  size_t unk_id_ = 0;
};

}  // namespace nmt::internal
