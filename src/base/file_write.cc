/*
 * Wraps POSIX file calls so that failures come back as values and descriptors are owned by
 * UniqueFd. The small helpers return a bare error code; write_file, sync_folder and replace_file
 * add the step and the path through fail. write_file works on the named file in place, while
 * replace_file resolves links, fills a temporary file in the same folder and renames it over the
 * resolved target. Both push their data through write_all and fsync_fd, which resume after an
 * interrupting signal.
 */
#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/uuid.h"

namespace base {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The default code is evaluated anew at each call, so errno must still hold the failed call's
// value at that point. Where a helper has already captured the error, pass it explicitly.
FileError fail(std::string op, const std::filesystem::path& path, std::error_code code = last_error()) {
  return FileError{std::move(op), path, code};
}

std::string random_suffix() {
  unsigned char b[6];
  random_bytes(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    // High half first: 0xA7 becomes "a7". Six bytes thus give the twelve digits that
    // remove_abandoned_temps expects.
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0x0F]);
  }
  return s;
}

// Regular files named `prefix` + twelve hex digits in `folder`: what a write
// killed between creating its temporary file and renaming it leaves behind.
// Best effort: a folder that cannot be read leaves them.
void remove_abandoned_temps(const std::filesystem::path& folder, const std::string& prefix) {
  std::error_code ec;
  const std::filesystem::path dir = folder.empty() ? "." : folder;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For a target "a.json" the prefix ".a.json.tmp-" has 12 characters, so only names of exactly
    // 24 go on to the digit check.
    if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so a symbolic link with a matching name is left
    // alone.
    if (!std::filesystem::is_regular_file(it->symlink_status(type_ec)) || type_ec) continue;
    ::unlink(it->path().c_str());
  }
}

// The file a chain of symbolic links at `path` ends on (the path itself when
// it is no link or does not exist). Bounded like the kernel's own lookup.
tl::expected<std::filesystem::path, FileError> final_target(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      // A missing name ends the chain without an error, so a dangling link makes replace_file
      // create the file the link points to.
      if (errno == ENOENT) return path;
      return tl::unexpected(fail("lstat", path));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return tl::unexpected(fail("readlink", path, ec));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return tl::unexpected(fail("lstat", path, std::make_error_code(std::errc::too_many_symbolic_link_levels)));
}

}  // namespace

std::string FileError::text() const { return op + " " + path.string() + ": " + code.message(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // Never pass the descriptor already held: it would be closed here and its dead number kept.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

tl::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    // After a short write the rest follows: if 4 of 10 bytes were taken, the next call starts at
    // byte 4 with 6 left. Empty input succeeds without any call.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

tl::expected<std::size_t, std::error_code> read_some(int fd, void* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return tl::unexpected(last_error());
  }
}

tl::expected<void, std::error_code> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return tl::unexpected(last_error());
  }
  return {};
}

tl::expected<void, FileError> write_file(const std::filesystem::path& path, std::string_view bytes,
                                         WriteOptions options) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  flags |= options.exclusive ? O_EXCL : O_TRUNC;
  UniqueFd fd(::open(path.c_str(), flags, options.mode));
  if (!fd) return tl::unexpected(fail("open", path));
  if (auto w = write_all(fd.get(), bytes); !w) return tl::unexpected(fail("write", path, w.error()));
  if (options.sync) {
    if (auto s = fsync_fd(fd.get()); !s) return tl::unexpected(fail("fsync", path, s.error()));
  }
  // release comes first so that the destructor does not close the same number again, which another
  // thread may have been given meanwhile. Closing by hand also lets a late write error reach the
  // caller.
  if (::close(fd.release()) != 0) return tl::unexpected(fail("close", path));
  return {};
}

namespace {
int open_flags(OpenFor how) {
  switch (how) {
    case OpenFor::Read: return O_RDONLY;
    case OpenFor::Truncate: return O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
    case OpenFor::Append: return O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
    case OpenFor::CreateNew: return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  }
  return O_RDONLY;
}

tl::expected<UniqueFd, std::error_code> checked(int fd) {
  if (fd < 0) return tl::unexpected(last_error());
  return UniqueFd(fd);
}
}  // namespace

tl::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, OpenFor how, mode_t mode) {
  return checked(::open(path.c_str(), open_flags(how) | O_CLOEXEC, mode));
}

tl::expected<UniqueFd, std::error_code> open_file_in(const UniqueFd& folder, const std::string& name, OpenFor how,
                                                     mode_t mode) {
  return checked(::openat(folder.get(), name.c_str(), open_flags(how) | O_CLOEXEC, mode));
}

tl::expected<UniqueFd, std::error_code> open_folder(const std::filesystem::path& path) {
  return checked(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

tl::expected<UniqueFd, std::error_code> open_subfolder(const UniqueFd& folder, const std::string& name, mode_t mode) {
  // An existing name is accepted here whatever it is; the open below then insists on a real
  // folder. mode matters only when the folder is created.
  if (::mkdirat(folder.get(), name.c_str(), mode) != 0 && errno != EEXIST) return tl::unexpected(last_error());
  return checked(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

tl::expected<void, std::error_code> remove_file_in(const UniqueFd& folder, const std::string& name) {
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return tl::unexpected(last_error());
  return {};
}

tl::expected<void, FileError> sync_folder(const std::filesystem::path& folder) {
  // The parent path of a bare name such as "a.json" is empty, which stands for the current folder.
  const std::filesystem::path dir = folder.empty() ? "." : folder;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return tl::unexpected(fail("open", dir));
  if (auto s = fsync_fd(fd.get()); !s) return tl::unexpected(fail("fsync", dir, s.error()));
  return {};
}

tl::expected<void, FileError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                           ReplaceOptions options) {
  auto real = final_target(target);
  if (!real) return tl::unexpected(real.error());
  const std::filesystem::path folder = real->parent_path();

  mode_t mode = options.mode;
  struct stat st {};
  // The mask drops the file type and keeps the permission and special bits: 0100640 becomes 0640.
  // If nothing is there yet, options.mode stands.
  if (::stat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  const std::string tmp_prefix = "." + real->filename().string() + ".tmp-";
  // Must run before this call creates its own temporary file, whose name would match the sweep
  // too.
  if (options.sole_writer) remove_abandoned_temps(folder, tmp_prefix);

  std::filesystem::path tmp;
  UniqueFd fd;
  // Only a name collision leads to another try, with a fresh suffix; any other error returns at
  // once. After eight collisions errno still holds EEXIST for the report below.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = folder / (tmp_prefix + random_suffix());
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return tl::unexpected(fail("open", tmp));
  }
  if (!fd) return tl::unexpected(fail("open", tmp));

  // The FileError argument is built before the body runs, so the close and unlink in here cannot
  // overwrite the errno it reports.
  auto abandon = [&](FileError e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return tl::unexpected(std::move(e));
  };
  // The umask does not apply to fchmod: the new file gets exactly the old mode.
  if (::fchmod(fd.get(), mode) != 0) return abandon(fail("chmod", tmp));
  if (auto w = write_all(fd.get(), bytes); !w) return abandon(fail("write", tmp, w.error()));
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file with missing contents.
  if (auto s = fsync_fd(fd.get()); !s) return abandon(fail("fsync", tmp, s.error()));
  // fd is already empty if this fails, so abandon only has the name left to remove.
  if (::close(fd.release()) != 0) return abandon(fail("close", tmp));
  if (::rename(tmp.c_str(), real->c_str()) != 0) return abandon(fail("rename", *real));
  return sync_folder(folder);
}

}  // namespace base
