/*
 * Packs fuzz input as gzip and checks where unpacking left entries. A target takes its folder from
 * scratch_root, calls plant_victim once that folder exists, unpacks, then calls check_contained,
 * which aborts on a changed victim or a stray entry.
 */
#include "archive_escape.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "fuzz_check.h"

namespace fs = std::filesystem;

namespace fuzz {

std::string gzip(std::string_view in) {
  z_stream z{};
  // Window bits 31 are 15, the largest window, plus 16 for a gzip wrapper.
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

const fs::path& scratch_root(const char* name) {
  // The first name passed fixes the folder for the whole process.
  static const fs::path dir = [name] {
    auto d = fs::temp_directory_path() / (std::string("qm-fuzz-") + name + "-" + std::to_string(::getpid()));
    fs::remove_all(d);
    return d;
  }();
  return dir;
}

void plant_victim(const fs::path& top) { std::ofstream(top / "victim") << "keep"; }

void check_contained(const fs::path& top, std::string_view inside, std::initializer_list<std::string_view> also) {
  std::ifstream victim(top / "victim", std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(victim)), {});
  FUZZ_CHECK(kept == "keep");
  // The slash keeps siblings out: with "staging" as inside, "staging2/x" does not match.
  const std::string below = std::string(inside) + "/";
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    // This resolves symlinks, so a link is judged by its target: one to top/victim yields
    // "victim".
    const auto rel = fs::relative(it->path(), top).string();
    const bool contained = rel == inside || rel.rfind(below, 0) == 0;
    FUZZ_CHECK(contained || std::find(also.begin(), also.end(), rel) != also.end());
  }
}

}  // namespace fuzz
