// Archive extraction: the first byte picks the options and the compression,
// the rest is a tar stream (compressed here, so mutations reach the tar
// reader and our path rules) or, with bit 4, the file exactly as given.
// Whatever the archive holds, nothing may appear outside the staging folder
// and a link planted in the payload must not be followed.
#include <bzlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive_escape.h"
#include "fuzz_check.h"
#include "models/models.h"

namespace fs = std::filesystem;

namespace {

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
                                                                            : fuzz::gzip(body);
  const fs::path& top = fuzz::scratch_root("extract");
  fs::remove_all(top);
  const fs::path staging = top / "staging";
  const fs::path payload = staging / "payload";
  fs::create_directories(payload);
  fuzz::plant_victim(top);
  fs::create_symlink("../../victim", payload / "tokens.txt");
  fs::create_directories(payload / "r");
  fs::create_symlink("../../../victim", payload / "r" / "model.bin");
  { std::ofstream(top / "a.part", std::ios::binary) << file; }

  std::atomic<bool> cancel{false};
  auto result = models::extract_archive(top / "a.part", options, payload, cancel);
  if (!result) FUZZ_CHECK(!result.error().message().empty());

  fuzz::check_contained(top, "staging", {"a.part", "victim"});
  return 0;
}
