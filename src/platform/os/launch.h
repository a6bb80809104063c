#pragma once
// Handing things to the desktop: a web page to the user's browser, a path to
// the file manager. Nothing here runs a shell or searches PATH for an opener:
// the file manager is asked over D-Bus (org.freedesktop.FileManager1), and
// pages and folders go to the handler the desktop's MIME database names
// (GIO), started directly.
//
//   if (auto r = os::reveal_in_file_manager("/home/u/notes.md"); !r) show(r.error());
//
// Thread-safety: may be called from any thread; each call blocks for at most
// a few seconds (the D-Bus call has a 5 s limit) and never waits for the
// started program.
// Errors: English detail texts from GIO or D-Bus.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace os {

// "file:///home/u/a%20b" for an absolute path.
std::string file_uri(const std::filesystem::path& path);

// Opens an http(s) address with the default browser.
tl::expected<void, std::string> open_uri(std::string_view uri);

// Shows `path` selected in its folder (FileManager1.ShowItems); when no file
// manager answers on the session bus, opens the folder that holds it (or the
// folder itself). Never opens or runs the file.
tl::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path);

// Opens a folder in the file manager (FileManager1.ShowFolders, else the
// default handler of its file:// address).
tl::expected<void, std::string> open_folder(const std::filesystem::path& folder);

}  // namespace os
