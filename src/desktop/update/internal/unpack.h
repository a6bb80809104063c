#pragma once
// Unpacking a signed update package: a gzip-compressed tar of the install
// tree, read by the program's one archive reader (platform/tar/tar.h) in its
// tree layout.
//
// Refused (the whole package, nothing kept): absolute paths, ".." parts,
// paths through a link unpacked before, the same path twice (unless both
// are folders), hard links, sparse files, devices, FIFOs, sockets, and symbolic links
// whose target is absolute, has ".." anywhere but at its start, or climbs
// above the tree. File modes keep only their permission bits (no set-id).
//
// Thread-safety: one call per destination folder at a time.

#include <cstdint>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace update {

struct UnpackLimits {
  // Both the tar stream after decompression and the bytes written to disk.
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  std::uint64_t max_entries = 100000;
};

// `destination` must exist and be empty; on failure it may hold a part of
// the tree, which the caller removes.
tl::expected<void, std::string> unpack_tar_gz(const std::filesystem::path& archive,
                                              const std::filesystem::path& destination,
                                              const UnpackLimits& limits = {});

}  // namespace update
