// Putting an unpacked version in place next to the running one.

#include "internal/install_tree.h"

#include <fstream>

#include "base/file_write.h"
#include "base/uuid.h"

namespace update {
namespace fs = std::filesystem;
namespace {

// The first eight characters of a UUID are its first group of hex digits, enough to tell apart the
// few temporary names in one root.
std::string short_id() { return base::uuid_v4().substr(0, 8); }

std::string failed(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return std::string(what) + " " + p.string() + " 失败：" + ec.message();
}

// symlink_status looks at the link itself, while equivalent follows it and compares the folders
// reached, so differently spelled paths to one folder still match. A missing link or folder gives
// false.
bool points_at(const fs::path& link, const fs::path& folder) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(link, ec)) && fs::equivalent(link, folder, ec) && !ec;
}

}  // namespace

std::string version_folder_name(std::string_view version) { return "quillmere-" + std::string(version); }

std::string package_file_name(std::string_view version) { return version_folder_name(version) + ".tar.gz"; }

tl::expected<void, std::string> check_signed_name(const std::optional<std::string>& signed_name,
                                                  std::string_view version) {
  if (!signed_name) return tl::unexpected(std::string("更新包签名的可信注释没有写明所签的文件名"));
  const std::string expected = package_file_name(version);
  if (*signed_name != expected) {
    return tl::unexpected("签名所签的是 “" + *signed_name + "”，不是版本 " + std::string(version) + " 的更新包 “" +
                          expected + "”");
  }
  return {};
}

tl::expected<void, std::string> check_tree_version(const fs::path& tree, std::string_view version) {
  const fs::path file = tree / kVersionInTree;
  std::error_code ec;
  // The status of the entry itself is taken, so a symbolic link in place of the version file is
  // refused and not followed.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
    return tl::unexpected("更新包没有写明自己的版本（" + std::string(kVersionInTree) + "）");
  }
  std::ifstream in(file, std::ios::binary);
  // At most 256 bytes are read, whatever the file's size. Trailing line ends and spaces are then
  // dropped, so "0.3.0\n" equals "0.3.0", while leading blanks or a second line make the
  // comparison fail.
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text != version) {
    // The text comes from the package and goes into a user message, so long text or text with NUL
    // or line breaks is replaced. The explicit length 3 is needed because the literal starts with
    // a NUL.
    const bool printable = text.size() < 64 && text.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos;
    return tl::unexpected("更新包内是版本 " + (printable ? text : std::string("（无法识别）")) + "，不是所提供的版本 " +
                          std::string(version));
  }
  return {};
}

// For /opt/q/quillmere-0.2.10/bin/quillmere the tree is /opt/q/quillmere-0.2.10 and the root
// /opt/q. The path must have this shape and /opt/q/current must lead to that tree; otherwise the
// switch in publish_tree() would not affect what is running.
tl::expected<fs::path, std::string> install_root_of(const fs::path& executable) {
  const fs::path tree = executable.parent_path().parent_path();
  const fs::path root = tree.parent_path();
  if (executable.parent_path().filename() != "bin" || !points_at(root / kCurrentLink, tree)) {
    return tl::unexpected("当前安装不支持自动更新：程序 " + executable.string() + " 不在“安装目录/current → 版本目录”的布局中");
  }
  return root;
}

tl::expected<void, std::string> check_install_root(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return tl::unexpected("安装目录 " + root.string() + " 不存在");
  // The link's own status is used, so a dangling `current` still counts as a link and passes. No
  // `current` at all passes too; a real file or folder of that name is refused, since
  // publish_tree() renames a link over it.
  auto current = fs::symlink_status(root / kCurrentLink, ec);
  if (fs::exists(current) && !fs::is_symlink(current)) {
    return tl::unexpected("安装目录中的 " + (root / kCurrentLink).string() + " 不是符号链接");
  }
  return {};
}

// What an install that was cut short (the process ended midway) left in the
// root: its work folder and its temporary link. Only one install runs at a
// time, and one program instance, so none of them is in use.
static void remove_leftovers(const fs::path& root) {
  // Clearing is best effort: an error ends the loop or skips the entry, and the new install goes
  // on.
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    // Matches names such as ".quillmere-0.3.0.update-1a2b3c4d". Published folders have no leading
    // dot, so they cannot match, and the type tests keep links from being treated as work folders.
    if (name.rfind(".quillmere-", 0) == 0 && name.find(".update-") != std::string::npos &&
        it->is_directory(ignored) && !it->is_symlink(ignored)) {
      WorkFolder::remove(it->path());
    } else if (name.rfind(".current-", 0) == 0 && it->is_symlink(ignored)) {
      fs::remove(it->path(), ignored);
    }
  }
}

tl::expected<WorkFolder, std::string> WorkFolder::create(const fs::path& root, std::string_view version) {
  remove_leftovers(root);
  fs::path p = root / ("." + version_folder_name(version) + ".update-" + short_id());
  std::error_code ec;
  // create_directory answers false without an error when the folder already exists, so both
  // results are tested; the install must not share a folder it did not make.
  if (!fs::create_directory(p, ec) || ec) {
    return tl::unexpected("无法写入安装目录 " + root.string() + "：" + (ec ? ec.message() : "目录已存在"));
  }
  // From here the object owns the folder, so the early return below removes it through the
  // destructor.
  WorkFolder work(p);
  if (!fs::create_directory(work.tree(), ec) || ec) return tl::unexpected(failed("创建", work.tree(), ec));
  return work;
}

// The source's path is cleared explicitly because a moved-from path has no guaranteed value, and a
// leftover one would make the source's destructor delete the folder now owned here.
WorkFolder::WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

WorkFolder::~WorkFolder() {
  if (!path_.empty()) remove(path_);
}

void WorkFolder::remove(const fs::path& path) {
  std::error_code ec;
  // A package may hold read-only folders; give write access back before removing.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code entry;
    if (it->is_directory(entry) && !it->is_symlink(entry)) {
      // This happens before the iterator advances, because advancing is what opens the folder.
      // Links are left out since a permission change would follow them to their target.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry);
    }
  }
  fs::remove_all(path, ec);
}

tl::expected<fs::path, std::string> publish_tree(const fs::path& root, const WorkFolder& work,
                                                 std::string_view version) {
  std::error_code ec;
  const fs::path program = work.tree() / kProgramInTree;
  auto st = fs::symlink_status(program, ec);
  // The program must be a regular file, not a link, with the owner's execute bit set. Testing this
  // before anything is moved means a refusal here needs no undo.
  if (!fs::is_regular_file(st) || (st.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return tl::unexpected("更新包中没有可执行的程序 " + std::string(kProgramInTree));
  }

  const fs::path current = root / kCurrentLink;
  std::string name = version_folder_name(version);
  fs::path target = root / name;
  fs::path aside;
  if (fs::exists(fs::symlink_status(target, ec))) {
    if (points_at(current, target)) {
      // This version was installed before and awaits its restart: the new
      // copy gets a name of its own, the one `current` uses stays whole.
      name += "-" + short_id();
      target = root / name;
    } else {
      // The old copy moves into the work folder: after success it goes away with that folder, and
      // until then restore() can bring it back.
      aside = work.path() / "replaced";
      fs::rename(target, aside, ec);
      if (ec) return tl::unexpected(failed("移开旧的", target, ec));
    }
  }
  auto restore = [&] {
    std::error_code ignored;
    if (!aside.empty()) fs::rename(aside, target, ignored);
  };

  fs::rename(work.tree(), target, ec);
  if (ec) {
    restore();
    return tl::unexpected(failed("移动新版本到", target, ec));
  }

  const fs::path temp_link = root / (".current-" + short_id());
  // The link holds the bare folder name, which resolves relative to the root, so it stays valid if
  // the whole root is moved.
  fs::create_directory_symlink(name, temp_link, ec);
  if (!ec) fs::rename(temp_link, current, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp_link, ignored);
    // The undo runs backwards: the new tree has to leave the versioned name before restore() can
    // rename the old copy to it. The tree returns to the work folder and is removed with it.
    fs::rename(target, work.tree(), ignored);
    restore();
    return tl::unexpected(failed("切换", current, ec));
  }
  // The switch is done; a failed folder sync only weakens its durability.
  (void)base::sync_folder(root);
  return target;
}

}  // namespace update
