/*
 * Switches launch at login on and off by writing or removing one desktop entry in the autostart
 * folder under the user's configuration directory. Whether that regular file exists is the whole
 * state: nothing is cached and its content is not read back, so changes made outside the program
 * show at the next query. Enabling builds the entry's text, writes it beside the target and
 * renames it into place.
 */
#include "platform/shell/internal/xdg_autostart.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/os/os.h"

namespace shell::internal {

XdgAutostart::XdgAutostart(std::string name, std::filesystem::path exec)
    : name_(std::move(name)), exec_(std::move(exec)) {}

std::filesystem::path XdgAutostart::entry_path() const {
  return os::config_home() / "autostart" / (name_ + ".desktop");
}

tl::expected<bool, ShellError> XdgAutostart::is_enabled() const {
  std::error_code ec;
  bool exists = std::filesystem::is_regular_file(entry_path(), ec);
  // A missing entry can also be reported through the error code; it means "off", so only other
  // errors are passed on.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return tl::unexpected(ShellError{ec.message()});
  }
  return exists;
}

tl::expected<void, ShellError> XdgAutostart::enable() {
  auto path = entry_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return tl::unexpected(ShellError{"create " + path.parent_path().string() + ": " + ec.message()});
  auto tmp = path;
  tmp += ".tmp";
  {
    // The inner block closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << autostart_desktop_entry(name_, exec_);
    // Output is buffered, so a full disk may show only at the flush; a failed open leaves the
    // stream failed and ends up here too.
    if (!out.flush()) return tl::unexpected(ShellError{"write " + tmp.string() + ": " + std::strerror(errno)});
  }
  // Renaming within one folder replaces an old entry in one step, so a login never reads a
  // half-written one.
  std::filesystem::rename(tmp, path, ec);
  if (ec) return tl::unexpected(ShellError{"rename " + tmp.string() + ": " + ec.message()});
  return {};
}

tl::expected<void, ShellError> XdgAutostart::disable() {
  std::error_code ec;
  // Removing a file that does not exist is no error, so disabling twice succeeds.
  std::filesystem::remove(entry_path(), ec);
  if (ec) return tl::unexpected(ShellError{"remove " + entry_path().string() + ": " + ec.message()});
  return {};
}

}  // namespace shell::internal

namespace shell {

std::string autostart_desktop_entry(std::string_view name, const std::filesystem::path& exec) {
  // Exec takes a quoted path so that folders with blanks survive; quotes,
  // backslashes, dollars and backquotes are escaped as the entry format asks.
  std::string quoted = "\"";
  for (char c : exec.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    quoted += c;
  }
  quoted += '"';
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Version=1.0\n";
  out += "Name=" + std::string(name) + "\n";
  out += "Exec=" + quoted + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

}  // namespace shell
