// The update package unpacker: the first byte picks whether the rest is a tar
// stream (gzip-compressed here, so mutations reach the tar reader and our
// path rules) or the package file exactly as given. Whatever it holds,
// nothing may appear outside the folder it is unpacked into.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "internal/unpack.h"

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

const fs::path& root() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("qm-fuzz-update-" + std::to_string(::getpid()));
    fs::remove_all(d);
    return d;
  }();
  return dir;
}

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
  const std::string file = (data[0] & 1) ? std::string(body) : gzip(body);

  const fs::path& top = root();
  make_writable(top);
  fs::remove_all(top);
  const fs::path tree = top / "work" / "tree";
  fs::create_directories(tree);
  { std::ofstream(top / "victim") << "keep"; }
  { std::ofstream(top / "package.tar.gz", std::ios::binary) << file; }

  auto result = update::unpack_tar_gz(top / "package.tar.gz", tree, {.max_bytes = 4 << 20, .max_entries = 256});
  if (!result) FUZZ_CHECK(!result.error().empty());

  std::ifstream victim(top / "victim");
  std::string kept((std::istreambuf_iterator<char>(victim)), {});
  FUZZ_CHECK(kept == "keep");
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), top).string();
    const bool inside = rel == "work" || rel.rfind("work/", 0) == 0;
    FUZZ_CHECK(inside || rel == "package.tar.gz" || rel == "victim");
  }
  return 0;
}
