#include <cerrno>

#include <sys/statvfs.h>

#include "os.h"

namespace os {

tl::expected<std::uint64_t, std::error_code> free_space_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) {
    return tl::unexpected(std::error_code(errno, std::generic_category()));
  }
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace os
