/*
 * Reads, writes, copies and flushes files and prepares private folders, handing failures back as
 * error codes instead of throwing them on. The plain input and output goes through the base
 * helpers, while the checks on ownership, file type and links are made here. Those checks look at
 * an opened descriptor, not at the path again, so they hold for the very object that is then used.
 * Descriptors sit in owning objects that close them on early returns; after writing, the last
 * close is done by hand because its result matters.
 */
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_read.h"
#include "base/file_write.h"
#include "platform/os/os.h"

namespace os {
namespace fs = std::filesystem;

namespace {

// Has to be called straight after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

tl::expected<std::string, std::error_code> read_file(const fs::path& path) { return base::read_file(path); }

tl::expected<void, std::error_code> write_file_synced(const fs::path& path, std::string_view bytes) {
  // The old content is gone from here on, so a later failure leaves an empty or partial file. To
  // replace a file whole, write to a temporary name and rename it.
  auto fd = base::open_file(path, base::OpenFor::Truncate);
  if (!fd) return tl::unexpected(fd.error());
  if (auto w = base::write_all(fd->get(), bytes); !w) return tl::unexpected(w.error());
  if (auto s = base::fsync_fd(fd->get()); !s) return tl::unexpected(s.error());
  // release() gives up ownership first, so the destructor does not close the same descriptor
  // number a second time.
  if (::close(fd->release()) != 0) return tl::unexpected(last_error());
  return {};
}

tl::expected<void, std::error_code> sync_folder(const fs::path& folder) {
  auto r = base::sync_folder(folder);
  if (!r) return tl::unexpected(r.error().code);
  return {};
}

tl::expected<void, std::error_code> ensure_private_folder(const fs::path& folder) {
  if (folder.has_parent_path()) {
    std::error_code ec;
    // Missing parents get the default permissions; only the last folder is made private.
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return tl::unexpected(ec);
  }
  // An existing entry is not yet a success: it may be a file, a link or another user's folder,
  // which the steps below sort out.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(last_error());
  // Open without following a link, then judge the opened folder itself, so a
  // swap between the check and the use cannot redirect us.
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // With O_DIRECTORY and O_NOFOLLOW together, Linux can report a link as ENOTDIR, just like a
    // plain file. The lstat tells the two apart so that a link gets its own error code.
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
  // Mode 0755 & 077 leaves 055, so the folder is reset to 0700; 0700 & 077 is 0 and nothing is
  // changed.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return tl::unexpected(last_error());
  return {};
}

fs::path fallback_log_folder(const KnownFolders& folders) {
  fs::path temp = folders.temp.empty() ? fs::path("/tmp") : folders.temp;
  return temp / ("quillmere-logs-" + std::to_string(::geteuid()));
}

tl::expected<void, std::error_code> copy_regular_file_nofollow(const fs::path& from, const fs::path& to) {
  // O_NONBLOCK keeps the open from waiting for a writer when `from` is a FIFO; the type check
  // below then refuses it.
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in) {
    if (errno == ELOOP) return tl::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    return tl::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return tl::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Opened only after the source has passed its checks, so a refused source leaves an existing
  // `to` untouched. A read or write error further on leaves a partial copy behind.
  auto out = base::open_file(to, base::OpenFor::Truncate, 0600);
  if (!out) return tl::unexpected(out.error());  // ELOOP: a link at `to`
  char buf[65536];
  for (;;) {
    auto n = base::read_some(in.get(), buf, sizeof buf);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = base::write_all(out->get(), std::string_view(buf, *n)); !w) return tl::unexpected(w.error());
  }
  // close() can report a delayed write error.
  if (::close(out->release()) != 0) return tl::unexpected(last_error());
  return {};
}

}  // namespace os
