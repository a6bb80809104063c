// The single-instance launch message: any bytes a peer sends either parse to
// a launch or are refused; a parsed launch encodes and parses back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "platform/shell/internal/instance_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto launch = shell::internal::parse_handover(text);
  if (!launch) return 0;
  const auto wire = shell::internal::encode_handover(*launch);
  FUZZ_CHECK(!wire.empty() && wire.back() == '\n');
  FUZZ_CHECK(wire.find('\n') == wire.size() - 1);
  auto back = shell::internal::parse_handover(wire);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->args == launch->args && back->cwd == launch->cwd);
  return 0;
}
