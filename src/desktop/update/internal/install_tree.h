#pragma once
// Where versions live on disk and how one is put in place:
//
//   <root>/quillmere-0.2.10/bin/quillmere     the running version's tree
//   <root>/quillmere-0.3.0/…                  a newly installed tree
//   <root>/current -> quillmere-0.3.0         what the launcher and a restart run
//
// A new tree is unpacked into a private work folder inside <root> (so the
// final moves are renames on one file system), moved to its versioned name,
// and then `current` is swapped by renaming a fresh link over it: a reader
// sees the old or the new link, never none.
//
// Thread-safety: one install per root at a time (the commands allow one).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace update {

inline constexpr std::string_view kCurrentLink = "current";
inline constexpr std::string_view kProgramInTree = "bin/quillmere";

std::string version_folder_name(std::string_view version);  // "quillmere-0.3.0"

// What binds a package to its version, so that a package signed for one
// version cannot be offered as another: the signed file's name (in the
// signature's trusted comment), and the version the tree states of itself.
inline constexpr std::string_view kVersionInTree = "share/quillmere/version.txt";
std::string package_file_name(std::string_view version);  // "quillmere-0.3.0.tar.gz"
// The name the signature's trusted comment gives (nullopt: none) is that of `version`'s package.
tl::expected<void, std::string> check_signed_name(const std::optional<std::string>& signed_name,
                                                  std::string_view version);
// The unpacked tree's version file holds `version` (one line).
tl::expected<void, std::string> check_tree_version(const std::filesystem::path& tree, std::string_view version);

// The root that holds the running program's tree: <tree>/bin/quillmere with
// <root>/current pointing at <tree>.
tl::expected<std::filesystem::path, std::string> install_root_of(const std::filesystem::path& executable);

// A checked root: a folder whose `current`, when present, is a symbolic link.
tl::expected<void, std::string> check_install_root(const std::filesystem::path& root);

// A private folder inside the root for one install; removed with everything
// in it on destruction. Creating one first clears what an install cut short
// by the end of its process left behind.
class WorkFolder {
 public:
  static tl::expected<WorkFolder, std::string> create(const std::filesystem::path& root, std::string_view version);
  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path package() const { return path_ / "package.tar.gz"; }
  std::filesystem::path tree() const { return path_ / "tree"; }

  // Removes a work folder with everything in it (read-only folders too).
  static void remove(const std::filesystem::path& path);

 private:
  explicit WorkFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Checks the unpacked tree (the program must be there and executable),
// moves it to its versioned folder and points `current` at it. Answers the
// folder. On failure `current` and every existing version are as before.
tl::expected<std::filesystem::path, std::string> publish_tree(const std::filesystem::path& root,
                                                              const WorkFolder& work, std::string_view version);

}  // namespace update
