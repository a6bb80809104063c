// The tree layout: an install tree with its folders, modes and inner links.

#include "platform/tar/internal/unpacker.h"

namespace tar::detail {
namespace {

namespace fs = std::filesystem;

// The mask leaves only the nine read, write and execute bits: 04755 gives 0755.
fs::perms mode_of(mode_t mode) { return static_cast<fs::perms>(mode & 0777); }

// Joins the first `count` parts, so a, b, c with a count of 2 give "a/b". The keys of links_ are
// made the same way, which lets a plain lookup match them.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

}  // namespace

Result Unpacker::tree_entry(archive_entry* e) {
  const std::string name = name_of(e);
  auto parts = member_parts(name, options_.names);
  if (!parts) return tl::unexpected(fault(Fault::UnsafePath, name));
  if (parts->empty()) return drain();  // "./" itself
  // Looks up only the folders above the member: for a/b/c these are "a" and "a/b". A clash on the
  // full path is left to the existence test below.
  for (std::size_t i = 1; i < parts->size(); ++i) {
    if (links_.count(join(*parts, i))) return tl::unexpected(fault(Fault::ThroughLink, name));
  }
  const std::string rel = join(*parts, parts->size());
  const fs::path target = dest_ / rel;

  if (archive_entry_hardlink(e)) {
    Error refused = fault(Fault::Unsupported, name);
    refused.kind = EntryKind::HardLink;
    return tl::unexpected(refused);
  }
  const auto type = archive_entry_filetype(e);
  std::error_code ec;
  // The status is that of the entry itself: a link counts as existing even when its target is
  // missing, and a link to a folder is not taken for a folder.
  const auto existing = fs::symlink_status(target, ec);
  const bool exists = !ec && fs::exists(existing);
  if (type == AE_IFDIR) {
    if (exists && !fs::is_directory(existing)) return tl::unexpected(fault(Fault::Duplicate, name));
    fs::create_directories(target, ec);
    if (ec) return tl::unexpected(io_fault(Step::CreateFolder, target, ec));
    folders_.emplace_back(target, archive_entry_perm(e));
    return drain();
  }
  if (exists) return tl::unexpected(fault(Fault::Duplicate, name));
  // An archive may list a file without its folders, so they are made here; a later entry for such
  // a folder is still accepted and its mode noted.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return tl::unexpected(io_fault(Step::CreateFolder, target.parent_path(), ec));

  if (type == AE_IFLNK) {
    const char* link = archive_entry_symlink(e);
    std::string to = link ? link : "";
    // The depth is the number of folders above the link: for a/b/l it is 2, so "../../x" passes
    // and "../../../x" is refused.
    if (!link_target_inside(to, parts->size() - 1)) {
      Error refused = fault(Fault::LinkOutside, name);
      refused.detail = std::move(to);
      return tl::unexpected(refused);
    }
    fs::create_symlink(to, target, ec);
    if (ec) return tl::unexpected(io_fault(Step::CreateLink, target, ec));
    links_.insert(rel);
    return drain();
  }
  if (type != AE_IFREG) {
    Error refused = fault(Fault::Unsupported, name);
    refused.kind = kind_of(e);
    return tl::unexpected(refused);
  }
  if (options_.refuse_sparse && archive_entry_sparse_count(e) > 0) return tl::unexpected(fault(Fault::Sparse, name));
  return tree_file(e, target);
}

Result Unpacker::tree_file(archive_entry* e, const fs::path& target) {
  if (auto admitted = admit(e); !admitted) return admitted;
  {
    // The file gets its archived mode only after the copy; until then no one but the owner is
    // given access.
    auto out = base::open_file(target, base::OpenFor::CreateNew, 0600);
    if (!out) return tl::unexpected(io_fault(Step::OpenFile, target, out.error()));
    if (auto copied = copy_into(out->get(), target); !copied) return copied;
  }
  std::error_code ec;
  // The owner's read and write bits are added to the archived mode: 0444 becomes 0644.
  fs::permissions(target, mode_of(archive_entry_perm(e) | 0600), ec);
  if (ec) return tl::unexpected(io_fault(Step::SetMode, target, ec));
  return {};
}

// Folders get their modes last, so a read-only folder can still be filled.
Result Unpacker::tree_finish() {
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
    std::error_code ec;
    // The owner keeps full access to the folder, so 0555 becomes 0755.
    fs::permissions(it->first, mode_of(it->second | 0700), ec);
    if (ec) return tl::unexpected(io_fault(Step::SetMode, it->first, ec));
  }
  return {};
}

}  // namespace tar::detail
