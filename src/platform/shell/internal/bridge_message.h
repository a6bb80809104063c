#pragma once
// One page message as the bridge receives it: the text {id, cmd, args} that
// the page's script posts. The text comes from a web page, so it is read
// without trusting its shape: nesting deeper than kMaxMessageDepth is never
// built into a value (copying, printing or destroying such a value would
// recurse once per level), and the message is refused with its id.
//
//   auto m = parse_bridge_message(text);
//   if (m.id && !m.refusal) handle(m.cmd, m.args)  else if (m.id) answer *m.refusal

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell::internal {

// Containers counted from the message object itself (1). A command's own
// arguments sit at level 3; none nests more than a few levels below that.
inline constexpr std::size_t kMaxMessageDepth = 64;

struct BridgeMessage {
  // Absent: not a message at all (unreadable, or no numeric id and text
  // command); such a text is dropped unanswered, as there is no call to answer.
  std::optional<std::uint64_t> id;
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();  // {} when the message has none
  // Set when the call is to be refused with this text.
  std::optional<std::string> refusal;
};

BridgeMessage parse_bridge_message(std::string_view text);


}  // namespace shell::internal
