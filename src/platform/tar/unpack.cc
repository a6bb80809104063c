// The archive reader's loop, its counts and the flat layout (see tar.h).

#include <cerrno>
#include <limits>

#include "base/utf8.h"
#include "platform/tar/internal/unpacker.h"

namespace tar {
namespace detail {
namespace {

// Hands libarchive the next piece of decompressed tar: a positive count is data, 0 the end of the
// stream and a negative value a failure. The "%s" keeps a percent sign in the decoder's words from
// being read as a format.
la_ssize_t read_block(archive* a, void* user, const void** out) {
  auto* decoder = static_cast<Decoder*>(user);
  const long n = decoder->next(out);
  if (n < 0) archive_set_error(a, EIO, "%s", decoder->failure()->detail.c_str());
  return n;
}

}  // namespace

EntryKind kind_of(archive_entry* e) {
  // Asked first because a hard link may carry the type of a regular file, which the switch would
  // turn into Unknown.
  if (archive_entry_hardlink(e)) return EntryKind::HardLink;
  switch (archive_entry_filetype(e)) {
    case AE_IFLNK: return EntryKind::Symlink;
    case AE_IFCHR: return EntryKind::Char;
    case AE_IFBLK: return EntryKind::Block;
    case AE_IFIFO: return EntryKind::Fifo;
    case AE_IFSOCK: return EntryKind::Socket;
    default: return EntryKind::Unknown;
  }
}

Error fault(Fault f, std::string name) {
  Error e;
  e.fault = f;
  e.name = std::move(name);
  return e;
}

// Leaves `fault` at its default, Io.
Error io_fault(Step step, std::filesystem::path path, std::error_code ec) {
  Error e;
  e.step = step;
  e.path = std::move(path);
  e.ec = ec;
  return e;
}

// A decoder failure comes first, since libarchive sees it only as a failed read. `step` replaces
// its fault only when `decoding` is set; other decoder failures keep the fault they were made
// with.
Error Unpacker::reader_fault(Fault step) const {
  if (const auto& failed = decoder_.failure()) {
    Error e = *failed;
    if (e.decoding) e.fault = step;
    return e;
  }
  Error e = fault(step);
  const char* words = archive_error_string(ar_);
  e.detail = words ? words : "";
  return e;
}

Error Unpacker::too_large(std::uint64_t limit) const {
  Error e = fault(Fault::TooLarge);
  e.limit = limit;
  return e;
}

std::string Unpacker::name_of(archive_entry* e) const {
  const char* raw = archive_entry_pathname(e);
  return options_.names == Names::Portable ? base::utf8::lossy(raw ? raw : "") : std::string(raw ? raw : "");
}

Result Unpacker::run() {
  for (;;) {
    if (cancelled()) return tl::unexpected(fault(Fault::Cancelled));
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(ar_, &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity (warn is -20, failed -25, fatal -30), so an entry that
    // came with a mere warning is still unpacked.
    if (rc < ARCHIVE_WARN) return tl::unexpected(reader_fault(Fault::BadHeader));
    // With a cap of 3 the fourth header ends the unpack before its entry is handled; a cap of 0
    // short-circuits the test and nothing is counted.
    if (options_.caps.entries != 0 && ++entries_ > options_.caps.entries) {
      Error e = fault(Fault::TooManyEntries);
      e.limit = options_.caps.entries;
      return tl::unexpected(e);
    }
    // On success both handlers have read the member's data to its end, so the next header call
    // finds nothing left to skip.
    auto done = options_.layout == Layout::Flat ? flat_entry(entry) : tree_entry(entry);
    if (!done) return done;
  }
  // Reached only at the clean end of the archive: after a failure the tree's folders have not been
  // given their archived modes.
  return options_.layout == Layout::Tree ? tree_finish() : Result{};
}

Result Unpacker::count_data(std::size_t n) {
  data_ += n;
  if (options_.caps.data_bytes != 0 && data_ > options_.caps.data_bytes) {
    return tl::unexpected(too_large(options_.caps.data_bytes));
  }
  return {};
}

// libarchive would skip a member's data on the next header by decompressing
// it unseen; reading it here lets the caps and a cancel apply to every block.
Result Unpacker::drain() {
  for (;;) {
    if (cancelled()) return tl::unexpected(fault(Fault::Cancelled));
    const void* block = nullptr;
    std::size_t n = 0;
    la_int64_t offset = 0;
    // This call gives the stored blocks with their offsets, so the holes of a drained sparse
    // member do not count as data; copy_into reads them as zeros and counts them.
    const int rc = archive_read_data_block(ar_, &block, &n, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return tl::unexpected(reader_fault(Fault::BadData));
    if (auto counted = count_data(n); !counted) return counted;
  }
}

// Works on declared sizes before any data is read: with a cap of 100, files of 60 and 50 bytes
// fail at the second. A size that is negative or zero adds nothing here, and copy_into still
// counts the real bytes.
Result Unpacker::admit(archive_entry* e) {
  const la_int64_t declared = archive_entry_size(e);
  const std::uint64_t size = declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
  const auto most = std::numeric_limits<std::uint64_t>::max();
  // The sum stops at the largest value; wrapping round could bring it back under the cap.
  declared_ = size > most - declared_ ? most : declared_ + size;
  const auto cap = options_.caps.written_bytes;
  if (cap != 0 && declared_ > cap) return tl::unexpected(too_large(cap));
  return {};
}

Result Unpacker::copy_into(int fd, const std::filesystem::path& path) {
  const auto cap = options_.caps.written_bytes;
  for (;;) {
    if (cancelled()) return tl::unexpected(fault(Fault::Cancelled));
    const la_ssize_t n = archive_read_data(ar_, buffer_.data(), buffer_.size());
    if (n == 0) return {};
    if (n < 0) return tl::unexpected(reader_fault(Fault::BadData));
    // What reaches the disk counts, whatever the header claimed.
    written_ += static_cast<std::uint64_t>(n);
    // Tested before the write, so the block that passes the cap never reaches the disk.
    if (cap != 0 && written_ > cap) return tl::unexpected(too_large(cap));
    if (auto counted = count_data(static_cast<std::size_t>(n)); !counted) return counted;
    if (auto w = base::write_all(fd, std::string_view(buffer_.data(), static_cast<std::size_t>(n))); !w) {
      return tl::unexpected(io_fault(Step::Write, path, w.error()));
    }
  }
}

Result Unpacker::flat_entry(archive_entry* e) {
  const bool hard_link = archive_entry_hardlink(e) != nullptr;
  const auto type = archive_entry_filetype(e);
  if (type == AE_IFDIR && !hard_link) return drain();
  if (type != AE_IFREG || hard_link) {
    Error refused = fault(Fault::Unsupported, name_of(e));
    refused.kind = kind_of(e);
    return tl::unexpected(refused);
  }
  const std::string name = name_of(e);
  auto parts = member_parts(name, options_.names);
  // An empty list comes from a name such as "./", which leaves no file name to write to.
  if (!parts || parts->empty()) return tl::unexpected(fault(Fault::UnsafePath, name));

  // Only files directly in a root folder (or at the top without roots).
  std::string subfolder;
  bool keep = true;
  const auto& roots = options_.roots;
  if (roots.empty()) {
    keep = parts->size() == 1;
  } else {
    bool match = false;
    for (const auto& r : roots) match = match || (*parts)[0] == r;
    // With the single root m, "m/a" is kept as "a", while "m/x/a" and a bare "a" are skipped. With
    // roots m and n, "n/a" lands in the subfolder n, whose name must be taken before the erase
    // shifts the parts.
    keep = match && parts->size() == 2;
    if (keep && roots.size() > 1) subfolder = (*parts)[0];
    if (keep) parts->erase(parts->begin());
  }
  // The callback sees the bare file name without its root, and only for files that passed the root
  // test.
  if (keep && options_.keep && !options_.keep((*parts)[0])) keep = false;
  if (!keep) return drain();
  const std::string& file = (*parts)[0];
  if (options_.refuse_sparse && archive_entry_sparse_count(e) > 0) return tl::unexpected(fault(Fault::Sparse, name));
  if (auto admitted = admit(e); !admitted) return admitted;

  // Declared at this level because `parent` may point to it until the output file is open.
  base::UniqueFd sub;
  const base::UniqueFd* parent = &dest_fd_;
  const std::filesystem::path where = subfolder.empty() ? dest_ : dest_ / subfolder;
  if (!subfolder.empty()) {
    auto opened = base::open_subfolder(dest_fd_, subfolder);
    if (!opened) return tl::unexpected(io_fault(Step::CreateFolder, where, opened.error()));
    sub = std::move(*opened);
    parent = &sub;
  }
  // An earlier file of the same name is replaced; a link planted there is not followed.
  if (auto r = base::remove_file_in(*parent, file); !r) return tl::unexpected(io_fault(Step::OpenFile, where / file, r.error()));
  auto out = base::open_file_in(*parent, file, base::OpenFor::CreateNew);
  if (!out) return tl::unexpected(io_fault(Step::OpenFile, where / file, out.error()));
  return copy_into(out->get(), where / file);
}

}  // namespace detail

tl::expected<void, Error> unpack(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                                 const Options& options) {
  auto file = base::open_file(archive_path, base::OpenFor::Read);
  if (!file) {
    Error e = detail::fault(Fault::OpenArchive);
    e.path = archive_path;
    e.ec = file.error();
    return tl::unexpected(e);
  }
  base::UniqueFd dest_fd;
  // Only the flat layout works through a folder descriptor; the tree layout builds paths from
  // `destination` and leaves this one empty.
  if (options.layout == Layout::Flat) {
    auto opened = base::open_folder(destination);
    if (!opened) return tl::unexpected(detail::io_fault(Step::OpenFolder, destination, opened.error()));
    dest_fd = std::move(*opened);
  }
  detail::Decoder decoder(file->get(), options.compression, options.caps.stream_bytes);
  if (!decoder.starts_right()) return tl::unexpected(detail::fault(Fault::NotCompressed));

  // Declared after `file` and `decoder`, so it is freed before them: libarchive reads through the
  // decoder, which reads from the file's descriptor.
  std::unique_ptr<archive, decltype(&archive_read_free)> ar(archive_read_new(), &archive_read_free);
  if (!ar) return tl::unexpected(detail::fault(Fault::OpenReader));
  // No decompression filter is enabled, so libarchive takes the decoder's output as plain tar and
  // does not unwrap a further compressed layer.
  archive_read_support_format_tar(ar.get());
  detail::Unpacker unpacker(ar.get(), decoder, destination, std::move(dest_fd), options);
  if (archive_read_open(ar.get(), &decoder, nullptr, detail::read_block, nullptr) != ARCHIVE_OK) {
    return tl::unexpected(unpacker.open_fault());
  }
  return unpacker.run();
}

}  // namespace tar
