#pragma once
// Writing files so that a crash or a full disk never leaves half a file where
// a whole one was: every write loop retries interrupted calls, and
// replace_file writes a new file beside the target and renames it over.
//
//   auto r = base::replace_file(config / "preferences.json", text);
//   if (!r) log(r.error().text());   // "open /x/preferences.json: Permission denied"
//
//   base::UniqueFd fd = ...;  base::write_all(fd.get(), bytes);
//
// Thread-safety: functions may be called from any thread; two concurrent
// replace_file calls on one target both succeed and the later rename wins.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

#include <tl/expected.hpp>

namespace base {

struct FileError {
  std::string op;  // "open", "write", "fsync", "rename", ...
  std::filesystem::path path;
  std::error_code code;
  std::string text() const;  // "<op> <path>: <message>"
};

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte, retrying EINTR and short writes.
tl::expected<void, std::error_code> write_all(int fd, std::string_view bytes);
// Reads up to `n` bytes, retrying EINTR; 0 at end of file.
tl::expected<std::size_t, std::error_code> read_some(int fd, void* buf, std::size_t n);
tl::expected<void, std::error_code> fsync_fd(int fd);

struct WriteOptions {
  mode_t mode = 0644;
  bool exclusive = false;  // O_EXCL: fail when the file exists
  bool sync = true;        // fsync before closing
};

// Creates (or truncates) `path` without following a symbolic link at it and
// writes `bytes`.
tl::expected<void, FileError> write_file(const std::filesystem::path& path, std::string_view bytes,
                                         WriteOptions options = {});

// Opening files and folders. Every descriptor is close-on-exec; a write mode
// never follows a symbolic link at the last component (ELOOP), so a link
// planted where a file is about to be written cannot redirect the write.
enum class OpenFor {
  Read,       // existing file, read only
  Truncate,   // create or truncate, write only
  Append,     // create or append, write only
  CreateNew,  // create; fails with EEXIST when the name is taken
};
tl::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, OpenFor how,
                                                  mode_t mode = 0644);
// The same relative to an open folder (for work confined below one folder).
tl::expected<UniqueFd, std::error_code> open_file_in(const UniqueFd& folder, const std::string& name, OpenFor how,
                                                     mode_t mode = 0644);
// Opens a folder without following a link at it.
tl::expected<UniqueFd, std::error_code> open_folder(const std::filesystem::path& path);
// Opens the plain sub-folder `name` of `folder`, creating it when missing;
// a link at `name` is refused (ENOTDIR or ELOOP).
tl::expected<UniqueFd, std::error_code> open_subfolder(const UniqueFd& folder, const std::string& name,
                                                       mode_t mode = 0755);
// Removes the file `name` in `folder` (never what a link there points to); a
// missing file is no error.
tl::expected<void, std::error_code> remove_file_in(const UniqueFd& folder, const std::string& name);

// fsync on a folder, so that a rename or creation inside it is durable.
tl::expected<void, FileError> sync_folder(const std::filesystem::path& folder);

struct ReplaceOptions {
  // Mode of a new target; an existing target keeps its own mode.
  mode_t mode = 0644;
  // The caller is the target's only writer (every writer holds one lock):
  // temporary files that a killed earlier write left beside the target are
  // removed first. Never set where another writer may be mid-write.
  bool sole_writer = false;
};

// Atomically replaces `target` with `bytes`: a uniquely named temporary file
// in the same folder (O_CREAT|O_EXCL|O_NOFOLLOW, so a planted link is never
// followed), fsync, rename over the target, fsync of the folder. When the
// target is a symbolic link the link is kept and the file it points to is
// replaced. On failure the target is untouched and the temporary file removed.
tl::expected<void, FileError> replace_file(const std::filesystem::path& target,
                                           std::string_view bytes, ReplaceOptions options = {});

}  // namespace base
