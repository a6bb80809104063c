#pragma once
// Reading a whole file that something outside the program may have put there
// (a preferences file, a log): bounded in size, and never stuck on a FIFO or a
// device planted under the expected name.
//
//   auto text = base::read_file(path, {.max_bytes = 1 << 20, .regular_only = true});
//   if (!text && text.error() == std::errc::no_such_file_or_directory) { /* first run */ }
//
// Errors: the errno of the failing call, and
//   std::errc::invalid_argument   not a regular file (with regular_only)
//   std::errc::is_a_directory     a folder
//   std::errc::file_too_large     more than max_bytes
//
// Thread-safety: may be called from any thread.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace base {

struct ReadOptions {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // Refuse FIFOs, sockets and devices. The file is opened non-blocking
  // either way, so opening a FIFO with no writer returns at once.
  bool regular_only = false;
};

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, ReadOptions options = {});

}  // namespace base
