/*
 * Copies the log folder's regular files into a folder on the desktop or in the home directory,
 * named after the newest log date. The name and both paths are settled first, then the target is
 * created and checked, and only then are files copied one by one. The first copy that fails ends
 * the export with an error text, and files copied before it stay in place.
 */
#include <algorithm>
#include <vector>

#include "base/utf8.h"
#include "log.h"

namespace settings {
namespace fs = std::filesystem;

namespace {

std::string newest_stamp(const fs::path& log_dir) {
  std::error_code ec;
  std::optional<std::string> best;
  // A folder that cannot be read leaves ec set and gives "unknown"; export_logs meets the same
  // problem later and reports it.
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::utf8::valid(name)) continue;  // the stamp names a folder: text only
    auto suffix = rotated_log_suffix(name);
    if (suffix && (!best || *suffix > *best)) best = std::move(suffix);
  }
  return best.value_or("unknown");
}

}  // namespace

tl::expected<fs::path, std::string> export_logs(const os::KnownFolders& folders, const fs::path& log_dir) {
  const std::string stamp = newest_stamp(log_dir);
  std::error_code ec;
  fs::path base;
  // An error while checking the desktop counts as having none, and the home folder is used.
  if (!folders.desktop.empty() && fs::is_directory(folders.desktop, ec)) {
    base = folders.desktop;
  } else if (!folders.home.empty()) {
    base = folders.home;
  } else {
    return tl::unexpected(std::string("找不到可写入的位置：home folder unknown"));
  }
  const fs::path target = base / ("Quillmere-日志-" + stamp);
  // A folder name read from user-dirs.dirs may hold a NUL: the system would
  // act on the part before it, another folder.
  if (auto problem = base::utf8::path_text_problem(target.native()); !problem.empty()) {
    return tl::unexpected("创建 " + base::utf8::lossy(target.native()) + " 失败：" + std::string(problem));
  }
  if (auto problem = base::utf8::path_text_problem(log_dir.native()); !problem.empty()) {
    return tl::unexpected("读取日志目录失败：" + std::string(problem));
  }
  fs::create_directories(target, ec);
  // create_directories accepts an existing link to a folder, so the last component is checked
  // without following it. A real folder from an earlier export passes and is reused.
  if (!ec && !fs::is_directory(fs::symlink_status(target, ec))) {
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  }
  if (ec) return tl::unexpected("创建 " + target.string() + " 失败：" + ec.message());

  fs::directory_iterator it(log_dir, ec);
  if (ec) return tl::unexpected("读取日志目录失败：" + ec.message());
  std::size_t copied = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Kept apart from ec, so an entry that vanishes during the walk is skipped without ending it.
    std::error_code sec;
    // symlink_status: a link is never followed, whatever it points at.
    if (!fs::is_regular_file(fs::symlink_status(it->path(), sec)) || sec) continue;
    if (auto r = os::copy_regular_file_nofollow(it->path(), target / it->path().filename()); !r) {
      return tl::unexpected("复制 " + it->path().string() + " 失败：" + r.error().message());
    }
    ++copied;
  }
  // A folder without regular files is reported as an error, not as an empty export.
  if (copied == 0) return tl::unexpected(log_dir.string() + " 中没有日志文件，无可导出");
  logger("app_lib::commands")->info("日志已导出 from={} to={} files={}", log_field(log_dir.string()), log_field(target.string()), copied);
  return target;
}

}  // namespace settings
