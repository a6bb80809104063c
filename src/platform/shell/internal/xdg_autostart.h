/*
 * Declares an Autostart that is switched by a desktop entry file, with the entry's name and the
 * program's path fixed at construction and entry_path() naming the file concerned.
 */
#pragma once
// Launch at login as an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop).

#include <filesystem>
#include <string>

#include "platform/shell/shell.h"

namespace shell::internal {

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string name, std::filesystem::path exec);
  tl::expected<bool, ShellError> is_enabled() const override;
  tl::expected<void, ShellError> enable() override;
  tl::expected<void, ShellError> disable() override;
  std::filesystem::path entry_path() const;

 private:
  std::string name_;
  std::filesystem::path exec_;
};

}  // namespace shell::internal
