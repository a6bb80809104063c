#pragma once
// Reader of CTranslate2's model.bin: a flat, sorted list of named variables
// (weights and scalar attributes) followed by aliases.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "nmt/engine/nmt.h"

namespace nmt::internal {

enum class DType : uint8_t { F32 = 0, I8 = 1, I16 = 2, I32 = 3, F16 = 4, BF16 = 5 };

size_t dtype_size(DType t);
const char* dtype_name(DType t);

// Payloads start at arbitrary file offsets; each one lives in its own
// 64-byte-aligned buffer so the kernels can use aligned loads.
struct AlignedBuffer {
  struct Free {
    void operator()(void* p) const;
  };
  std::unique_ptr<void, Free> data;
  size_t bytes = 0;
  static AlignedBuffer allocate(size_t bytes);
};

struct Variable {
  std::string name;
  DType dtype = DType::F32;
  std::vector<size_t> shape;
  std::shared_ptr<AlignedBuffer> buffer;  // shared by aliases
  // For int8 matrices: each row's sum and whether any value is -128, taken
  // while the rows were still in cache from the read (see prepare_s8).
  std::shared_ptr<const std::vector<int32_t>> row_sums;
  bool has_min = false;

  size_t elements() const;
  size_t rows() const { return shape.empty() ? 1 : shape[0]; }
  size_t cols() const;
  template <class T>
  const T* as() const { return static_cast<const T*>(buffer->data.get()); }
};

class ModelFile {
 public:
  static tl::expected<ModelFile, Error> read(const std::filesystem::path& path);

  uint32_t binary_version() const { return version_; }
  const std::string& spec() const { return spec_; }
  uint32_t revision() const { return revision_; }

  // Aliases resolve to their targets, "<alias>_scale" included.
  const Variable* find(const std::string& name) const;
  bool has(const std::string& name) const { return find(name) != nullptr; }

  // Scalar attributes, read tolerantly (int8/int16/int32/float32).
  std::optional<double> scalar(const std::string& name) const;

  std::vector<std::string> names() const;

 private:
  uint32_t version_ = 0;
  std::string spec_;
  uint32_t revision_ = 1;
  std::map<std::string, Variable> variables_;
  std::map<std::string, std::string> aliases_;
};

}  // namespace nmt::internal
