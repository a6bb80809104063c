// The update commands: check, and one install at a time with progress events.
#include "desktop/commands/commands.h"
#include "logging/log.h"

namespace desktop {
namespace {

// One flag for the whole process, not one per Desktop; update_check neither reads nor sets it, so
// a check may run during an install.
std::atomic<bool> g_update_in_progress{false};

auto log() { return logging::logger("app_lib::update"); }

// Clears the in-progress flag on every way out, exceptions included.
struct InProgressReset {
  ~InProgressReset() { g_update_in_progress.store(false); }
};

// Both failures come back as a Failed error with the same prefix. The pointer is borrowed: callers
// use it and never delete it.
tl::expected<update::Updater*, CommandError> obtain(Desktop& d) {
  const auto& get = d.services().updater;
  if (!get) return tl::unexpected(CommandError::failed("更新组件未就绪：updater not configured"));
  auto u = get();
  if (!u) return tl::unexpected(CommandError::failed("更新组件未就绪：" + u.error()));
  return *u;
}

}  // namespace

bool update_in_progress() { return g_update_in_progress.load(); }

CommandResult update_check(Desktop& d) {
  auto u = obtain(d);
  if (!u) return tl::unexpected(u.error());
  auto offer = (*u)->check();
  if (!offer) return tl::unexpected(CommandError::failed("检查更新失败：" + offer.error()));
  nlohmann::ordered_json out{
      {"currentVersion", base::app_version()}, {"available", false}, {"version", nullptr}, {"notes", nullptr}};
  // Two layers: a failed check has already returned above, while an empty offer means no update,
  // leaving available false and both nulls in place.
  if (*offer) {
    log()->info("发现新版本 version={}", (*offer)->version);
    out["available"] = true;
    out["version"] = (*offer)->version;
    if ((*offer)->notes) out["notes"] = *(*offer)->notes;
  }
  return out;
}

CommandResult update_install(Desktop& d) {
  if (g_update_in_progress.exchange(true)) return tl::unexpected(CommandError::failed("正在更新，请稍候"));
  // Must come after the exchange: a refused second call returns before this exists, so it cannot
  // clear the flag of the install still running.
  InProgressReset reset;
  auto u = obtain(d);
  if (!u) return tl::unexpected(u.error());
  // Checks afresh and takes no offer from the page, so an earlier update_check is not required.
  auto offer = (*u)->check();
  if (!offer) return tl::unexpected(CommandError::failed("检查更新失败：" + offer.error()));
  if (!*offer) return tl::unexpected(CommandError::failed("已是最新版本，无需更新"));
  const auto version = (*offer)->version;
  log()->info("开始下载更新 version={}", version);
  std::uint64_t received = 0;
  auto last = std::chrono::steady_clock::now();
  auto on_chunk = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    received += chunk;
    auto now = std::chrono::steady_clock::now();
    bool complete = total && received >= *total;
    // At most one event per 100 ms, except on completion. With a total of 1000, reaching 400 after
    // 30 ms is only counted, but reaching 1000 is sent at once. Without a total, the last chunks
    // may go unreported.
    if (!complete && now - last < std::chrono::milliseconds(100)) return;
    last = now;
    d.emit("update://progress", nlohmann::ordered_json{{"downloaded", received},
                                                       {"total", total ? nlohmann::ordered_json(*total) : nullptr}});
  };
  if (auto r = (*u)->download_and_install(**offer, on_chunk); !r) {
    return tl::unexpected(CommandError::failed("安装更新失败：" + r.error()));
  }
  log()->info("更新已安装，重启后生效 version={}", version);
  return nlohmann::ordered_json{{"version", version}};
}

}  // namespace desktop
