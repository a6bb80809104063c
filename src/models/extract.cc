// Model archive extraction. libarchive reads the tar stream (tar formats and the
// catalog's one compression only); every file is written by us, below the
// payload folder, through descriptors opened relative to it without following
// links, and the bytes actually written count against the cap. Every entry's
// data is read here, skipped ones included, so the decompressed-bytes cap, the
// entry cap and a cancel are seen block by block.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <archive.h>
#include <archive_entry.h>

#include "base/file_write.h"
#include "base/utf8.h"
#include "models/models.h"

namespace models {
namespace {

constexpr std::size_t kBlockBytes = 65536;

ModelError io_error(const std::error_code& ec) { return ModelError::io(ec); }

std::string entry_kind_name(archive_entry* e) {
  if (archive_entry_hardlink(e)) return "Link";
  switch (archive_entry_filetype(e)) {
    case AE_IFLNK: return "Symlink";
    case AE_IFCHR: return "Char";
    case AE_IFBLK: return "Block";
    case AE_IFIFO: return "Fifo";
    case AE_IFSOCK: return "Socket";
    default: return "Unknown";
  }
}

bool keep_for_profile(std::string_view name) {
  auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.substr(name.size() - s.size()) == s; };
  auto starts = [&](std::string_view s) { return name.rfind(s, 0) == 0; };
  bool int8 = name.find(".int8.") != std::string_view::npos;
  if (name == "bpe.model" || name == "tokens.txt") return true;
  if (!ends(".onnx")) return false;
  if ((starts("encoder") || starts("joiner")) && int8) return true;
  return starts("decoder") && !int8;
}

}  // namespace

ExtractOptions extract_options_for(const CatalogEntry& entry) {
  ExtractOptions o;
  for (auto r : archive_roots(entry)) o.roots.emplace_back(r);
  if (entry.archive) {
    o.max_extracted_bytes = entry.archive->max_extracted_bytes;
    // Model weights barely compress, so an honest archive decompresses to about
    // its own size; twice the larger bound leaves room and still stops a bomb.
    const std::uint64_t base = std::max(entry.archive->size_bytes, entry.archive->max_extracted_bytes);
    o.max_decompressed_bytes = base > std::numeric_limits<std::uint64_t>::max() / 2
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : 2 * base;
    o.format = entry.archive->format;
  }
  o.prune = entry.prune_profile && *entry.prune_profile == "sherpa-asr-mixed-int8";
  return o;
}

tl::expected<void, ModelError> extract_model_archive(const CatalogEntry& entry, const fs::path& archive,
                                                     const fs::path& payload, const std::atomic<bool>& cancel) {
  if (!entry.archive) return tl::unexpected(ModelError::of(ModelErrorKind::Other, entry.id + " 没有归档信息"));
  return extract_archive(archive, extract_options_for(entry), payload, cancel);
}

tl::expected<void, ModelError> extract_archive(const fs::path& archive_path, const ExtractOptions& options,
                                               const fs::path& payload, const std::atomic<bool>& cancel) {
  auto file = base::open_file(archive_path, base::OpenFor::Read);
  if (!file) return tl::unexpected(io_error(file.error()));
  auto root = base::open_folder(payload);
  if (!root) return tl::unexpected(io_error(root.error()));

  std::unique_ptr<archive, decltype(&archive_read_free)> ar(archive_read_new(), &archive_read_free);
  if (!ar) return tl::unexpected(ModelError::of(ModelErrorKind::Extract, "无法创建归档读取器"));
  archive_read_support_format_tar(ar.get());
  if (options.format == ArchiveFormat::TarGz) archive_read_support_filter_gzip(ar.get());
  else archive_read_support_filter_bzip2(ar.get());
  if (archive_read_open_fd(ar.get(), file->get(), options.format == ArchiveFormat::TarGz ? 32768 : 8192) != ARCHIVE_OK) {
    return tl::unexpected(ModelError::of(ModelErrorKind::Extract, archive_error_string(ar.get())
                                                                      ? archive_error_string(ar.get())
                                                                      : "无法打开归档"));
  }

  // A plain tar would pass the bidding of an enabled filter untouched: insist on the catalog's compression.
  const int expected_filter = options.format == ArchiveFormat::TarGz ? ARCHIVE_FILTER_GZIP : ARCHIVE_FILTER_BZIP2;
  if (archive_filter_code(ar.get(), 0) != expected_filter) {
    return tl::unexpected(ModelError::of(ModelErrorKind::Extract, std::string("归档不是 ") +
                                                                      (options.format == ArchiveFormat::TarGz ? "gzip" : "bzip2") +
                                                                      " 压缩格式"));
  }

  std::uint64_t total = 0;    // header sizes of kept files, saturating
  std::uint64_t written = 0;  // bytes actually written: sparse entries can expand past their header
  std::uint64_t decompressed = 0;  // every entry's data, skipped ones included
  std::uint64_t entries = 0;
  std::vector<char> buffer(kBlockBytes);
  const auto cap = options.max_extracted_bytes;
  const auto decompressed_cap = options.max_decompressed_bytes;
  auto over = [](std::uint64_t limit) {
    return ModelError::of(ModelErrorKind::UnsafeArchive, "解压后体积超过上限（" + std::to_string(limit) + " 字节）");
  };
  auto over_cap = [&] { return over(cap); };
  auto count_decompressed = [&](std::size_t n) -> tl::expected<void, ModelError> {
    decompressed += n;
    if (decompressed_cap != 0 && decompressed > decompressed_cap) return tl::unexpected(over(decompressed_cap));
    return {};
  };
  // libarchive would skip an entry's data on the next header by decompressing
  // it unseen; reading it here lets the caps and a cancel apply to every block.
  auto drain_entry = [&]() -> tl::expected<void, ModelError> {
    for (;;) {
      if (cancel.load()) return tl::unexpected(ModelError::of(ModelErrorKind::Cancelled));
      const void* block = nullptr;
      std::size_t n = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(ar.get(), &block, &n, &offset);
      if (rc == ARCHIVE_EOF) return {};
      if (rc < ARCHIVE_WARN) {
        const char* msg = archive_error_string(ar.get());
        return tl::unexpected(ModelError::of(ModelErrorKind::Io, msg ? msg : "读取归档数据失败"));
      }
      if (auto counted = count_decompressed(n); !counted) return counted;
    }
  };

  for (;;) {
    if (cancel.load()) return tl::unexpected(ModelError::of(ModelErrorKind::Cancelled));
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(ar.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      const char* msg = archive_error_string(ar.get());
      return tl::unexpected(ModelError::of(ModelErrorKind::Extract, msg ? msg : "归档头损坏"));
    }
    if (options.max_entries != 0 && ++entries > options.max_entries) {
      return tl::unexpected(ModelError::of(ModelErrorKind::UnsafeArchive,
                                           "归档条目过多（超过 " + std::to_string(options.max_entries) + " 个）"));
    }

    const bool is_link = archive_entry_hardlink(entry) != nullptr;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR && !is_link) {
      if (auto drained = drain_entry(); !drained) return drained;
      continue;
    }
    if (type != AE_IFREG || is_link) {
      return tl::unexpected(ModelError::of(ModelErrorKind::UnsafeArchive, "不支持的归档条目类型：" + entry_kind_name(entry)));
    }

    const char* raw = archive_entry_pathname(entry);
    std::string path = base::utf8::lossy(raw ? raw : "");
    std::vector<std::string> parts;
    {
      std::string cur;
      auto flush = [&] {
        if (!cur.empty() && cur != ".") parts.push_back(cur);
        cur.clear();
      };
      for (char c : path) {
        if (c == '/' || c == '\\') flush();
        else cur += c;
      }
      flush();
    }
    bool unsafe = parts.empty();
    for (const auto& p : parts) {
      if (p == ".." || p.find(':') != std::string::npos) unsafe = true;
    }
    if (unsafe) return tl::unexpected(ModelError::of(ModelErrorKind::UnsafeArchive, "不安全的路径：" + path));

    // Root and depth: only files directly in a root folder (or at the top without roots).
    std::string subdir;
    bool keep = true;
    if (options.roots.empty()) {
      keep = parts.size() == 1;
    } else {
      bool match = false;
      for (const auto& r : options.roots) match = match || parts[0] == r;
      keep = match && parts.size() == 2;
      if (keep && options.roots.size() > 1) subdir = parts[0];
      if (keep) parts.erase(parts.begin());
    }
    if (keep && options.prune && !keep_for_profile(parts[0])) keep = false;
    if (!keep) {
      if (auto drained = drain_entry(); !drained) return drained;
      continue;
    }
    const std::string& name = parts[0];

    const la_int64_t declared = archive_entry_size(entry);
    const std::uint64_t size = declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + size;
    if (cap != 0 && total > cap) return tl::unexpected(over_cap());

    base::UniqueFd dir;
    const base::UniqueFd* parent = &*root;
    if (!subdir.empty()) {
      auto sub = base::open_subfolder(*root, subdir);
      if (!sub) return tl::unexpected(io_error(sub.error()));
      dir = std::move(*sub);
      parent = &dir;
    }
    // An earlier entry of the same name is replaced; a link planted there is not followed.
    if (auto r = base::remove_file_in(*parent, name); !r) return tl::unexpected(io_error(r.error()));
    auto out = base::open_file_in(*parent, name, base::OpenFor::CreateNew);
    if (!out) return tl::unexpected(io_error(out.error()));
    for (;;) {
      if (cancel.load()) return tl::unexpected(ModelError::of(ModelErrorKind::Cancelled));
      la_ssize_t n = archive_read_data(ar.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        const char* msg = archive_error_string(ar.get());
        return tl::unexpected(ModelError::of(ModelErrorKind::Io, msg ? msg : "读取归档数据失败"));
      }
      written += static_cast<std::uint64_t>(n);
      if (cap != 0 && written > cap) return tl::unexpected(over_cap());
      if (auto counted = count_decompressed(static_cast<std::size_t>(n)); !counted) return counted;
      if (auto w = base::write_all(out->get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
        return tl::unexpected(io_error(w.error()));
      }
    }
  }
  return {};
}

}  // namespace models
