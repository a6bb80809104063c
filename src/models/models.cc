// The subsystem object: model roots, the model list and selection, the start-up
// report and clean-up. The install job lives in install.cc.

#include <fstream>
#include <limits>

#include "base/thread.h"
#include "models/internal/json_fields.h"
#include "logging/log.h"
#include "models/models.h"
#include "platform/os/os.h"

namespace models {
using internal::or_null;
using internal::saturate_u32;

namespace {

// The reverse of `to_string(AsrModelTier)`. An unknown text gives nothing instead of a default, so
// callers can refuse it.
std::optional<AsrModelTier> asr_tier_of(std::string_view tier) {
  if (tier == "builtin") return AsrModelTier::Builtin;
  if (tier == "high-accuracy") return AsrModelTier::HighAccuracy;
  return std::nullopt;
}

std::optional<MtModelTier> mt_tier_of(std::string_view tier) {
  if (tier == "base") return MtModelTier::Base;
  if (tier == "big") return MtModelTier::Big;
  return std::nullopt;
}

// An entry is compared only with the saved tier of its own kind. One with an unknown tier text is
// never selected.
bool is_selected(const CatalogEntry& e, const SavedTiers& saved) {
  if (e.kind == ModelKind::Asr) {
    auto t = asr_tier_of(e.tier);
    return t && *t == saved.asr;
  }
  auto t = mt_tier_of(e.tier);
  return t && *t == saved.mt;
}

// Names directly below the user models folder. `cleanup_model_temp_dirs` touches these and no
// others, so the installed models beside them stay.
const char* const kTempDirs[] = {".downloads", ".staging", ".trash"};

}  // namespace

// Keys come out in the order they are assigned, since `ordered_json` keeps insertion order.
nlohmann::ordered_json to_json(const ModelStatus& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["kind"] = std::string(to_string(s.kind));
  j["tier"] = s.tier;
  j["title"] = s.title;
  j["description"] = s.description;
  j["bundled"] = s.bundled;
  j["downloadable"] = s.downloadable;
  j["installed"] = s.installed;
  j["complete"] = s.complete;
  j["selected"] = s.selected;
  j["path"] = or_null(s.path);
  j["via"] = or_null(s.via);
  j["installedBytes"] = s.installed_bytes;
  j["downloadBytes"] = s.download_bytes;
  // Starts as an explicit array so that a model without licences gives [] and not null.
  auto licenses = nlohmann::ordered_json::array();
  for (const auto& l : s.licenses) {
    nlohmann::ordered_json lj;
    lj["component"] = l.component;
    lj["license"] = l.license;
    lj["licenseUrl"] = or_null(l.license_url);
    lj["requiresAttribution"] = l.requires_attribution;
    lj["attribution"] = or_null(l.attribution);
    licenses.push_back(std::move(lj));
  }
  j["licenses"] = std::move(licenses);
  j["sourceUrl"] = or_null(s.source_url);
  j["missing"] = s.missing;
  return j;
}

nlohmann::ordered_json to_json(const ModelsList& list) {
  nlohmann::ordered_json j;
  // Assigned before the loop for the same reason: an empty list must still be written as an array.
  j["asr"] = nlohmann::ordered_json::array();
  for (const auto& s : list.asr) j["asr"].push_back(to_json(s));
  j["mt"] = nlohmann::ordered_json::array();
  for (const auto& s : list.mt) j["mt"].push_back(to_json(s));
  j["job"] = list.job ? to_json(*list.job) : nlohmann::ordered_json(nullptr);
  j["userRoot"] = or_null(list.user_root);
  return j;
}

// Fills what the catalog alone can tell. The fields that depend on the disk, such as `path`,
// `installed` and `missing`, keep their defaults until `build_models_list` sets them.
ModelStatus model_status_from_entry(const CatalogEntry& e, bool selected) {
  ModelStatus s;
  s.id = e.id;
  s.kind = e.kind;
  s.tier = e.tier;
  s.title = e.title;
  s.description = e.description;
  s.bundled = e.bundled;
  s.downloadable = e.downloadable;
  s.selected = selected;
  s.installed_bytes = saturate_u32(e.sizes.installed_bytes);
  // Zero stands for an entry with no archive; sizes beyond 32 bits are capped at 4,294,967,295.
  s.download_bytes = e.archive ? saturate_u32(e.archive->size_bytes) : 0;
  s.licenses = e.licenses;
  s.source_url = e.source_url;
  return s;
}

// The path to show for a model that was not found. A bundled entry takes the resource root, then
// the development root, then user data; others go straight to user data. The resulting folder is
// not checked for existence.
std::optional<std::string> expected_model_dir(const ModelRoots& roots, const CatalogEntry& e) {
  std::optional<fs::path> root;
  if (e.bundled) root = roots.resource_models ? roots.resource_models : roots.dev_source_tree;
  // Where a user places a built-in model the package does not carry.
  if (!root) root = roots.user_data;
  if (!root) return std::nullopt;
  return (*root / e.install.dir).string();
}

// Empty callbacks get a fallback here, so the methods below can call them without testing. Loading
// falls back to default tiers, but saving falls back to an error, so a selection that cannot be
// stored is not reported as a success.
Models::Models(ModelHost host) : host_(std::move(host)) {
  if (!host_.env) host_.env = [](std::string_view name) { return os::env(name); };
  if (!host_.load_tiers) host_.load_tiers = [] { return SavedTiers{}; };
  if (!host_.is_session_running) host_.is_session_running = [] { return false; };
  if (!host_.free_space) host_.free_space = [](const fs::path& p) { return os::free_space_bytes(p); };
  if (!host_.clock) host_.clock = base::system_clock();
  if (!host_.save_asr_tier) host_.save_asr_tier = [](AsrModelTier) -> tl::expected<void, std::string> {
    return tl::unexpected(std::string("偏好设置不可用"));
  };
  if (!host_.save_mt_tier) host_.save_mt_tier = [](MtModelTier) -> tl::expected<void, std::string> {
    return tl::unexpected(std::string("偏好设置不可用"));
  };
  // Without a start-up clean-up there is nothing to wait for, and `wait_for_cleanup` returns at
  // once. Otherwise the flag stays false until `mark_cleanup_done`.
  cleanup_done_ = !host_.startup_cleanup;
}

// The cancel flag is raised before the wait, so a running job can stop early instead of holding up
// the destruction. The clean-up thread works on this object and must be joined before the members
// go away.
Models::~Models() {
  if (auto job = state_.snapshot()) state_.cancel_job(job->job_id);
  wait_for_install_thread();
  std::lock_guard lock(thread_mutex_);
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

// The callbacks capture `folders` by value, so they stay valid after the caller's argument is
// gone. An empty folder path leaves the host field unset, which the methods read as "not
// available".
ModelHost settings_model_host(const os::KnownFolders& folders) {
  ModelHost host;
  if (!folders.data.empty()) host.data_dir = folders.data;
  if (!folders.resources.empty()) host.resources_dir = folders.resources;
  host.dev_source_dir = build_source_dir();
  // Preferences are read again on each call, so a tier saved in the meantime is seen.
  host.load_tiers = [folders] {
    const auto prefs = settings::load_prefs(folders);
    return SavedTiers{prefs.asr_model_tier, prefs.mt_model_tier};
  };
  host.save_asr_tier = [folders](AsrModelTier tier) -> tl::expected<void, std::string> {
    // `map` drops the returned preferences and leaves an empty success; an error passes through
    // unchanged.
    return settings::update_prefs_asr_tier(folders, tier).map([](const settings::Preferences&) {});
  };
  host.save_mt_tier = [folders](MtModelTier tier) -> tl::expected<void, std::string> {
    return settings::update_prefs_mt_tier(folders, tier).map([](const settings::Preferences&) {});
  };
  return host;
}

// A catalog supplied by the host takes precedence. The built-in one may throw `CatalogBroken` on
// first use.
const Catalog& Models::catalog() const { return host_.catalog ? *host_.catalog : model_catalog(); }

// Worked out afresh on each call, so folders that appear later are found. The override names the
// models folder itself, while "models" is appended to the resource folder and "assets/models" to
// the development one. These three count only if they exist.
ModelRoots Models::model_roots() const {
  ModelRoots roots;
  std::error_code ec;
  if (auto v = host_.env(kModelDirEnv); v && !v->empty() && fs::is_directory(*v, ec)) roots.env_override = fs::path(*v);
  if (host_.resources_dir) {
    auto p = *host_.resources_dir / "models";
    if (fs::is_directory(p, ec)) roots.resource_models = p;
  }
  if (host_.dev_source_dir) {
    auto p = *host_.dev_source_dir / "assets" / "models";
    if (fs::is_directory(p, ec)) roots.dev_source_tree = p;
  }
  // Set without an existence check: the folder may not be there until `ensure_user_models_dir`
  // creates it.
  roots.user_data = user_models_dir();
  return roots;
}

std::optional<fs::path> Models::user_models_dir() const {
  if (!host_.data_dir) return std::nullopt;
  return *host_.data_dir / "models";
}

// An existing folder is not an error for `create_directories`, so this may be called repeatedly.
tl::expected<fs::path, std::string> Models::ensure_user_models_dir() const {
  auto dir = user_models_dir();
  if (!dir) return tl::unexpected(std::string("无法解析应用数据目录，不能保存下载的模型"));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return tl::unexpected("创建 " + dir->string() + " 失败：" + ec.message());
  return *dir;
}

// Tiers and roots are read once, so all rows are judged against the same state. `installed` means
// that a folder was found, `complete` that its check ran and found nothing missing.
ModelsList Models::build_models_list() const {
  const auto saved = host_.load_tiers();
  const auto roots = model_roots();
  ModelsList list;
  for (const auto& e : catalog().models) {
    ModelStatus row = model_status_from_entry(e, is_selected(e, saved));
    // The outer optional stays empty for an unknown tier, which is not looked up and gets no path.
    // The inner result tells a found folder from a failed search.
    std::optional<tl::expected<ResolvedModelDir, std::string>> found;
    if (is_known_tier(e.kind, e.tier)) found = resolve_model_dir(roots, e);
    if (found) {
      if (*found) {
        row.path = (*found)->path.string();
        row.via = std::string(to_string((*found)->via));
        row.installed = true;
        auto missing = missing_files((*found)->path, e);
        if (missing) {
          row.missing = *missing;
          row.complete = missing->empty();
        } else {
          // The check itself failed: its error text takes the place of the file names, and
          // `complete` is not set.
          row.missing = {missing.error()};
        }
      } else {
        row.path = expected_model_dir(roots, e);
      }
    }
    (e.kind == ModelKind::Asr ? list.asr : list.mt).push_back(std::move(row));
  }
  list.job = state_.snapshot();
  if (auto u = user_models_dir()) list.user_root = u->string();
  return list;
}

// The id, the completeness and the tier are all checked before anything is saved, and each refusal
// is `InvalidArgs`. Only a failed save gives `Failed`. Completeness comes from a freshly built
// list, so files deleted since the page last loaded are noticed.
tl::expected<ModelsList, SelectError> Models::select_model(std::string_view model_id) {
  using K = SelectError::Kind;
  const auto* entry = find_entry(catalog(), model_id);
  if (!entry) return tl::unexpected(SelectError{K::InvalidArgs, "未知模型：" + std::string(model_id)});
  ModelsList list = build_models_list();
  const ModelStatus* row = nullptr;
  // Keeps the first match and carries it through the remaining rows, so speech rows win over
  // translation rows.
  for (const auto& r : list.asr) row = row ? row : (r.id == model_id ? &r : nullptr);
  for (const auto& r : list.mt) row = row ? row : (r.id == model_id ? &r : nullptr);
  if (!row) return tl::unexpected(SelectError{K::InvalidArgs, "未知模型：" + std::string(model_id)});
  if (!row->complete) {
    return tl::unexpected(SelectError{K::InvalidArgs, "模型「" + entry->title + "」尚未安装或文件不完整，请先下载"});
  }
  tl::expected<void, std::string> saved;
  if (entry->kind == ModelKind::Asr) {
    auto tier = asr_tier_of(entry->tier);
    if (!tier) return tl::unexpected(SelectError{K::InvalidArgs, "未知 ASR 档位：" + entry->tier});
    saved = host_.save_asr_tier(*tier);
  } else {
    auto tier = mt_tier_of(entry->tier);
    if (!tier) return tl::unexpected(SelectError{K::InvalidArgs, "未知 MT 档位：" + entry->tier});
    saved = host_.save_mt_tier(*tier);
  }
  if (!saved) return tl::unexpected(SelectError{K::Failed, saved.error()});
  // The list was built before the save, so its flags are brought up to date here instead of
  // reading the disk again. Only the chosen kind changes; the other keeps its own selection.
  for (auto& r : entry->kind == ModelKind::Asr ? list.asr : list.mt) r.selected = r.id == model_id;
  logging::logger("app_lib::commands")->info("已切换模型（下次开始转写生效） model={}", model_id);
  return list;
}

// Problems with folders or files go to the log and do not stop the report, so the translation
// model is examined even if the speech model is absent. A catalog without a saved tier throws,
// which `run_startup_cleanup` catches.
void Models::log_model_dirs() const {
  auto log = logging::logger("app_lib::paths");
  const auto saved = host_.load_tiers();
  const auto roots = model_roots();
  const auto* asr = find_tier_entry(catalog(), ModelKind::Asr, to_string(saved.asr));
  const auto* mt = find_tier_entry(catalog(), ModelKind::Mt, to_string(saved.mt));
  if (!asr || !mt) throw CatalogBroken("catalog must contain every model tier");
  if (auto dir = resolve_model_dir(roots, *asr); !dir) {
    log->error("{}", dir.error());
  } else {
    log->info("ASR 模型目录已解析 tier={} via={} path={}", to_string(saved.asr), to_string(dir->via), dir->path.string());
    auto missing = missing_asr_files(dir->path, *asr);
    if (!missing) {
      log->error("{}", missing.error());
    } else if (!missing->empty()) {
      std::string joined;
      for (const auto& m : *missing) joined += (joined.empty() ? "" : ", ") + m;
      log->error("ASR 模型文件不完整，缺少：{}\n→ 打开「模型」页重新下载，或切换回内置模型", joined);
    }
  }
  if (auto dir = resolve_model_dir(roots, *mt); !dir) {
    log->error("{}", dir.error());
  } else {
    log->info("翻译模型目录已解析 tier={} via={} path={}", to_string(saved.mt), to_string(dir->via), dir->path.string());
    auto missing = missing_mt_files(dir->path, *mt);
    if (!missing) {
      log->error("{}", missing.error());
    } else if (!missing->empty()) {
      std::string joined;
      for (const auto& m : *missing) joined += (joined.empty() ? "" : ", ") + m;
      log->error("翻译模型文件不完整，缺少：{}\n→ 打开「模型」页重新下载，或切换回基础模型", joined);
    }
  }
}

void Models::run_startup_cleanup() {
  // Its destructor marks the clean-up done on a normal return and when an exception unwinds the
  // function. Declared first, it runs after the work, so waiting installs do not start while
  // temporary folders are being cleared.
  struct Done {
    Models* m;
    ~Done() { m->mark_cleanup_done(); }
  } done{this};
  try {
    log_model_dirs();
  } catch (const std::exception& e) {
    // A broken built-in catalog: report it, but still clear the temporary folders.
    logging::logger("app_lib::paths")->error("{}", e.what());
  }
  cleanup_model_temp_dirs();
}

void Models::startup_cleanup_skipped() { mark_cleanup_done(); }

tl::expected<void, std::string> Models::start_cleanup_thread() {
  std::lock_guard lock(thread_mutex_);
  // A second call while the thread is still joinable succeeds without starting another.
  if (cleanup_thread_.joinable()) return {};
  try {
    // A clean-up that dies still lets the installs that wait for it go ahead.
    cleanup_thread_ = base::NamedThread(
        "models-cleanup", [this] { run_startup_cleanup(); }, [this](std::string_view) { mark_cleanup_done(); });
  } catch (const std::system_error& e) {
    // No thread will ever set the flag in this case, so it is set here; otherwise installs would
    // wait until cancelled.
    startup_cleanup_skipped();
    return tl::unexpected(std::string(e.what()));
  }
  return {};
}

// The flag changes under the mutex so that a waiter cannot miss it between its test and its wait.
// Notifying after the release lets the woken thread take the mutex at once.
void Models::mark_cleanup_done() {
  {
    std::lock_guard lock(cleanup_mutex_);
    cleanup_done_ = true;
  }
  cleanup_cv_.notify_all();
}

// Returns for either reason without saying which, so the caller must look at `cancel` itself
// afterwards. Raising the flag does not notify the condition variable; a cancel is noticed within
// about 100 ms.
void Models::wait_for_cleanup(const std::atomic<bool>& cancel) {
  std::unique_lock lock(cleanup_mutex_);
  while (!cleanup_done_ && !cancel.load()) {
    // Woken by the clean-up; the time-out only lets a cancel through.
    cleanup_cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void Models::cleanup_model_temp_dirs() {
  auto log = logging::logger("app_lib::models::install");
  auto root = user_models_dir();
  if (!root) return;
  for (const char* name : kTempDirs) {
    const fs::path dir = *root / name;
    std::error_code ec;
    // Looks at the link itself, so a dangling link under one of these names is still found and
    // removed.
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    std::vector<fs::path> kept;
    // Parked copies must be put back before anything is deleted, because the removal below would
    // destroy them.
    if (std::string_view(name) == ".trash") kept = restore_parked_copies(dir);
    if (kept.empty()) {
      fs::remove_all(dir, ec);
    } else {
      // Keep what could not be put back; everything else in the folder goes.
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        bool keep = false;
        // Paths are compared by their spelling, so the kept ones must be formed from the same
        // `dir` to match.
        for (const auto& k : kept) keep = keep || it->path() == k;
        // A separate code, because the loop ends when `ec` is set; one entry that cannot be
        // removed must not stop the rest.
        std::error_code rec;
        if (!keep) fs::remove_all(it->path(), rec);
      }
    }
    if (ec) log->warn("清理模型临时目录失败：{} path={}", ec.message(), dir.string());
    else log->debug("已清理模型临时目录 path={}", dir.string());
  }
}

}  // namespace models
