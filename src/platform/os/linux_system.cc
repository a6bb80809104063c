/*
 * Asks the kernel about free disk space, the age of this process and the use of matrix tile
 * registers. The functions share no state, and each reports failure in its return value: an error
 * code, nullopt or false.
 */
#include <cerrno>
#include <ctime>
#include <sstream>

#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/os/os.h"

namespace os {

tl::expected<std::uint64_t, std::error_code> free_space_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) {
    return tl::unexpected(std::error_code(errno, std::generic_category()));
  }
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 make 4096000. The cast comes
  // first so that the product is formed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::optional<std::chrono::milliseconds> process_age() {
  auto stat = read_file("/proc/self/stat");
  if (!stat) return std::nullopt;
  // The name in parentheses may hold spaces; the fields after it do not.
  auto close = stat->rfind(')');
  // The search runs from the end because the name may itself contain a closing parenthesis.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // Field 22, the start time in ticks since boot, is the 20th after the name.
  for (int i = 0; i < 20; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  timespec boot{};
  // CLOCK_BOOTTIME also counts time spent suspended, as the kernel's start time does; a clock that
  // stops in suspend would make the process look too young.
  if (ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  unsigned long long start_ticks = 0;
  try {
    start_ticks = std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto now_ms = static_cast<long long>(boot.tv_sec) * 1000 + boot.tv_nsec / 1000000;
  // Multiplying before dividing keeps the fraction of a second: at 100 ticks per second, 12345
  // ticks become 123450 ms. With now_ms at 125000 the age is 1550 ms.
  auto start_ms = static_cast<long long>(start_ticks * 1000 / static_cast<unsigned long long>(ticks_per_second));
  return std::chrono::milliseconds(std::max(0LL, now_ms - start_ms));
}

bool request_matrix_tile_state() {
#if defined(__x86_64__) && defined(SYS_arch_prctl)
  // ARCH_REQ_XCOMP_PERM for XFEATURE_XTILEDATA (Linux 5.16+).
  constexpr long kReqXcompPerm = 0x1023, kXfeatureXtiledata = 18;
  // The call returns 0 when the permission is granted; any refusal, including from a kernel that
  // does not know the request, reads as false.
  return ::syscall(SYS_arch_prctl, kReqXcompPerm, kXfeatureXtiledata) == 0;
#else
  return false;
#endif
}

}  // namespace os
