#include <cerrno>

#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os.h"

namespace os {

tl::expected<std::uint64_t, std::error_code> free_space_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) {
    return tl::unexpected(std::error_code(errno, std::generic_category()));
  }
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool request_matrix_tile_state() {
#if defined(__x86_64__) && defined(SYS_arch_prctl)
  // ARCH_REQ_XCOMP_PERM for XFEATURE_XTILEDATA (Linux 5.16+).
  constexpr long kReqXcompPerm = 0x1023, kXfeatureXtiledata = 18;
  return ::syscall(SYS_arch_prctl, kReqXcompPerm, kXfeatureXtiledata) == 0;
#else
  return false;
#endif
}

}  // namespace os
