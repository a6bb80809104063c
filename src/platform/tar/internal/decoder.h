#pragma once
// The decompressed tar stream of an archive file, block by block, for
// libarchive's read callback: zlib (gzip, members one after another) or
// libbz2 (streams one after another); bytes after the last member or stream
// that do not start another are ignored. The whole stream counts against a
// cap; a stream that ends early is corrupt.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tar/tar.h"

namespace tar::detail {

class Decoder {
 public:
  Decoder(int fd, Compression compression, std::uint64_t stream_cap);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the first bytes: false when they do not start a stream of the
  // compression (or cannot be read).
  bool starts_right();
  // The next decompressed block (empty at the end); -1 on failure, whose
  // Error failure() holds.
  long next(const void** out);
  // The failure behind the last -1: TooLarge, or `decoding` with the
  // decompressor's words (the fault is set by the caller's step).
  const std::optional<Error>& failure() const { return failure_; }

 private:
  struct Codec;
  bool fill(std::size_t at_least);
  bool at_member_start() const;
  long fail(std::string words);

  int fd_;
  Compression compression_;
  std::uint64_t cap_;
  std::uint64_t total_ = 0;
  std::vector<char> in_;
  std::size_t in_at_ = 0, in_end_ = 0;
  bool eof_ = false;
  bool ended_ = false;
  std::vector<char> out_;
  std::unique_ptr<Codec> codec_;
  std::optional<Error> failure_;
};

}  // namespace tar::detail
