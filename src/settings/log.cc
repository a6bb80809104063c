/*
 * Routes the program's log lines to the console and a daily file. All loggers made here share one
 * distributing sink held in a process-wide core, so init_logging can replace the outputs behind
 * loggers that already exist. A line passes its logger's level, is formatted on the calling
 * thread, and goes to the console and to the queue of the background writer. The core's mutex
 * guards the filter, the folder, the writer and the creation of loggers; it is not recursive, so
 * logger() must not be called while it is held.
 */
#include "log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/ascii.h"
#include "base/log_sink.h"
#include "base/utf8.h"
#include "internal/daily_log_writer.h"

namespace settings {
namespace fs = std::filesystem;

namespace {

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": the level column of a line.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's level number, so the order matters. Critical has no name of its own and
    // prints as ERROR; larger numbers are capped at the last entry. Names are padded to five
    // characters to keep the columns aligned.
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto name = kNames[std::min<std::size_t>(static_cast<std::size_t>(msg.level), 6)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter(bool color) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag has to be added before set_pattern, which compiles the pattern and looks up custom
  // flags at that moment.
  f->add_flag<LevelFlag>('*');
  f->set_pattern(color ? "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v" : "%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  return f;
}

// Formats on the caller's thread and hands the line to the writer thread.
class QueueSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueueSink(std::shared_ptr<DailyLogWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The formatter has already added the line ending, so the writer can put the text in the file
    // as it is. The result of push is ignored: a full queue loses the line, and the writer counts
    // it.
    writer_->push(std::string(buf.data(), buf.size()));
  }
  // Does nothing, so flushing a logger does not wait for the disk; flush_logs is the call that
  // waits.
  void flush_() override {}

 private:
  std::shared_ptr<DailyLogWriter> writer_;
};

struct LogCore {
  std::mutex mutex;
  // Loggers keep a pointer to this object, so its children may be exchanged but the object itself
  // must stay the same.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  LogFilter filter = *parse_log_filter("info");  // before init_logging: the console at INFO
  bool installed = false;
  fs::path folder;
  std::shared_ptr<DailyLogWriter> writer;

  LogCore() {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_formatter(line_formatter(true));
    sinks->add_sink(console);
  }
};

LogCore& core() {
  static LogCore* c = new LogCore();  // lives until exit: loggers may log from any late thread
  return *c;
}

std::optional<spdlog::level::level_enum> level_from_text(std::string_view t) {
  const std::string s = base::ascii_lower(t);
  if (s == "trace") return spdlog::level::trace;
  if (s == "debug") return spdlog::level::debug;
  if (s == "info") return spdlog::level::info;
  if (s == "warn") return spdlog::level::warn;
  if (s == "error") return spdlog::level::err;
  if (s == "off") return spdlog::level::off;
  return std::nullopt;
}

// An empty name is refused, which makes a directive such as "=debug" malformed.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  std::size_t best = 0;
  bool found = false;
  spdlog::level::level_enum level = fallback;
  for (const auto& [t, l] : targets) {
    // A prefix counts only when "::" follows it: "app_lib" covers "app_lib::prefs" but not
    // "app_library".
    bool covers = target == t || (target.size() > t.size() && target.substr(0, t.size()) == t &&
                                  target.substr(t.size(), 2) == "::");
    // With >= the later of two directives for the same target wins: "app_lib=info,app_lib=debug"
    // gives debug.
    if (covers && (!found || t.size() >= best)) {
      found = true;
      best = t.size();
      level = l;
    }
  }
  return level;
}

// Cuts the text at commas and skips empty pieces. "info,app_lib=debug" sets the fallback to info
// and adds one target at debug. Without a bare level the fallback stays off, so "app_lib=debug"
// alone silences all other targets. One bad directive rejects the whole text.
std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter f;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    any = true;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = level_from_text(part)) {
        f.fallback = *l;
      } else if (valid_target(part)) {
        f.targets.emplace_back(std::string(part), spdlog::level::trace);  // a bare target: everything
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto l = level_from_text(trim(part.substr(eq + 1)));
    if (!l || !valid_target(target)) return std::nullopt;
    f.targets.emplace_back(std::string(target), *l);
  }
  if (!any) return std::nullopt;
  return f;
}

std::string log_field(std::string_view text) {
  if (text.size() <= kLogFieldMax) return std::string(text);
  std::string out(base::utf8::truncate_bytes(text, kLogFieldMax));
  // The note comes on top of the limit: 600 ASCII bytes become the first 512 plus a note that says
  // 600.
  out += "…（共 " + std::to_string(text.size()) + " 字节）";
  return out;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  LogCore& c = core();
  // Held across lookup and registration, since register_logger throws on a name that is already
  // taken and two threads may ask for the same new target at once.
  std::lock_guard lock(c.mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name, c.sinks);
  // Before init_logging this is the early INFO filter; init_logging later sets the level again on
  // registered loggers.
  created->set_level(c.filter.level_for(name));
  spdlog::register_logger(created);
  return created;
}

std::string daily_log_file_name(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  // Year first and zero-padded, so file names sort as text in date order; newest_stamp relies on
  // it.
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return "quillmere.log." + std::string(buf);
}

std::optional<std::string> rotated_log_suffix(std::string_view file_name) {
  constexpr std::string_view kPrefix = "quillmere.log.";
  if (file_name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  // The rest is not checked to be a date: "quillmere.log.old" gives "old".
  return std::string(file_name.substr(kPrefix.size()));
}

fs::path init_logging(const os::KnownFolders& folders) {
  LogCore& c = core();
  {
    std::lock_guard lock(c.mutex);
    if (c.installed) return c.folder;
  }
  fs::path folder = folders.logs;
  bool fallback = false;
  // A relative path would depend on the current directory, so it is treated like an unknown one.
  if (folder.empty() || !folder.is_absolute()) {
    fallback = true;
    folder = os::fallback_log_folder(folders);
    std::cerr << "无法解析日志目录，回退到 " << folder.string() << "：log folder unknown\n";
  }
  std::shared_ptr<DailyLogWriter> writer;
  std::error_code ec;
  if (fallback) {
    // A shared temporary folder: only a folder that is ours alone will do.
    if (auto made = os::ensure_private_folder(folder); !made) ec = made.error();
  } else {
    fs::create_directories(folder, ec);
  }
  if (ec) {
    // Without a folder or file the setup goes on with a null writer and logs to the console only.
    std::cerr << "无法创建日志目录 " << folder.string() << "：" << ec.message() << "\n";
  } else if (auto w = DailyLogWriter::open(folder, base::system_clock())) {
    writer = std::move(*w);
  } else {
    std::cerr << "无法打开日志文件 " << (folder / daily_log_file_name(std::chrono::system_clock::now())).string()
              << "：" << w.error().message() << "\n";
  }

  auto env_filter = os::env("QUILLMERE_LOG");
  std::optional<LogFilter> filter = env_filter ? parse_log_filter(*env_filter) : std::nullopt;
  if (!filter) filter = parse_log_filter(kDefaultLogFilter);
  const auto no_color = os::env("NO_COLOR");
  const bool color = !(no_color && !no_color->empty());

  {
    std::lock_guard lock(c.mutex);
    // The folder and file were prepared without the lock, so another call may have finished
    // meanwhile. Its setup stands, and the writer opened here is discarded on return.
    if (c.installed) return c.folder;
    c.installed = true;
    c.folder = folder;
    c.filter = *filter;
    c.writer = writer;
    std::vector<spdlog::sink_ptr> sinks;
    std::shared_ptr<spdlog::sinks::sink> console;
    if (color) {
      // color_mode::always writes colour codes even when standard output is not a terminal.
      auto s = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
      s->set_formatter(line_formatter(true));
      console = s;
    } else {
      auto s = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      s->set_formatter(line_formatter(false));
      console = s;
    }
    sinks.push_back(console);
    if (writer) {
      auto file = std::make_shared<QueueSink>(writer);
      file->set_formatter(line_formatter(false));
      sinks.push_back(file);
    }
    c.sinks->set_sinks(sinks);
    // Loggers fetched earlier still carry levels from the initial filter.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->set_level(c.filter.level_for(l->name())); });
    // Lines of libraries that log through spdlog's default logger join ours.
    auto fallback_logger = std::make_shared<spdlog::logger>("", c.sinks);
    fallback_logger->set_level(c.filter.level_for(""));
    spdlog::set_default_logger(fallback_logger);
  }
  // The base library (thread failures, dropped replies) logs through ours from now on.
  base::set_log_sink([](base::LogLevel level, std::string_view target, std::string_view message) {
    // The message is passed as an argument of "{}", so braces inside it are not taken for format
    // fields.
    auto l = logger(target);
    switch (level) {
      case base::LogLevel::Debug: l->debug("{}", message); break;
      case base::LogLevel::Info: l->info("{}", message); break;
      case base::LogLevel::Warn: l->warn("{}", message); break;
      case base::LogLevel::Error: l->error("{}", message); break;
    }
  });
  // Comes after the locked block because logger() takes the same mutex.
  logger("app_lib::log")->info("日志已启动 dir={}", folder.string());
  return folder;
}

void flush_logs() {
  std::shared_ptr<DailyLogWriter> writer;
  {
    LogCore& c = core();
    std::lock_guard lock(c.mutex);
    // Only the pointer is copied under the lock; waiting for the disk with it held would block
    // every call to logger().
    writer = c.writer;
  }
  if (writer) writer->flush();
}

}  // namespace settings
