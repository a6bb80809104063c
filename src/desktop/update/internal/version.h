#pragma once
// Release versions as update manifests and this program write them:
// MAJOR.MINOR.PATCH with an optional "-pre.release" part and an optional
// "+build" part (ignored when comparing), an optional leading "v".
//
//   auto offered = update::parse_version("0.3.0");
//   bool newer = *offered > *update::parse_version("0.2.10");
//
// Thread-safety: values.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // empty: a release, which ranks above its pre-releases

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
  std::string to_string() const;  // "0.3.0-beta.1"
};

std::optional<Version> parse_version(std::string_view text);

}  // namespace update
