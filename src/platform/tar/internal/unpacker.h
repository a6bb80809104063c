#pragma once
// One unpack: the tar reader over the decoder, the byte and entry counts,
// and the two layouts' entry handling (flat in unpack.cc, tree in tree.cc).

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/file_write.h"
#include "platform/tar/internal/decoder.h"
#include "platform/tar/tar.h"

namespace tar::detail {

using Result = tl::expected<void, Error>;

Error fault(Fault f, std::string name = {});
Error io_fault(Step step, std::filesystem::path path, std::error_code ec);
EntryKind kind_of(archive_entry* e);

class Unpacker {
 public:
  // `dest_fd`: the destination, opened for the flat layout.
  Unpacker(archive* ar, Decoder& decoder, const std::filesystem::path& destination, base::UniqueFd dest_fd,
           const Options& options)
      : ar_(ar), decoder_(decoder), dest_(destination), options_(options), dest_fd_(std::move(dest_fd)) {}

  Result run();
  Error open_fault() const { return reader_fault(Fault::OpenTar); }

 private:
  bool cancelled() const { return options_.cancel && options_.cancel->load(); }
  // The tar reader's failure at `step`, or the decoder's behind it.
  Error reader_fault(Fault step) const;
  // The member's name as `names` reads it.
  std::string name_of(archive_entry* e) const;
  // Reads the member's data unwritten, so caps and a cancel apply to it too.
  Result drain();
  // Refuses a file whose declared size would pass the written-bytes cap.
  Result admit(archive_entry* e);
  // Writes the member's data to `fd`.
  Result copy_into(int fd, const std::filesystem::path& path);
  Result count_data(std::size_t n);
  Error too_large(std::uint64_t limit) const;

  Result flat_entry(archive_entry* e);
  Result tree_entry(archive_entry* e);
  Result tree_file(archive_entry* e, const std::filesystem::path& target);
  Result tree_finish();

  archive* ar_;
  Decoder& decoder_;
  std::filesystem::path dest_;
  const Options& options_;
  base::UniqueFd dest_fd_;  // flat
  std::uint64_t entries_ = 0;
  std::uint64_t declared_ = 0;  // declared sizes of written files, saturating
  std::uint64_t written_ = 0;   // what reached the disk: sparse members can expand past their header
  std::uint64_t data_ = 0;
  std::vector<char> buffer_ = std::vector<char>(65536);
  std::set<std::string> links_;                                    // tree
  std::vector<std::pair<std::filesystem::path, mode_t>> folders_;  // tree
};

}  // namespace tar::detail
