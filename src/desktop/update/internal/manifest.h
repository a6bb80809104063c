#pragma once
// The update manifest, latest.json:
//
//   {"version": "0.3.0", "notes": "…", "pub_date": "2026-01-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/quillmere-0.3.0.tar.gz",
//                                   "signature": "<minisign signature file, Base64>"}}}
//
// Other keys and other platforms are ignored. Thread-safety: values.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "desktop/update/internal/version.h"

namespace update {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Manifest {
  std::string version_text;  // as written, without a leading "v"
  Version version;
  std::optional<std::string> notes;
  std::string url;        // checked for https when the package is fetched
  std::string signature;  // empty when the entry has none
};

tl::expected<Manifest, std::string> parse_manifest(std::string_view text);

}  // namespace update
