// Model archive extraction through the program's one archive reader
// (platform/tar.h): the catalog's compression only, files directly in the
// archive's root folders laid flat in the payload folder, every byte written
// and every member's data counted against the caps, a cancel seen block by
// block. The texts are the models library's own.

#include <algorithm>
#include <limits>

#include "models/models.h"
#include "platform/tar/tar.h"

namespace models {
namespace {

std::string kind_name(tar::EntryKind kind) {
  switch (kind) {
    case tar::EntryKind::HardLink: return "Link";
    case tar::EntryKind::Symlink: return "Symlink";
    case tar::EntryKind::Char: return "Char";
    case tar::EntryKind::Block: return "Block";
    case tar::EntryKind::Fifo: return "Fifo";
    case tar::EntryKind::Socket: return "Socket";
    case tar::EntryKind::Unknown: break;
  }
  return "Unknown";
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

ModelError model_error(const tar::Error& e, ArchiveFormat format) {
  using tar::Fault;
  auto words = [&](const char* otherwise) { return e.detail.empty() ? std::string(otherwise) : e.detail; };
  auto unsafe = [](std::string text) { return ModelError::of(ModelErrorKind::UnsafeArchive, std::move(text)); };
  switch (e.fault) {
    case Fault::OpenArchive:
    case Fault::Io: return ModelError::io(e.ec);
    case Fault::OpenReader: return ModelError::of(ModelErrorKind::Extract, "无法创建归档读取器");
    case Fault::NotCompressed:
      // A plain tar would pass unseen through a reader that guessed the compression.
      return ModelError::of(ModelErrorKind::Extract, std::string("归档不是 ") +
                                                         (format == ArchiveFormat::TarGz ? "gzip" : "bzip2") + " 压缩格式");
    case Fault::OpenTar: return ModelError::of(ModelErrorKind::Extract, words("无法打开归档"));
    case Fault::BadHeader: return ModelError::of(ModelErrorKind::Extract, words("归档头损坏"));
    case Fault::BadData: return ModelError::of(ModelErrorKind::Io, words("读取归档数据失败"));
    case Fault::TooManyEntries: return unsafe("归档条目过多（超过 " + std::to_string(e.limit) + " 个）");
    case Fault::TooLarge: return unsafe("解压后体积超过上限（" + std::to_string(e.limit) + " 字节）");
    case Fault::Unsupported: return unsafe("不支持的归档条目类型：" + kind_name(e.kind));
    case Fault::Cancelled: return ModelError::of(ModelErrorKind::Cancelled);
    case Fault::UnsafePath:
    case Fault::ThroughLink:  // the tree layout's faults: not asked for here
    case Fault::Sparse:
    case Fault::LinkOutside:
    case Fault::Duplicate: break;
  }
  return unsafe("不安全的路径：" + e.name);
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

tl::expected<void, ModelError> extract_archive(const fs::path& archive, const ExtractOptions& options,
                                               const fs::path& payload, const std::atomic<bool>& cancel) {
  tar::Options o;
  o.compression = options.format == ArchiveFormat::TarGz ? tar::Compression::Gzip : tar::Compression::Bzip2;
  o.layout = tar::Layout::Flat;
  o.names = tar::Names::Portable;
  o.roots = options.roots;
  if (options.prune) o.keep = keep_for_profile;
  o.caps = {.entries = options.max_entries,
            .written_bytes = options.max_extracted_bytes,
            .data_bytes = options.max_decompressed_bytes};
  o.cancel = &cancel;
  auto unpacked = tar::unpack(archive, payload, o);
  if (!unpacked) return tl::unexpected(model_error(unpacked.error(), options.format));
  return {};
}

}  // namespace models
