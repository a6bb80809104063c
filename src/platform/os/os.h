#pragma once
// The os layer: the few operating-system services the Parts need (folders,
// environment, thread names, free space, process queries, opening URLs).
// Linux implementation in linux_*.cc; tests inject their own values through
// the plain structs and functions below (no global state but the environment).
//
// Thread-safety: every function may be called from any thread.
// Errors: std::error_code values (errno translated once, here).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/thread.h"

namespace os {

// Per-user folders of the application. On Linux:
//   config    $XDG_CONFIG_HOME/quillmere      (preferences.json)
//   data      $XDG_DATA_HOME/quillmere        (user models)
//   logs      $XDG_STATE_HOME/quillmere/logs
//   temp      $TMPDIR or /tmp
//   desktop, downloads  from xdg-user-dirs (user-dirs.dirs), else ~/Desktop, ~/Downloads
//   resources <install prefix>/share/quillmere, or the build tree's resources/
struct KnownFolders {
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path logs;
  std::filesystem::path temp;
  std::filesystem::path desktop;
  std::filesystem::path downloads;
  std::filesystem::path resources;
  std::filesystem::path home;  // $HOME; empty when unset
};

// Resolves the folders from the environment; nothing is created.
KnownFolders known_folders();

// The XDG configuration base: $XDG_CONFIG_HOME when it holds an absolute
// path, else $HOME/.config (/.config without a home). The one rule for every
// folder below it (ours, autostart entries, user-dirs.dirs).
std::filesystem::path config_home();

// Environment variable, or nullopt when unset.
std::optional<std::string> env(std::string_view name);

// Bytes available to an unprivileged user on the file system holding `path`.
tl::expected<std::uint64_t, std::error_code> free_space_bytes(const std::filesystem::path& path);

// Asks the kernel for this process's use of the CPU's matrix tile registers
// (x86 AMX); the kernel hands them out only on request. False when the kernel
// or the CPU refuses: callers keep to their other code paths.
bool request_matrix_tile_state();

// ---- Files and folders (linux_files.cc) ----

// The whole content of a regular file. A missing file is
// std::errc::no_such_file_or_directory, so callers can tell it from other failures.
tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates or truncates `path`, writes every byte and flushes it to the disk
// (fsync) before returning, so that a following rename publishes complete data.
tl::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                      std::string_view bytes);

// Flushes a folder's entries (fsync on the folder): makes a rename inside it durable.
tl::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

// A folder only the current user can use: created (with missing parents) as
// 0700 when absent; an existing one must be a real folder (not a symbolic link)
// owned by the current user, and loses any group/other permission bits.
// Fails with permission_denied when another user owns it, and with
// too_many_symbolic_link_levels when it is a link.
tl::expected<void, std::error_code> ensure_private_folder(const std::filesystem::path& folder);

// The per-user fallback log folder below the temporary folder:
// <temp>/quillmere-logs-<uid>. A shared name would let another user
// pre-create or link it; ensure_private_folder checks it before use.
std::filesystem::path fallback_log_folder(const KnownFolders& folders);

// Copies one regular file without following a symbolic link at `from`
// (a link fails with too_many_symbolic_link_levels; other non-regular files
// with invalid_argument). `to` is created or truncated; a link at `to` is
// refused the same way.
tl::expected<void, std::error_code> copy_regular_file_nofollow(const std::filesystem::path& from,
                                                               const std::filesystem::path& to);

// ---- Libraries loaded at run time (linux_library.cc) ----

// A shared library opened with RTLD_NOW | RTLD_LOCAL (its symbols, and those
// of the libraries it pulls in, stay out of the global namespace). Closed on
// destruction unless kept.
//
//   auto lib = os::DynamicLibrary::open(folder / "libx.so");
//   if (!lib) return lib.error();                  // the loader's own text
//   int (*version)() = nullptr;
//   if (!lib->resolve("x_version", version)) ...
//   lib->keep();                                   // in use until the process ends
class DynamicLibrary {
 public:
  static tl::expected<DynamicLibrary, std::string> open(const std::filesystem::path& path);
  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of `name`, or nullptr when the library has no such symbol.
  void* symbol(const char* name) const;
  template <class Fn>
  bool resolve(const char* name, Fn*& slot) const {
    slot = reinterpret_cast<Fn*>(symbol(name));
    return slot != nullptr;
  }
  // Leaves the library loaded for the rest of the process.
  void keep() { handle_ = nullptr; }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The folder of the running executable; empty when it cannot be read.
std::filesystem::path executable_folder();

// An address range [begin, end) of this process.
struct AddressRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool operator==(const AddressRange&) const = default;
};

// The ranges of `maps` (the text of /proc/<pid>/maps) where a file whose
// name begins with `file_prefix` is mapped readable and not writable: a
// library's code and constants, which the kernel can always read back from
// the file. Relocated data and the library's variables are writable and never
// among them; the prefix is matched against the file's name, not its folders.
std::vector<AddressRange> read_only_file_ranges(std::string_view maps, std::string_view file_prefix);

// Hands back to the kernel the resident pages of this process's read-only
// mappings of the files named `file_prefix`* that no other process maps; they
// are read again from the file when next touched. For a library that touches
// most of its code once while it sets itself up and little of it afterwards.
// Returns how many ranges the kernel took; 0 when it cannot (no such mapping,
// or a kernel without MADV_PAGEOUT), which costs nothing but the memory.
std::size_t release_read_only_pages(std::string_view file_prefix);

// Returns to the kernel the heap memory this process has freed but the
// allocator still holds, in every thread's arena. For after a burst of
// short-lived allocations that will not come again soon.
void release_free_heap();

// How long ago the kernel started this process, in its clock ticks (10 ms
// steps); nullopt when that cannot be read.
std::optional<std::chrono::milliseconds> process_age();

}  // namespace os
