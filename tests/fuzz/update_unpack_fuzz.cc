// The update package unpacker: the first byte picks whether the rest is a tar
// stream (gzip-compressed here, so mutations reach the tar reader and our
// path rules) or the package file exactly as given. Whatever it holds,
// nothing may appear outside the folder it is unpacked into, the files in it
// hold no more bytes than the cap (sparse members included), and every link
// in it resolves to a place inside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive_escape.h"
#include "fuzz_check.h"
#include "internal/unpack.h"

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

bool within(const fs::path& p, const fs::path& top) {
  auto rel = p.lexically_relative(top);
  return !rel.empty() && *rel.begin() != "..";
}

// Bytes in regular files below `tree`, and each link's target inside it:
// read as written (relative to the link's folder) and as the system resolves
// it through any chain of links.
std::uint64_t check_tree(const fs::path& tree) {
  std::uint64_t bytes = 0;
  const fs::path real_tree = fs::canonical(tree);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code entry;
    const auto st = it->symlink_status(entry);
    if (fs::is_symlink(st)) {
      const fs::path target = fs::read_symlink(it->path(), entry);
      FUZZ_CHECK(!entry && target.is_relative());
      FUZZ_CHECK(within((it->path().parent_path() / target).lexically_normal(), tree.lexically_normal()));
      const fs::path resolved = fs::weakly_canonical(it->path(), entry);
      if (!entry) FUZZ_CHECK(resolved == real_tree || within(resolved, real_tree));
    } else if (fs::is_regular_file(st)) {
      bytes += it->file_size(entry);
    }
  }
  return bytes;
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

  constexpr std::uint64_t kCap = 4 << 20;
  auto result = update::unpack_tar_gz(top / "package.tar.gz", tree, {.max_bytes = kCap, .max_entries = 256});
  if (!result) FUZZ_CHECK(!result.error().empty());
  FUZZ_CHECK(check_tree(tree) <= kCap);

  fuzz::check_contained(top, "work", {"package.tar.gz", "victim"});
  return 0;
}
