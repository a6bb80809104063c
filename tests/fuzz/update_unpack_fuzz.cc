// The update package unpacker: the first byte picks whether the rest is a tar
// stream (gzip-compressed here, so mutations reach the tar reader and our
// path rules) or the package file exactly as given. Whatever it holds,
// nothing may appear outside the folder it is unpacked into.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive_escape.h"
#include "fuzz_check.h"
#include "desktop/update/internal/unpack.h"

namespace fs = std::filesystem;

namespace {

void make_writable(const fs::path& top) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code entry;
    if (it->is_directory(entry) && !it->is_symlink(entry)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string file = (data[0] & 1) ? std::string(body) : fuzz::gzip(body);

  const fs::path& top = fuzz::scratch_root("update");
  make_writable(top);
  fs::remove_all(top);
  const fs::path tree = top / "work" / "tree";
  fs::create_directories(tree);
  fuzz::plant_victim(top);
  { std::ofstream(top / "package.tar.gz", std::ios::binary) << file; }

  auto result = update::unpack_tar_gz(top / "package.tar.gz", tree, {.max_bytes = 4 << 20, .max_entries = 256});
  if (!result) FUZZ_CHECK(!result.error().empty());

  fuzz::check_contained(top, "work", {"package.tar.gz", "victim"});
  return 0;
}
