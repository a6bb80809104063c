#pragma once
// Logging: one spdlog logger per target ("app_lib::session", "app_lib::prefs", …).
//
//   auto log = settings::logger("app_lib::session");
//   log->info("启动：采集已开始 ms={}", ms);       // named fields as key=value after the message
//
//   // once, first thing in the setup sequence (main thread):
//   std::filesystem::path log_dir = settings::init_logging(os::known_folders());
//   // command logs_export:
//   auto exported = settings::export_logs(os::known_folders(), log_dir);  // path or Chinese error text
//
// Output: the console (standard output; colour codes unless NO_COLOR is set
// to a non-empty value) and, once init_logging ran, the daily file
// <log folder>/quillmere.log.YYYY-MM-DD (UTC date, never coloured, old files
// kept). The file is written by one background thread ("log-writer"); callers
// only queue the line (at most 128000 queued; further lines are dropped), so
// logging never waits for the disk.
//
// Filter: QUILLMERE_LOG holds comma-separated directives, "level" or
// "target=level" (trace, debug, info, warn, error, off); a target directive
// covers the target and everything below it ("app_lib" covers
// "app_lib::prefs"), the longest matching target wins. Unset or unparsable:
// "info,app_lib=debug".
//
// Threads: loggers may be fetched and used from any thread, before or after
// init_logging; those fetched early write to the console until the file is
// installed. init_logging runs once (later calls only return the folder).
// Errors: export_logs answers a Chinese text; init_logging never fails (it
// reports on standard error and carries on with what it could set up).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <tl/expected.hpp>

#include "os.h"

namespace settings {

std::shared_ptr<spdlog::logger> logger(std::string_view target);

inline constexpr std::string_view kDefaultLogFilter = "info,app_lib=debug";

// A name, address, path or message text as a log field: cut to at most
// kLogFieldMax bytes (on a character boundary) with the full length noted,
// "…（共 8388608 字节）". Texts that come from a page can be megabytes long;
// one call must not write them to the log again and again.
inline constexpr std::size_t kLogFieldMax = 512;
std::string log_field(std::string_view text);

// A parsed QUILLMERE_LOG value.
struct LogFilter {
  spdlog::level::level_enum fallback = spdlog::level::off;  // targets no directive names
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;
  spdlog::level::level_enum level_for(std::string_view target) const;
};
// nullopt when the text is empty or any directive is malformed.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// Starts file logging as described above and answers the log folder:
// folders.logs, or, when that is unknown, the per-user fallback
// os::fallback_log_folder (created 0700 and checked to be ours).
std::filesystem::path init_logging(const os::KnownFolders& folders);

// "quillmere.log.2025-03-01" for a moment of that UTC day.
std::string daily_log_file_name(std::chrono::system_clock::time_point t);
// The text after "quillmere.log." ("" for exactly that), else nullopt.
std::optional<std::string> rotated_log_suffix(std::string_view file_name);

// Copies every regular file of `log_dir` (symbolic links are never followed)
// into a new folder "Quillmere-日志-<newest date or unknown>" on the desktop,
// or in the home folder when there is no desktop folder. Answers that folder.
tl::expected<std::filesystem::path, std::string> export_logs(const os::KnownFolders& folders,
                                                             const std::filesystem::path& log_dir);

// Waits until every line queued for the log file is written (tests; exit).
void flush_logs();

}  // namespace settings
