#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>

#include <charconv>

#include "platform/os/os.h"

namespace os {

tl::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return tl::unexpected(std::string(why ? why : "未知错误"));
  }
  return DynamicLibrary(handle);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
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
  while (!maps.empty()) {
    const auto eol = maps.find('\n');
    std::string_view line = maps.substr(0, eol);
    maps = eol == std::string_view::npos ? std::string_view() : maps.substr(eol + 1);
    // "begin-end perms offset dev inode   path"; the path may hold spaces.
    std::string_view field[5];
    std::size_t at = 0;
    bool whole = true;
    for (auto& f : field) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) {
        whole = false;
        break;
      }
      const auto stop = std::min(line.find(' ', at), line.size());
      f = line.substr(at, stop - at);
      at = stop;
    }
    if (!whole || field[1].size() < 4 || field[1][0] != 'r' || field[1][1] == 'w') continue;
    const auto path_at = line.find_first_not_of(' ', at);
    if (path_at == std::string_view::npos || line[path_at] != '/') continue;
    const std::string_view path = line.substr(path_at);
    if (path.substr(path.rfind('/') + 1).rfind(file_prefix, 0) != 0) continue;
    const auto dash = field[0].find('-');
    if (dash == std::string_view::npos) continue;
    AddressRange r;
    const char* a = field[0].data();
    const char* b = a + dash;
    const char* e = a + field[0].size();
    if (std::from_chars(a, b, r.begin, 16).ptr != b || std::from_chars(b + 1, e, r.end, 16).ptr != e) continue;
    if (r.end > r.begin) out.push_back(r);
  }
  return out;
}

std::size_t release_read_only_pages(std::string_view file_prefix) {
  auto maps = read_file("/proc/self/maps");
  if (!maps) return 0;
  std::size_t taken = 0;
  for (const auto& r : read_only_file_ranges(*maps, file_prefix)) {
    if (::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_PAGEOUT) == 0) ++taken;
  }
  return taken;
}

void release_free_heap() { ::malloc_trim(0); }

}  // namespace os
