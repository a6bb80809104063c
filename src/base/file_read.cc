#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/file_write.h"

namespace base {

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, ReadOptions options) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return tl::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  if (S_ISDIR(st.st_mode)) return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (options.regular_only && !S_ISREG(st.st_mode)) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // A regular file never blocks; anything else is read as it was asked to be.
  if (!S_ISREG(st.st_mode)) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  const auto too_large = [] { return tl::unexpected(std::make_error_code(std::errc::file_too_large)); };
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > options.max_bytes) return too_large();
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    auto n = read_some(fd.get(), buf, sizeof buf);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    // The size can grow after fstat (or never be known, for a device).
    if (*n > options.max_bytes - out.size()) return too_large();
    out.append(buf, *n);
  }
  return out;
}

}  // namespace base
