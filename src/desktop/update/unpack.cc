// The update package's unpacker (see internal/unpack.h for what it refuses).

#include "internal/unpack.h"

#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

namespace update {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBlockBytes = 65536;

struct GzSource {
  gzFile file = nullptr;
  std::vector<char> buffer = std::vector<char>(kBlockBytes);
  std::uint64_t total = 0;
  std::uint64_t max_bytes = 0;
  std::string failure;
};

la_ssize_t read_cb(archive* a, void* user, const void** out) {
  auto* src = static_cast<GzSource*>(user);
  int n = gzread(src->file, src->buffer.data(), static_cast<unsigned>(src->buffer.size()));
  if (n < 0) {
    int code = 0;
    const char* msg = gzerror(src->file, &code);
    src->failure = std::string("解压失败：") + (msg ? msg : "gzip 数据损坏");
    archive_set_error(a, EIO, "%s", src->failure.c_str());
    return -1;
  }
  src->total += static_cast<std::uint64_t>(n);
  if (src->total > src->max_bytes) {
    src->failure = "更新包解压后超过上限 " + std::to_string(src->max_bytes) + " 字节";
    archive_set_error(a, EFBIG, "%s", src->failure.c_str());
    return -1;
  }
  *out = src->buffer.data();
  return n;
}

bool is_gzip(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {0, 0};
  in.read(magic, 2);
  return in.gcount() == 2 && static_cast<unsigned char>(magic[0]) == 0x1f && static_cast<unsigned char>(magic[1]) == 0x8b;
}

// Path parts of a member name; "./" and empty parts dropped. Empty on refusal.
std::vector<std::string> member_parts(std::string_view name, bool& unsafe) {
  std::vector<std::string> parts;
  unsafe = name.empty() || name.front() == '/';
  std::string cur;
  auto flush = [&] {
    if (cur == "..") unsafe = true;
    if (!cur.empty() && cur != ".") parts.push_back(cur);
    cur.clear();
  };
  for (char c : name) {
    if (c == '/') flush();
    else cur += c;
  }
  flush();
  if (parts.empty()) unsafe = unsafe || name.find_first_not_of("./") != std::string_view::npos;
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// A link target stays inside the tree when it is relative, its ".." parts
// come first, and they climb no higher than the link's own folder depth.
bool link_target_safe(std::string_view target, std::size_t link_depth) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t ups = 0;
  bool down = false;
  std::string cur;
  bool ok = true;
  auto flush = [&] {
    if (cur == "..") {
      if (down) ok = false;
      ++ups;
    } else if (!cur.empty() && cur != ".") {
      down = true;
    }
    cur.clear();
  };
  for (char c : target) {
    if (c == '/') flush();
    else cur += c;
  }
  flush();
  return ok && ups <= link_depth;
}

class Unpacker {
 public:
  Unpacker(const fs::path& dest, const UnpackLimits& limits) : dest_(dest), limits_(limits) {}

  tl::expected<void, std::string> entry(archive* ar, archive_entry* e) {
    if (++entries_ > limits_.max_entries) {
      return tl::unexpected("更新包条目超过上限 " + std::to_string(limits_.max_entries) + " 个");
    }
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    bool unsafe = false;
    auto parts = member_parts(name, unsafe);
    if (unsafe) return tl::unexpected("更新包含不安全的路径：" + name);
    if (parts.empty()) return {};  // "./" itself
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (links_.count(join(parts, i))) return tl::unexpected("更新包的路径经过符号链接：" + name);
    }
    const std::string rel = join(parts, parts.size());
    const fs::path target = dest_ / rel;

    if (archive_entry_hardlink(e)) return tl::unexpected("更新包含硬链接，不予安装：" + name);
    const auto type = archive_entry_filetype(e);
    std::error_code ec;
    const auto existing = fs::symlink_status(target, ec);
    const bool exists = !ec && fs::exists(existing);
    if (type == AE_IFDIR) {
      if (exists && !fs::is_directory(existing)) return tl::unexpected("更新包中路径重复：" + name);
      fs::create_directories(target, ec);
      if (ec) return tl::unexpected("创建 " + target.string() + " 失败：" + ec.message());
      dirs_.emplace_back(target, archive_entry_perm(e));
      return {};
    }
    if (exists) return tl::unexpected("更新包中路径重复：" + name);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return tl::unexpected("创建 " + target.parent_path().string() + " 失败：" + ec.message());

    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(e);
      std::string to = link ? link : "";
      if (!link_target_safe(to, parts.size() - 1)) return tl::unexpected("更新包的符号链接指向树外：" + name + " → " + to);
      fs::create_symlink(to, target, ec);
      if (ec) return tl::unexpected("创建链接 " + target.string() + " 失败：" + ec.message());
      links_.insert(rel);
      return {};
    }
    if (type != AE_IFREG) return tl::unexpected("更新包含不支持的条目类型（设备、管道或套接字）：" + name);
    // A sparse member writes its holes as zeros, many times the bytes it
    // takes in the package; an install tree never needs one.
    if (archive_entry_sparse_count(e) > 0) return tl::unexpected("更新包含稀疏文件，不予安装：" + name);
    return write_file(ar, target, archive_entry_perm(e));
  }

  // Folders get their modes last, so a read-only folder can still be filled.
  tl::expected<void, std::string> finish() {
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      std::error_code ec;
      fs::permissions(it->first, mode_of(it->second | 0700), ec);
      if (ec) return tl::unexpected("设置 " + it->first.string() + " 的权限失败：" + ec.message());
    }
    return {};
  }

 private:
  static fs::perms mode_of(mode_t mode) { return static_cast<fs::perms>(mode & 0777); }

  tl::expected<void, std::string> write_file(archive* ar, const fs::path& target, mode_t mode) {
    {
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      if (!out) return tl::unexpected("无法写入 " + target.string());
      std::vector<char> buffer(kBlockBytes);
      for (;;) {
        la_ssize_t n = archive_read_data(ar, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
          const char* msg = archive_error_string(ar);
          return tl::unexpected(std::string("读取更新包失败：") + (msg ? msg : "数据损坏"));
        }
        // What reaches the disk counts, whatever the tar stream claimed.
        written_ += static_cast<std::uint64_t>(n);
        if (written_ > limits_.max_bytes) {
          return tl::unexpected("更新包解压后超过上限 " + std::to_string(limits_.max_bytes) + " 字节");
        }
        out.write(buffer.data(), n);
        if (!out) return tl::unexpected("写入 " + target.string() + " 失败");
      }
      out.close();
      if (!out) return tl::unexpected("写入 " + target.string() + " 失败");
    }
    std::error_code ec;
    fs::permissions(target, mode_of(mode | 0600), ec);
    if (ec) return tl::unexpected("设置 " + target.string() + " 的权限失败：" + ec.message());
    return {};
  }

  fs::path dest_;
  UnpackLimits limits_;
  std::uint64_t entries_ = 0;
  std::uint64_t written_ = 0;
  std::set<std::string> links_;
  std::vector<std::pair<fs::path, mode_t>> dirs_;
};

}  // namespace

tl::expected<void, std::string> unpack_tar_gz(const fs::path& archive_path, const fs::path& destination,
                                              const UnpackLimits& limits) {
  if (!is_gzip(archive_path)) return tl::unexpected(std::string("更新包不是 gzip 压缩的 tar 文件"));
  GzSource src;
  src.max_bytes = limits.max_bytes;
  src.file = gzopen(archive_path.c_str(), "rb");
  if (!src.file) return tl::unexpected("无法打开更新包 " + archive_path.string());
  std::unique_ptr<gzFile_s, decltype(&gzclose)> owned(src.file, &gzclose);

  std::unique_ptr<archive, decltype(&archive_read_free)> ar(archive_read_new(), &archive_read_free);
  if (!ar) return tl::unexpected(std::string("无法创建归档读取器"));
  archive_read_support_format_tar(ar.get());
  if (archive_read_open(ar.get(), &src, nullptr, read_cb, nullptr) != ARCHIVE_OK) {
    if (!src.failure.empty()) return tl::unexpected(src.failure);
    const char* msg = archive_error_string(ar.get());
    return tl::unexpected(std::string("更新包不是有效的 tar 文件：") + (msg ? msg : ""));
  }
  Unpacker unpacker(destination, limits);
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(ar.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      if (!src.failure.empty()) return tl::unexpected(src.failure);
      const char* msg = archive_error_string(ar.get());
      return tl::unexpected(std::string("更新包的 tar 头损坏：") + (msg ? msg : ""));
    }
    if (auto r = unpacker.entry(ar.get(), entry); !r) {
      if (!src.failure.empty()) return tl::unexpected(src.failure);
      return r;
    }
  }
  if (archive_filter_code(ar.get(), 0) != ARCHIVE_FILTER_NONE) {
    return tl::unexpected(std::string("更新包内层不应再压缩"));
  }
  return unpacker.finish();
}

}  // namespace update
