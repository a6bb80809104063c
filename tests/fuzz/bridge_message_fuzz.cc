// A page's message text through the bridge as the application assembles it:
// read (bounded), checked against the window's permissions, routed to the
// program's `dispatch` and its router, answered. Whatever the text, the
// process survives, a call is answered once with strict UTF-8 JSON, and a
// text nested past the limit is refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop_world.h"
#include "internal/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto& w = fuzz_world::world();
  const auto expected = shell::internal::parse_bridge_message(text);
  // Both windows: their permissions differ.
  const char* window = size > 0 && (data[size - 1] & 1) ? "overlay" : "main";
  auto answer = w.shell().post_message(window, text);
  FUZZ_CHECK(answer.has_value() == expected.id.has_value());
  if (!answer) return 0;
  if (answer->has_value()) {
    FUZZ_CHECK(!expected.refusal);
    fuzz_world::check_answer_text(**answer);
  } else {
    fuzz_world::check_answer_text(answer->error());
    FUZZ_CHECK(answer->error() != "no reply");
    if (expected.refusal) FUZZ_CHECK(answer->error() == *expected.refusal);
  }
  return 0;
}
