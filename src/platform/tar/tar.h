#pragma once
// The program's one safe-archive reader, for the model installs and the
// updater: a gzip- or bzip2-compressed tar unpacked below one destination
// folder. Our own zlib and libbz2 decoders feed libarchive's tar reader
// (format only), so every byte count, the path rules and every write are
// ours. What the callers differ in is an option:
//
//   tar::Options o;                              // a model archive
//   o.compression = tar::Compression::Bzip2;
//   o.roots = {"sherpa-model"};                  // files directly in it, laid flat
//   o.caps = {.entries = 10000, .written_bytes = cap};
//   o.cancel = &job_cancel;
//   auto r = tar::unpack(archive, payload, o);
//
//   tar::Options t{.layout = tar::Layout::Tree, .names = tar::Names::Posix,
//                  .refuse_sparse = true};      // an install tree
//   auto r = tar::unpack(package, tree, t);
//   if (!r) show(words_of(r.error()));           // each caller words the faults
//
// Nothing is written outside the destination: names with ".." parts (or that
// the name rules below refuse) end the whole unpack; in the tree layout a
// symbolic link must point inside the tree and nothing is written through
// one; hard links, devices, FIFOs and sockets are refused. On failure the
// destination may hold a part of the archive, which the caller removes.
//
// Thread-safety: one call per destination folder at a time; the cancel flag
// may be set from any thread and is seen before every header and data block.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace tar {

enum class Compression { Gzip, Bzip2 };

// What is kept of the archive's shape.
enum class Layout {
  // Regular files only, chosen by `roots` and `keep`: folders pass unread,
  // any other kind is refused before its name is looked at. A file replaces
  // an earlier one of its name (a link planted there is removed, never
  // followed); files are written relative to descriptors opened below the
  // destination.
  Flat,
  // The whole tree: folders, files, and symbolic links that stay inside it;
  // permission bits kept (no set-id; owners may always read and write),
  // folders' modes set last. The same path twice is refused unless both are
  // folders.
  Tree,
};

// How member names are read (see member_parts).
enum class Names {
  // As archives from any system write them: UTF-8 (invalid bytes replaced),
  // "/" and "\" both separate, a leading "/" is dropped, and a ":" (a drive
  // or a stream name) refuses the name.
  Portable,
  // Bytes as a POSIX tar writes them: only "/" separates, an absolute name
  // is refused.
  Posix,
};

// Each cap: 0 = none.
struct Caps {
  std::uint64_t entries = 0;        // headers of every kind
  // Bytes written to files; a file whose declared size would pass it (with
  // those of the files before it) is refused before it is made.
  std::uint64_t written_bytes = 0;
  // Every member's data as read, skipped members included, so a small
  // archive cannot keep the reader busy for minutes.
  std::uint64_t data_bytes = 0;
  // The whole decompressed tar stream, headers included.
  std::uint64_t stream_bytes = 0;
};

struct Options {
  Compression compression = Compression::Gzip;
  Layout layout = Layout::Flat;
  Names names = Names::Portable;
  // Flat: files directly in one of these top folders are kept (with one
  // root they land in the destination, with several in a folder of the
  // root's name); none: only files at the top. Other files are skipped.
  std::vector<std::string> roots{};
  // Flat: a file's name must also pass this to be kept (unset: all pass).
  std::function<bool(std::string_view name)> keep{};
  // A sparse member writes its holes as zeros, many times what it takes in
  // the archive.
  bool refuse_sparse = false;
  Caps caps{};
  const std::atomic<bool>* cancel = nullptr;
};

enum class Fault {
  OpenArchive,     // the archive file (ec)
  OpenReader,      // no tar reader could be made
  NotCompressed,   // the file does not start as `compression` does
  OpenTar,         // the first header could not be read (detail)
  BadHeader,       // a later header (detail)
  BadData,         // a member's data (detail)
  TooManyEntries,  // limit
  TooLarge,        // a byte cap passed (limit)
  UnsafePath,      // name
  ThroughLink,     // name: a path through a link unpacked before
  Unsupported,     // name, kind
  Sparse,          // name
  LinkOutside,     // name, detail = the link's target
  Duplicate,       // name
  Cancelled,
  Io,              // step, path, ec
};

enum class EntryKind { HardLink, Symlink, Char, Block, Fifo, Socket, Unknown };
enum class Step { OpenFolder, CreateFolder, CreateLink, OpenFile, Write, SetMode };

struct Error {
  Fault fault = Fault::Io;
  std::string name;    // the member's name as read
  // OpenTar, BadHeader, BadData: the tar reader's or, with `decoding`, the
  // decompressor's words (empty when it had none); LinkOutside: the target.
  std::string detail;
  bool decoding = false;
  EntryKind kind = EntryKind::Unknown;
  std::uint64_t limit = 0;
  Step step = Step::OpenFolder;
  std::filesystem::path path;
  std::error_code ec;
};

// `destination` must exist; the tree layout expects it empty.
tl::expected<void, Error> unpack(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                 const Options& options);

// The path rules both layouts share: the parts of a member name ("." and
// empty parts dropped), an empty list for the destination itself ("./"),
// nothing when the name is unsafe (".." anywhere, or by `names`).
std::optional<std::vector<std::string>> member_parts(std::string_view name, Names names);

// A link target stays inside the tree when it is relative, its ".." parts
// come first, and they climb no higher than the link's own folder depth.
bool link_target_inside(std::string_view target, std::size_t link_depth);

}  // namespace tar
