// Archive extraction: the first byte picks the options and the compression,
// the rest is a tar stream (compressed here, so mutations reach the tar
// reader and our path rules) or, with bit 4, the file exactly as given.
// Whatever the archive holds, nothing may appear outside the staging folder
// and a link planted in the payload must not be followed.
#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "models.h"

namespace fs = std::filesystem;

namespace {

std::string gzip(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string bzip2(std::string_view in) {
  unsigned int size = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(in.data()), static_cast<unsigned int>(in.size()), 1,
                               0, 30) != BZ_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

const fs::path& root() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("qm-fuzz-extract-" + std::to_string(::getpid()));
    fs::remove_all(d);
    return d;
  }();
  return dir;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  models::ExtractOptions options;
  options.format = (flags & 1) ? models::ArchiveFormat::TarBz2 : models::ArchiveFormat::TarGz;
  options.prune = (flags & 2) != 0;
  if (flags & 4) options.roots = {"r"};
  if (flags & 8) options.roots = {"r", "s"};
  options.max_extracted_bytes = 1 << 20;
  options.max_decompressed_bytes = 4 << 20;
  options.max_entries = 256;

  const std::string file = (flags & 16) ? std::string(body)
                           : options.format == models::ArchiveFormat::TarBz2 ? bzip2(body)
                                                                            : gzip(body);
  const fs::path& top = root();
  fs::remove_all(top);
  const fs::path staging = top / "staging";
  const fs::path payload = staging / "payload";
  fs::create_directories(payload);
  { std::ofstream(top / "victim") << "keep"; }
  fs::create_symlink("../../victim", payload / "tokens.txt");
  fs::create_directories(payload / "r");
  fs::create_symlink("../../../victim", payload / "r" / "model.bin");
  { std::ofstream(top / "a.part", std::ios::binary) << file; }

  std::atomic<bool> cancel{false};
  auto result = models::extract_archive(top / "a.part", options, payload, cancel);
  if (!result) FUZZ_CHECK(!result.error().message().empty());

  FUZZ_CHECK(read(top / "victim") == "keep");
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), top).string();
    const bool inside = rel == "staging" || rel.rfind("staging/", 0) == 0;
    FUZZ_CHECK(inside || rel == "a.part" || rel == "victim");
  }
  return 0;
}
