#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/utf8.h"
#include "log.h"
#include "settings.h"

namespace settings {
namespace fs = std::filesystem;

std::mutex PREFS_LOCK;

namespace {

// Real preferences are a few kilobytes; this leaves room for any number of
// shortcuts and still refuses an endless file or device.
constexpr std::size_t kMaxPrefsFileBytes = 1 << 20;

auto prefs_log() { return logger("app_lib::prefs"); }

// What becomes of a damaged file: loading leaves it, the first save moves it
// aside (back_up_corrupt) before writing a new one.
std::string kept_until_replaced(const fs::path& file) {
  return "（原文件暂留原处；第一次保存设置时改名为 " + file.filename().string() + ".bad-<UTC 时间> 保留，再写入新文件）";
}

enum class LoadState { Missing, Loaded, Corrupt, Unreadable };

struct Loaded {
  Preferences prefs;
  LoadState state;
  std::string error;  // for Unreadable: the read error
};

// The steps of load_prefs_from, also telling the caller what the file was
// like, so that an update can protect a file it would otherwise overwrite.
Loaded load_with_state(const fs::path& file) {
  auto log = prefs_log();
  // Non-blocking, regular files only and bounded: a FIFO, a device or an
  // endless file under this name must neither hang nor exhaust the program.
  auto text = base::read_file(file, {.max_bytes = kMaxPrefsFileBytes, .regular_only = true});
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      log->info("尚无偏好文件，使用默认值 path={}", file.string());
      return {default_prefs(), LoadState::Missing, {}};
    }
    // Not a file we could ever read as preferences: moved aside like damaged
    // content, so the next save puts a proper file in its place.
    if (text.error() == std::errc::invalid_argument || text.error() == std::errc::file_too_large) {
      const std::string err = text.error() == std::errc::invalid_argument
                                  ? "not a regular file"
                                  : "larger than " + std::to_string(kMaxPrefsFileBytes) + " bytes";
      log->error("偏好文件读取失败：{}，使用默认值{} path={}", err, kept_until_replaced(file), file.string());
      return {default_prefs(), LoadState::Corrupt, err};
    }
    std::string err = text.error().message();
    log->error("偏好文件读取失败：{}，使用默认值 path={}", err, file.string());
    return {default_prefs(), LoadState::Unreadable, err};
  }
  if (!base::utf8::valid(*text)) {
    // Not text at all: damaged content rather than an access problem.
    const std::string err = "stream did not contain valid UTF-8";
    log->error("偏好文件读取失败：{}，使用默认值{} path={}", err, kept_until_replaced(file), file.string());
    return {default_prefs(), LoadState::Corrupt, err};
  }
  auto parsed = parse_prefs_json(*text);
  if (!parsed) {
    log->error("偏好文件解析失败：{}，使用默认值{} path={}", parsed.error().to_string(), kept_until_replaced(file),
               file.string());
    return {default_prefs(), LoadState::Corrupt, parsed.error().to_string()};
  }
  Preferences p = normalize_prefs(std::move(*parsed));
  log->debug("偏好已载入 path={} audio_source={} engine={} source_lang={}", file.string(), to_text(p.audio_source),
             to_text(p.translate_engine), p.source_lang);
  return {std::move(p), LoadState::Loaded, {}};
}

std::string utc_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Moves an unparsable file aside under a name nothing else uses, so that the
// save that follows cannot destroy what the user may still want back.
tl::expected<fs::path, std::string> back_up_corrupt(const fs::path& file) {
  const std::string base = file.string() + ".bad-" + utc_stamp();
  fs::path target = base;
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n) target = base + "-" + std::to_string(n);
  fs::rename(file, target, ec);
  if (ec) return tl::unexpected("备份无法解析的偏好文件失败：" + ec.message());
  return target;
}

}  // namespace

tl::expected<fs::path, std::string> prefs_path(const os::KnownFolders& folders) {
  if (folders.config.empty()) return tl::unexpected(std::string("无法解析配置目录：config folder unknown"));
  return folders.config / "preferences.json";
}

Preferences load_prefs_from(const fs::path& file) { return load_with_state(file).prefs; }

Preferences load_prefs(const os::KnownFolders& folders) {
  auto path = prefs_path(folders);
  if (!path) {
    prefs_log()->error("{}，使用默认偏好", path.error());
    return default_prefs();
  }
  return load_prefs_from(*path);
}

tl::expected<void, std::string> save_prefs(const fs::path& file, const Preferences& p) {
  const fs::path folder = file.parent_path();
  if (folder.empty()) return tl::unexpected(file.string() + " 没有父目录，无法创建");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected("创建配置目录失败：" + ec.message());
  const std::string bytes = prefs_to_pretty_json(p);
  // A uniquely named temporary file (a planted preferences.json.tmp link is
  // never followed); a linked preferences.json stays a link and its target
  // is replaced; the file keeps its mode. Every save holds PREFS_LOCK, so the
  // temporary files of a save the process was killed in can go.
  if (auto w = base::replace_file(file, bytes, base::ReplaceOptions{.sole_writer = true}); !w) {
    const base::FileError& e = w.error();
    if ((e.op == "open" || e.op == "fsync") && fs::is_directory(e.path, ec)) {
      // The rename is done and visible; a failed folder flush only weakens
      // durability across a power cut, so it is reported but not an error.
      prefs_log()->warn("偏好目录同步失败：{} path={}", e.code.message(), e.path.string());
    } else if (e.op == "rename") {
      return tl::unexpected("替换偏好文件失败：" + e.code.message());
    } else {
      return tl::unexpected("写入临时偏好文件失败：" + e.code.message());
    }
  }
  prefs_log()->debug("偏好已保存 path={}", file.string());
  return {};
}

tl::expected<Preferences, std::string> update_prefs_at(const fs::path& file, const PrefsEdit& edit) {
  std::lock_guard lock(PREFS_LOCK);
  Loaded current = load_with_state(file);
  if (current.state == LoadState::Unreadable) {
    return tl::unexpected("偏好文件无法读取（" + current.error + "），为免覆盖，本次修改未保存");
  }
  Preferences p = std::move(current.prefs);
  edit(p);
  p = normalize_prefs(std::move(p));
  if (current.state == LoadState::Corrupt) {
    auto backup = back_up_corrupt(file);
    if (!backup) return tl::unexpected(backup.error());
    prefs_log()->warn("偏好文件无法解析，已备份为 {} path={}", backup->string(), file.string());
  }
  if (auto saved = save_prefs(file, p); !saved) return tl::unexpected(saved.error());
  return p;
}

tl::expected<Preferences, std::string> update_prefs(const os::KnownFolders& folders, const PrefsEdit& edit) {
  auto path = prefs_path(folders);
  if (!path) return tl::unexpected(path.error());
  return update_prefs_at(*path, edit);
}

tl::expected<Preferences, std::string> update_prefs_asr_tier(const os::KnownFolders& f, AsrModelTier tier) {
  return update_prefs(f, [tier](Preferences& p) { p.asr_model_tier = tier; });
}

tl::expected<Preferences, std::string> update_prefs_mt_tier(const os::KnownFolders& f, MtModelTier tier) {
  return update_prefs(f, [tier](Preferences& p) { p.mt_model_tier = tier; });
}

tl::expected<Preferences, std::string> update_prefs_patch(const os::KnownFolders& f, PrefsPatch patch) {
  return update_prefs(f, [&patch](Preferences& p) { apply_prefs_patch(std::move(patch), p); });
}

tl::expected<Preferences, std::string> update_prefs_replace(const os::KnownFolders& f, const Preferences& next) {
  return update_prefs(f, [&next](Preferences& p) { p = next; });
}

tl::expected<Preferences, std::string> update_prefs_audio_source(const os::KnownFolders& f, AudioSourceKind source,
                                                                 std::optional<std::string_view> device) {
  return update_prefs(f, [&](Preferences& p) { set_audio_source_and_device(p, source, device); });
}

tl::expected<Preferences, std::string> update_prefs_shortcut(const os::KnownFolders& f, bool equals_default,
                                                             std::string_view action_id, std::string_view accelerator) {
  return update_prefs(f, [&](Preferences& p) {
    if (equals_default) {
      p.shortcuts.erase(std::string(action_id));
    } else {
      p.shortcuts[std::string(action_id)] = std::string(accelerator);
    }
  });
}

tl::expected<Preferences, std::string> update_prefs_overlay_geometry(const os::KnownFolders& f,
                                                                     const WindowGeometry& g) {
  return update_prefs(f, [&g](Preferences& p) { p.overlay_geometry = g; });
}

}  // namespace settings
