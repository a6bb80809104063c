// The command error convention: one display text per case, and the JSON form
// the page's promise is rejected with.
#include "desktop/commands/commands.h"

namespace desktop {

std::string fmt_command_error(const CommandError& e) {
  switch (e.kind) {
    case CommandErrorKind::UnknownCommand:
      return "未知命令：" + e.text;
    case CommandErrorKind::InvalidArgs:
      return "参数无效：" + e.text;
    case CommandErrorKind::Permission:
    case CommandErrorKind::Failed:
      return e.text;
  }
  return e.text;
}

nlohmann::ordered_json command_error_to_json(const CommandError& e) {
  if (e.kind == CommandErrorKind::Permission) {
    return nlohmann::ordered_json{{"kind", "permission"}, {"permission", e.permission}, {"message", e.text}};
  }
  return nlohmann::ordered_json(fmt_command_error(e));
}

}  // namespace desktop
