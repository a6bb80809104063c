#pragma once
// The front end compiled into the program: every file Vite built, as a
// brotli stream under its path key, with the script digests of the content
// policy. The shell serves pages from it; nothing else reads it.
//
//   auto assets = app_context::AssetTable::embedded();
//   std::optional<std::string> page = assets->get("/index.html");
//
// Threads: read-only once built; may be read from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/shell.h"

namespace app_context {

// The front end as brotli streams by path key ("/index.html"); lookups are
// exact and case-sensitive, and decompress afresh every time.
class AssetTable final : public shell::AssetSource {
 public:
  struct Record {
    std::string key;
    std::string compressed;
  };
  // The table compiled into the program.
  static std::shared_ptr<const AssetTable> embedded();
  // A table of the given records (tests); the hash layout is computed here.
  static std::shared_ptr<const AssetTable> from_records(std::vector<Record> records,
                                                        std::vector<std::string> script_digests);

  std::optional<std::string> get(std::string_view path) const override;
  // Every (key, decompressed file) in table order; broken entries are skipped.
  std::vector<std::pair<std::string, std::string>> iterate() const;
  std::vector<std::string> keys() const;
  // The page's own digests (none) followed by the global ones, in the
  // source form of a content policy ("'sha256-…'").
  std::vector<std::string> script_digests(std::string_view page) const;

  struct Entry {
    std::string_view key;
    const unsigned char* data;
    std::size_t size;
  };
  AssetTable(std::vector<Entry> entries, std::uint32_t seed, std::vector<std::int16_t> slots,
             std::vector<std::string> digests, std::vector<Record> owned = {});

 private:
  std::vector<Record> owned_;
  std::vector<Entry> entries_;
  std::uint32_t seed_;
  std::vector<std::int16_t> slots_;
  std::vector<std::string> digests_;
};

// Decompresses one whole brotli stream in 4096-byte steps; nullopt when the
// stream is broken or ends early.
std::optional<std::string> decompress(const unsigned char* data, std::size_t size);

}  // namespace app_context
