/*
 * Loads shared libraries at run time and gives memory back to the kernel. DynamicLibrary owns one
 * loader handle, where null means there is nothing to close. release_read_only_pages() reads this
 * process's own map, lets read_only_file_ranges() pick the matching ranges from the text, and
 * advises the kernel on each. The picking works on text alone, so it can be tried with any sample
 * map.
 */
#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>

#include <sstream>

#include "platform/os/os.h"

namespace os {

tl::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror() clears its message once read, so it is called a single time and the result kept.
    const char* why = ::dlerror();
    return tl::unexpected(std::string(why ? why : "未知错误"));
  }
  return DynamicLibrary(handle);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  // Without this guard, assigning an object to itself would close the library it is meant to keep.
  if (this != &other) {
    if (handle_) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  // The handle is null after a move or keep(), and the library then stays loaded.
  if (handle_) ::dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

std::filesystem::path executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

std::vector<AddressRange> read_only_file_ranges(std::string_view maps, std::string_view file_prefix) {
  std::vector<AddressRange> out;
  std::istringstream lines{std::string(maps)};
  std::string line;
  while (std::getline(lines, line)) {
    // "begin-end perms offset dev inode   path"; the path may hold spaces.
    std::istringstream in(line);
    AddressRange r;
    char dash = 0;
    std::string perms, offset, dev, inode, path;
    in >> std::hex >> r.begin >> dash >> r.end >> perms >> offset >> dev >> inode;
    std::getline(in >> std::ws, path);
    // A line that did not parse leaves dash or the range at zero and is skipped here. The range
    // test also keeps the later end - begin from wrapping around.
    if (dash != '-' || r.end <= r.begin || perms.size() < 2 || perms[0] != 'r' || perms[1] == 'w') continue;
    // Anonymous memory has no path, and entries such as [heap] do not begin with a slash.
    if (path.empty() || path[0] != '/') continue;
    // In /usr/lib/libx.so.1 the last slash is at 8, so the name starts at 9 and "libx" matches
    // libx.so.1.
    if (std::string_view(path).substr(path.rfind('/') + 1).starts_with(file_prefix)) out.push_back(r);
  }
  return out;
}

std::size_t release_read_only_pages(std::string_view file_prefix) {
  auto maps = read_file("/proc/self/maps");
  if (!maps) return 0;
  std::size_t taken = 0;
  for (const auto& r : read_only_file_ranges(*maps, file_prefix)) {
    // A refused range is passed over and the rest are still tried; the count is of ranges, not
    // pages.
    if (::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_PAGEOUT) == 0) ++taken;
  }
  return taken;
}

void release_free_heap() { ::malloc_trim(0); }

}  // namespace os
