/*
 * Loads a binary model file into memory and answers lookups by name. read() walks the file once
 * from front to back: version, spec and revision, variables, then aliases, with the version
 * deciding which parts exist and how a variable's record is laid out. Reader keeps the first error
 * it meets and read() hands it back as the returned Error. After loading, find() resolves a name
 * through variables_ and aliases_, and scalar() builds on it, so callers need not know which names
 * are aliases.
 */
#include "nmt/engine/internal/model_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "nmt/engine/internal/kernels.h"

namespace nmt::internal {
namespace {

constexpr uint32_t kMaxBinaryVersion = 6;

// Buffered little-endian reader over a FILE; payloads are read straight into
// their final buffers, so the model is never held twice in memory.
class Reader {
 public:
  Reader(std::FILE* f, std::string file) : f_(f), file_(std::move(file)) {}

  bool bytes(void* out, size_t n) {
    if (n == 0) return true;
    if (std::fread(out, 1, n, f_) != n) return fail("unexpected end of file");
    return true;
  }
  // Puts the number together byte by byte, so the result does not depend on the host's byte order:
  // bytes 03 01 read as uint16_t give 3 + 1 * 256 = 259. On a short read out keeps its old value.
  template <class T>
  bool value(T& out) {
    unsigned char b[sizeof(T)];
    if (!bytes(b, sizeof(T))) return false;
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[i]) << (8 * i);
    out = v;
    return true;
  }
  // The stored length counts the closing NUL: "abc" is stored as 4, 'a', 'b', 'c', 0. Length 0 is
  // refused first because back() on an empty string is undefined.
  bool string(std::string& out) {
    uint16_t n = 0;
    if (!value(n)) return false;
    if (n == 0) return fail("a name has length 0");
    out.resize(n);
    if (!bytes(out.data(), n)) return false;
    if (out.back() != '\0') return fail("a name is not NUL-terminated");
    out.pop_back();
    return true;
  }
  // Keeps the first message only, since later failures tend to follow from it. Returning false
  // lets callers write "return fail(...)".
  bool fail(const std::string& why) {
    if (error_.empty()) error_ = file_ + ": " + why;
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  std::FILE* f_;
  std::string file_;
  std::string error_;
};

// An int8 matrix is read a slice of rows at a time and each slice's row sums
// taken right away: one pass over the weights, not a second one over memory
// the read has long pushed out of the caches.
bool read_int8_matrix(Reader& r, Variable& v) {
  const size_t rows = v.shape[0], cols = v.shape[1];
  constexpr size_t kSliceBytes = 256 * 1024;
  // The caller takes this path only for a non-empty matrix, so cols is not 0 here. With 512
  // columns a slice is 512 rows; a row wider than the slice size is still read whole, one at a
  // time.
  const size_t slice_rows = std::max<size_t>(1, kSliceBytes / cols);
  auto sums = std::make_shared<std::vector<int32_t>>(rows);
  auto* w = static_cast<int8_t*>(v.buffer->data.get());
  bool has_min = false;
  std::vector<int32_t> slice;
  for (size_t row = 0; row < rows; row += slice_rows) {
    const size_t n = std::min(slice_rows, rows - row);
    if (!r.bytes(w + row * cols, n * cols)) return false;
    bool slice_min = false;
    prepare_s8(w + row * cols, n, cols, slice, slice_min);
    // The slice's sums are numbered from 0, so they are moved to the matrix row where the slice
    // began.
    std::copy(slice.begin(), slice.end(), sums->begin() + static_cast<std::ptrdiff_t>(row));
    has_min |= slice_min;
  }
  v.row_sums = std::move(sums);
  v.has_min = has_min;
  return true;
}

}  // namespace

size_t dtype_size(DType t) {
  switch (t) {
    case DType::F32: case DType::I32: return 4;
    case DType::I16: case DType::F16: case DType::BF16: return 2;
    case DType::I8: return 1;
  }
  return 0;
}

const char* dtype_name(DType t) {
  switch (t) {
    case DType::F32: return "float32";
    case DType::I8: return "int8";
    case DType::I16: return "int16";
    case DType::I32: return "int32";
    case DType::F16: return "float16";
    case DType::BF16: return "bfloat16";
  }
  return "unknown";
}

// Memory from std::aligned_alloc is released with std::free; delete would be undefined.
void AlignedBuffer::Free::operator()(void* p) const { std::free(p); }

AlignedBuffer AlignedBuffer::allocate(size_t bytes) {
  AlignedBuffer b;
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128, and 0
  // becomes 64. The bytes field keeps the size that was asked for.
  size_t rounded = (bytes + 63) / 64 * 64;
  if (rounded == 0) rounded = 64;
  b.data.reset(std::aligned_alloc(64, rounded));
  b.bytes = bytes;
  return b;
}

// An empty shape gives 1, which is how a rank-0 variable counts as a scalar.
size_t Variable::elements() const {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return n;
}

// Everything after the first dimension is folded into one row length: [8,16,4] gives 64, and rank
// 0 or 1 gives 1.
size_t Variable::cols() const {
  size_t n = 1;
  for (size_t i = 1; i < shape.size(); ++i) n *= shape[i];
  return n;
}

tl::expected<ModelFile, Error> ModelFile::read(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return tl::unexpected(Error{"cannot open " + path.string() + ": " + std::strerror(errno)});
  std::error_code ec;
  const uint64_t file_size = std::filesystem::file_size(path, ec);
  Reader r(f.get(), path.string());
  auto failed = [&] { return tl::unexpected(Error{r.error()}); };

  ModelFile m;
  if (!r.value(m.version_)) return failed();
  if (m.version_ == 0 || m.version_ > kMaxBinaryVersion) {
    return tl::unexpected(Error{path.string() + ": unsupported model binary version " +
                                std::to_string(m.version_) + " (this engine reads 1 to " +
                                std::to_string(kMaxBinaryVersion) + ")"});
  }
  if (m.version_ >= 2) {
    if (!r.string(m.spec_) || !r.value(m.revision_)) return failed();
  }
  uint32_t count = 0;
  if (!r.value(count)) return failed();
  for (uint32_t i = 0; i < count; ++i) {
    Variable v;
    uint8_t rank = 0;
    if (!r.string(v.name) || !r.value(rank)) return failed();
    v.shape.resize(rank);
    for (auto& d : v.shape) {
      uint32_t dim = 0;
      if (!r.value(dim)) return failed();
      d = dim;
    }
    uint64_t bytes = 0;
    // From version 4 a record holds a type code and a size in bytes; before that, an item size and
    // a number of items. The item size cannot tell integers from floats, so 4 is taken as float32.
    if (m.version_ >= 4) {
      uint8_t dtype = 0;
      uint32_t n = 0;
      if (!r.value(dtype) || !r.value(n)) return failed();
      if (dtype > static_cast<uint8_t>(DType::BF16)) {
        r.fail("variable " + v.name + " has unknown data type " + std::to_string(dtype));
        return failed();
      }
      v.dtype = static_cast<DType>(dtype);
      bytes = n;
    } else {
      uint8_t item = 0;
      uint32_t n = 0;
      if (!r.value(item) || !r.value(n)) return failed();
      switch (item) {
        case 4: v.dtype = DType::F32; break;
        case 2: v.dtype = DType::I16; break;
        case 1: v.dtype = DType::I8; break;
        default:
          r.fail("variable " + v.name + " has item size " + std::to_string(item));
          return failed();
      }
      // Widened before multiplying, because the product of a 32-bit count and the item size may
      // not fit in 32 bits.
      bytes = uint64_t{n} * item;
    }
    // Checked before allocating, so a corrupt count cannot ask for gigabytes.
    uint64_t expected = dtype_size(v.dtype);
    for (size_t d : v.shape) {
      expected *= d;
      if (expected > file_size) break;
    }
    if (bytes != expected) {
      r.fail("variable " + v.name + " holds " + std::to_string(bytes) +
             " bytes, its shape needs " + std::to_string(expected));
      return failed();
    }
    // The loop above may stop at a partial product, which is then larger than the file. If bytes
    // happens to equal it, this is the check that refuses the variable.
    if (bytes > file_size) {
      r.fail("variable " + v.name + " is larger than the file");
      return failed();
    }
    v.buffer = std::make_shared<AlignedBuffer>(AlignedBuffer::allocate(bytes));
    // A shape such as [5,0] has no bytes and goes to the plain read, which keeps read_int8_matrix
    // from dividing by zero columns.
    if (v.dtype == DType::I8 && v.shape.size() == 2 && bytes > 0) {
      if (!read_int8_matrix(r, v)) return failed();
    } else if (!r.bytes(v.buffer->data.get(), bytes)) {
      return failed();
    }
    // The key is copied out first, as v is moved in the same call. A repeated name replaces the
    // earlier variable.
    std::string name = v.name;
    m.variables_.insert_or_assign(std::move(name), std::move(v));
  }
  if (m.version_ >= 3) {
    uint32_t aliases = 0;
    if (!r.value(aliases)) return failed();
    for (uint32_t i = 0; i < aliases; ++i) {
      std::string alias, target;
      if (!r.string(alias) || !r.string(target)) return failed();
      m.aliases_[alias] = target;
    }
  }
  return m;
}

// At each hop a stored variable wins over an alias of the same name. The result points into
// variables_, so it lives no longer than this object's entry.
const Variable* ModelFile::find(const std::string& name) const {
  std::string current = name;
  // A chain of aliases is followed a bounded number of times: a cycle in a
  // corrupt file must not hang the loader.
  for (int hop = 0; hop < 8; ++hop) {
    if (auto it = variables_.find(current); it != variables_.end()) return &it->second;
    if (auto it = aliases_.find(current); it != aliases_.end()) {
      current = it->second;
      continue;
    }
    // "<alias>_scale" follows "<alias>".
    static const std::string kSuffixes[] = {"_scale", "_zero"};
    bool resolved = false;
    for (const auto& suffix : kSuffixes) {
      if (current.size() > suffix.size() &&
          current.compare(current.size() - suffix.size(), suffix.size(), suffix) == 0) {
        auto base = current.substr(0, current.size() - suffix.size());
        if (auto it = aliases_.find(base); it != aliases_.end()) {
          // With "encoder/embeddings_0/weight" aliased to "decoder/embeddings/weight", a search
          // for the first name plus "_scale" continues as "decoder/embeddings/weight_scale", which
          // the next hop looks up.
          current = it->second + suffix;
          resolved = true;
          break;
        }
      }
    }
    if (!resolved) return nullptr;
  }
  return nullptr;
}

// One-element arrays count as scalars too. A variable in a 16-bit float type gives nullopt, just
// as a missing one does.
std::optional<double> ModelFile::scalar(const std::string& name) const {
  const Variable* v = find(name);
  if (!v || v->elements() != 1) return std::nullopt;
  switch (v->dtype) {
    case DType::F32: return *v->as<float>();
    case DType::I8: return *v->as<int8_t>();
    case DType::I16: return *v->as<int16_t>();
    case DType::I32: return *v->as<int32_t>();
    default: return std::nullopt;
  }
}

// Lists stored variables only; aliases are left out.
std::vector<std::string> ModelFile::names() const {
  std::vector<std::string> out;
  for (const auto& [name, v] : variables_) out.push_back(name);
  return out;
}

}  // namespace nmt::internal
