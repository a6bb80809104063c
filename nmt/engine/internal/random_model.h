#pragma once
// Writes a Marian-shaped model folder with random weights: model.bin (tied
// embeddings as aliases, int8 with per-row scales or float32), config.json and
// shared_vocabulary.json. For benchmarks at real model size and for tests of
// the loader; the weights carry no meaning.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <tl/expected.hpp>

#include "nmt/engine/nmt.h"

namespace nmt::internal {

struct RandomModelShape {
  size_t model_dim = 512;
  size_t heads = 8;
  size_t ffn_dim = 2048;
  size_t encoder_layers = 6;
  size_t decoder_layers = 6;
  size_t vocabulary = 65000;
  size_t positions = 512;
  bool int8 = true;
  uint64_t seed = 1;
  // Called with each variable's name before it is written; returning false
  // leaves it out (tests make broken files this way).
  std::function<bool(const std::string&)> keep;
  // Attributes stored as float32 scalars with these values instead of their
  // usual ones (tests give files NaN or huge settings this way).
  std::map<std::string, float> float_attributes;
  // Scalars as arrays of shape [1], as some writers store them, instead of
  // the converter's rank-0 form.
  bool scalars_as_arrays = false;
  uint32_t binary_version = 6;
  std::string spec = "TransformerSpec";
};

tl::expected<void, Error> write_random_model(const std::filesystem::path& folder,
                                             const RandomModelShape& shape);

}  // namespace nmt::internal
