// The update package's unpacker: the program's one archive reader
// (platform/tar.h) in its tree layout, worded in the updater's texts.

#include "desktop/update/internal/unpack.h"

#include "platform/tar/tar.h"

namespace update {
namespace fs = std::filesystem;
namespace {

std::string words_of(const tar::Error& e) {
  using tar::Fault;
  if (e.decoding) return "解压失败：" + (e.detail.empty() ? std::string("gzip 数据损坏") : e.detail);
  const std::string path = e.path.string();
  switch (e.fault) {
    // An unreadable package reads as no gzip at all, as it always has.
    case Fault::OpenArchive:
    case Fault::NotCompressed: return "更新包不是 gzip 压缩的 tar 文件";
    case Fault::OpenReader: return "无法创建归档读取器";
    case Fault::OpenTar: return "更新包不是有效的 tar 文件：" + e.detail;
    case Fault::BadHeader: return "更新包的 tar 头损坏：" + e.detail;
    case Fault::BadData: return "读取更新包失败：" + (e.detail.empty() ? std::string("数据损坏") : e.detail);
    case Fault::TooManyEntries: return "更新包条目超过上限 " + std::to_string(e.limit) + " 个";
    case Fault::TooLarge: return "更新包解压后超过上限 " + std::to_string(e.limit) + " 字节";
    case Fault::UnsafePath: return "更新包含不安全的路径：" + e.name;
    case Fault::ThroughLink: return "更新包的路径经过符号链接：" + e.name;
    case Fault::Unsupported:
      if (e.kind == tar::EntryKind::HardLink) return "更新包含硬链接，不予安装：" + e.name;
      return "更新包含不支持的条目类型（设备、管道或套接字）：" + e.name;
    case Fault::Sparse: return "更新包含稀疏文件，不予安装：" + e.name;
    case Fault::LinkOutside: return "更新包的符号链接指向树外：" + e.name + " → " + e.detail;
    case Fault::Duplicate: return "更新包中路径重复：" + e.name;
    case Fault::Cancelled: break;  // no cancel is asked for
    case Fault::Io: break;
  }
  switch (e.step) {
    case tar::Step::CreateFolder: return "创建 " + path + " 失败：" + e.ec.message();
    case tar::Step::CreateLink: return "创建链接 " + path + " 失败：" + e.ec.message();
    case tar::Step::Write: return "写入 " + path + " 失败";
    case tar::Step::SetMode: return "设置 " + path + " 的权限失败：" + e.ec.message();
    case tar::Step::OpenFolder:
    case tar::Step::OpenFile: break;
  }
  return "无法写入 " + path;
}

}  // namespace

tl::expected<void, std::string> unpack_tar_gz(const fs::path& archive_path, const fs::path& destination,
                                              const UnpackLimits& limits) {
  tar::Options o;
  o.compression = tar::Compression::Gzip;
  o.layout = tar::Layout::Tree;
  o.names = tar::Names::Posix;
  // A sparse member writes its holes as zeros, many times the bytes it
  // takes in the package; an install tree never needs one.
  o.refuse_sparse = true;
  o.caps = {.entries = limits.max_entries, .written_bytes = limits.max_bytes, .stream_bytes = limits.max_bytes};
  auto unpacked = tar::unpack(archive_path, destination, o);
  if (!unpacked) return tl::unexpected(words_of(unpacked.error()));
  return {};
}

}  // namespace update
