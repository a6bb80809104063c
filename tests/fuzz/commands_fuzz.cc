// The whole command table on the headless desktop. The first byte picks a
// command (or, past the table, takes the next line as the name); the rest is
// the command's `args`, read as the page bridge reads a message. Every
// answer, value or error, must be strict UTF-8 JSON, and every call must end
// (libFuzzer's time-out catches a hang).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "desktop_world.h"
#include "internal/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto names = desktop::command_table_names();
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string name;
  if (data[0] < names.size()) {
    name = names[data[0]];
  } else {
    auto eol = rest.find('\n');
    name = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // A page's name is JSON text, so always UTF-8: the reader refuses anything else.
    if (!base::utf8::valid(name)) return 0;
  }
  // The arguments as a page's message carries them: read with its limits.
  std::string text = R"({"id":1,"cmd":"dispatch","args":{"name":"","args":)";
  text.append(rest);
  text += "}}";
  auto msg = shell::internal::parse_bridge_message(text);
  if (!msg.id || msg.refusal) return 0;
  const nlohmann::json args = msg.args["args"];

  auto& w = fuzz_world::world();
  auto r = desktop::run_command(w.desktop(), name, args);
  if (r) {
    fuzz_world::check_answer_text(*r);
  } else {
    FUZZ_CHECK(!desktop::fmt_command_error(r.error()).empty() || r.error().kind == desktop::CommandErrorKind::UnknownCommand);
    fuzz_world::check_answer_text(desktop::command_error_to_json(r.error()));
  }
  // What the commands handed to the main thread and the events they sent.
  w.shell().pump();
  static unsigned generation = 0;
  static std::size_t checked = 0;
  if (generation != w.generation()) checked = 0;
  generation = w.generation();
  const auto emitted = w.shell().emitted();
  for (; checked < emitted.size(); ++checked) fuzz_world::check_answer_text(emitted[checked].second);
  return 0;
}
