#include <cerrno>

#include <pthread.h>
#include <sys/statvfs.h>

#include "os.h"

namespace os {

std::string short_thread_name(std::string_view name) {
  return std::string(name.substr(0, 15));
}

void set_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), short_thread_name(name).c_str());
}

tl::expected<std::uint64_t, std::error_code> free_space_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) {
    return tl::unexpected(std::error_code(errno, std::generic_category()));
  }
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace os
