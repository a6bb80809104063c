#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os.h"

namespace os {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // close() can report a delayed write error; callers that wrote check it.
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

tl::expected<std::string, std::error_code> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return tl::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

tl::expected<void, std::error_code> write_file_synced(const fs::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return tl::unexpected(last_error());
  if (auto ec = write_all(fd.get(), bytes)) return tl::unexpected(ec);
  if (::fsync(fd.get()) != 0) return tl::unexpected(last_error());
  if (auto ec = fd.close()) return tl::unexpected(ec);
  return {};
}

tl::expected<void, std::error_code> sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return tl::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return tl::unexpected(last_error());
  return {};
}

tl::expected<void, std::error_code> ensure_private_folder(const fs::path& folder) {
  if (folder.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return tl::unexpected(ec);
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(last_error());
  // Open without following a link, then judge the opened folder itself, so a
  // swap between the check and the use cannot redirect us.
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOTDIR) {
      struct stat lst {};
      if (::lstat(folder.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        return tl::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
      }
    }
    if (errno == ELOOP) return tl::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    return tl::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(last_error());
  if (st.st_uid != ::geteuid()) return tl::unexpected(std::make_error_code(std::errc::permission_denied));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return tl::unexpected(last_error());
  return {};
}

fs::path fallback_log_folder(const KnownFolders& folders) {
  fs::path temp = folders.temp.empty() ? fs::path("/tmp") : folders.temp;
  return temp / ("quillmere-logs-" + std::to_string(::geteuid()));
}

tl::expected<void, std::error_code> copy_regular_file_nofollow(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in.ok()) {
    if (errno == ELOOP) return tl::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    return tl::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return tl::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) {
    if (errno == ELOOP) return tl::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    return tl::unexpected(last_error());
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (n == 0) break;
    if (auto ec = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
      return tl::unexpected(ec);
    }
  }
  if (auto ec = out.close()) return tl::unexpected(ec);
  return {};
}

}  // namespace os
