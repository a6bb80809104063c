// The install job: start checks, the pipeline on the "model-install" thread
// (disk check, download, extraction, completeness check, replacement of the
// model folder), cancel and removal.

#include <fstream>
#include <sstream>

#include "base/thread.h"
#include "base/uuid.h"
#include "logging/log.h"
#include "models/models.h"
#include "platform/os/os.h"

namespace models {
namespace {

constexpr std::uint64_t kSpareBytes = 67108864;  // room for the file system's own needs while unpacking

std::shared_ptr<spdlog::logger> install_log() { return logging::logger("app_lib::models::install"); }

// Stops at the maximum instead of wrapping: with a at UINT64_MAX and b at 1, a exceeds UINT64_MAX
// - 1, so the result is UINT64_MAX. A wrapped sum would be small and let the disk check pass.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Everything one job writes before its model is put in place. The paths lie under the models root,
// which lets the finished payload be moved to its target by a rename instead of a copy.
struct JobPaths {
  fs::path part;     // .downloads/<job>.part
  fs::path staging;  // .staging/<job>
  fs::path payload;  // .staging/<job>/payload
};

// Only computes paths and creates nothing. The same root and id give the same result, so
// install_thread_body can work them out again for its clean-up.
JobPaths job_paths(const fs::path& root, const std::string& job_id) {
  JobPaths p;
  p.part = root / ".downloads" / (job_id + ".part");
  p.staging = root / ".staging" / job_id;
  p.payload = p.staging / "payload";
  return p;
}

// Errors are ignored and missing files are fine, so it can run twice for one job, as happens when
// install_model and then install_thread_body both clean up.
void discard_job_files(const JobPaths& p) {
  std::error_code ec;
  fs::remove(p.part, ec);
  fs::remove_all(p.staging, ec);
}

ModelError replace_dir_error(const fs::path& dir, const std::error_code& ec) {
  return ModelError::of(ModelErrorKind::Io,
                        "无法替换已存在的模型目录（可能文件被占用）：" + dir.string() + "：" + ec.message());
}

// A parked copy's marker names the install folder it came from.
fs::path marker_of(const fs::path& parked) { return fs::path(parked.string() + ".target"); }

}  // namespace

// Makes the checks that need no job, claims the single job slot, and leaves the work to a thread.
// The returned id only means that the job has started; its outcome arrives through the progress
// events.
tl::expected<std::string, ModelError> Models::start_download(std::string_view model_id) {
  const auto* entry = find_entry(catalog(), model_id);
  if (!entry) return tl::unexpected(ModelError::unknown_model(model_id));
  if (!entry->downloadable) return tl::unexpected(ModelError::not_downloadable(model_id));
  if (!entry->archive) return tl::unexpected(ModelError::of(ModelErrorKind::Other, entry->id + " 没有下载信息"));
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. A size of 0 would also leave the download
  // without its size bound.
  if (entry->archive->sha256.size() != 64 || entry->archive->size_bytes == 0) {
    return tl::unexpected(ModelError::of(ModelErrorKind::Other, entry->id + " 的下载校验信息尚未配置"));
  }
  if (is_known_tier(entry->kind, entry->tier)) {
    const auto* tier_entry = find_tier_entry(catalog(), entry->kind, entry->tier);
    auto found = resolve_model_dir(model_roots(), *tier_entry);
    if (found) {
      // Only a complete folder blocks the download. If files are missing, or the check itself
      // fails, the job goes ahead and can replace the folder.
      auto missing = missing_files(found->path, *entry);
      if (missing && missing->empty()) return tl::unexpected(ModelError::already_installed(model_id));
    }
  }
  // Claimed after the checks above, so none of those refusals has a slot to give back. From here
  // on, a failure to start must call finish_job, or later downloads would be refused.
  auto job = state_.begin_job(model_id);
  if (!job) return tl::unexpected(ModelError::of(ModelErrorKind::JobRunning));

  std::lock_guard lock(thread_mutex_);
  // The previous job's thread has emptied the slot; it may still be sending its last event.
  if (install_thread_.joinable()) install_thread_.join();
  try {
    // The thread gets its own copies of the strings, since model_id is only a view into the
    // caller's memory. It also uses this object, which therefore has to outlive it.
    install_thread_ = base::NamedThread(
        "model-install", [this, job = *job, id = std::string(model_id), kind = std::string(to_string(entry->kind)),
                          tier = entry->tier] { install_thread_body(job, id, kind, tier); });
  } catch (const std::system_error& e) {
    state_.finish_job(job->job_id);
    return tl::unexpected(ModelError::of(ModelErrorKind::Other, std::string("启动安装线程失败：") + e.what()));
  }
  install_log()->info("模型下载已开始 model={} job={}", model_id, job->job_id);
  return job->job_id;
}

bool Models::cancel_download(std::string_view job_id) { return state_.cancel_job(job_id); }

// Blocks until the thread has ended, including its last event, and returns at once if there is
// none. It must not be called on the install thread itself, for instance from an event callback,
// as that thread would be waiting for its own end.
void Models::wait_for_install_thread() {
  std::lock_guard lock(thread_mutex_);
  if (install_thread_.joinable()) install_thread_.join();
}

// Runs install_model and folds its result, or any exception, into one outcome that picks the
// clean-up, the final phase and the tracked result. Nothing thrown by the install may leave the
// thread function, since that would end the program.
void Models::install_thread_body(JobHandle job, std::string model_id, std::string kind, std::string tier) {
  const auto start = host_.clock->now();
  enum class Outcome { Ok, Panicked, Cancelled, Failed } outcome = Outcome::Ok;
  std::optional<ModelError> error;
  try {
    auto r = install_model(job, model_id);
    if (!r) {
      error = r.error();
      outcome = r.error().kind == ModelErrorKind::Cancelled ? Outcome::Cancelled : Outcome::Failed;
    }
  } catch (const std::exception& e) {
    install_log()->error("安装线程异常：{} model={}", e.what(), model_id);
    outcome = Outcome::Panicked;
  } catch (...) {
    outcome = Outcome::Panicked;
  }
  // The slot is freed before the final event, so a client that reacts to that event with a new
  // download is not refused because of this job.
  state_.finish_job(job.job_id);

  // Needed although install_model discards files on several paths: its other returns, and an
  // exception, leave them behind.
  auto cleanup_job_files = [&] {
    if (auto root = user_models_dir()) discard_job_files(job_paths(*root, job.job_id));
  };
  const char* result = "ok";
  switch (outcome) {
    case Outcome::Ok:
      job.progress->set_phase(host_.emit, ModelPhase::Done);
      break;
    case Outcome::Panicked:
      cleanup_job_files();
      job.progress->set_phase(host_.emit, ModelPhase::Failed, std::string("安装线程异常退出"));
      result = "panicked";
      break;
    case Outcome::Cancelled:
      cleanup_job_files();
      job.progress->set_phase(host_.emit, ModelPhase::Cancelled);
      result = "cancelled";
      break;
    case Outcome::Failed:
      install_log()->error("{} model={}", error->message(), model_id);
      cleanup_job_files();
      job.progress->set_phase(host_.emit, ModelPhase::Failed, error->message());
      result = "failed";
      break;
  }
  if (host_.track) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(host_.clock->now() - start);
    nlohmann::ordered_json props;
    props["model"] = model_id;
    props["kind"] = kind;
    props["tier"] = tier;
    props["result"] = result;
    props["duration_bucket"] = duration_bucket(elapsed);
    host_.track("model_download", props);
  }
}

// Downloads, unpacks and validates in the job's own folders, and touches the installed model only
// once the payload is complete. The entry is looked up again because the thread carries only the
// id.
tl::expected<void, ModelError> Models::install_model(const JobHandle& job, const std::string& model_id) {
  const auto* entry = find_entry(catalog(), model_id);
  if (!entry) return tl::unexpected(ModelError::unknown_model(model_id));
  if (!entry->archive) return tl::unexpected(ModelError::of(ModelErrorKind::Other, entry->id + " 没有下载信息"));
  const auto& archive = *entry->archive;
  const auto& cancel = *job.cancel;
  auto& progress = *job.progress;

  auto root = ensure_user_models_dir();
  if (!root) return tl::unexpected(ModelError::of(ModelErrorKind::Other, root.error()));
  // A clean-up that starts after us would delete this job's files under it.
  wait_for_cleanup(cancel);
  // Catches a cancel made during the wait, before any folder is created for the job.
  if (cancel.load()) return tl::unexpected(ModelError::of(ModelErrorKind::Cancelled));

  const JobPaths paths = job_paths(*root, job.job_id);
  std::error_code ec;
  fs::create_directories(paths.part.parent_path(), ec);
  if (!ec) fs::create_directories(paths.payload, ec);
  if (ec) return tl::unexpected(ModelError::io(ec));

  // Archive and unpacked files count together because the .part file stays until the payload is in
  // place. For 104857600 archive bytes and 314572800 installed bytes, the spare room brings the
  // need to 486539264.
  const std::uint64_t needed = add_sat(add_sat(archive.size_bytes, entry->sizes.installed_bytes), kSpareBytes);
  // If the free space cannot be determined, the check is skipped and a full disk shows up later as
  // a write error. Exactly the needed amount is enough.
  if (auto free = host_.free_space(*root); free && *free < needed) {
    return tl::unexpected(ModelError::insufficient_space(needed, *free));
  }

  DownloadRequest req{archive.url, archive.sha256, archive.size_bytes, paths.part};
  if (auto r = download_model_archive(req, host_.download, cancel, progress, host_.emit, host_.clock); !r) {
    discard_job_files(paths);
    return r;
  }
  // The digest was already compared inside download_model_archive, so this phase is announced
  // without work of its own and gives way to extraction at once.
  progress.set_phase(host_.emit, ModelPhase::Verifying);
  progress.set_phase(host_.emit, ModelPhase::Extracting);
  if (auto r = extract_model_archive(*entry, paths.part, paths.payload, cancel); !r) {
    discard_job_files(paths);
    return r;
  }
  progress.set_phase(host_.emit, ModelPhase::Validating);
  auto missing = missing_files(paths.payload, *entry);
  // Here the check itself failed, as opposed to finding files missing; the job's files are left to
  // the clean-up in install_thread_body.
  if (!missing) return tl::unexpected(ModelError::of(ModelErrorKind::Other, missing.error()));
  if (!missing->empty()) {
    discard_job_files(paths);
    std::string joined;
    for (const auto& m : *missing) joined += (joined.empty() ? "" : ", ") + m;
    return tl::unexpected(ModelError::of(ModelErrorKind::Incomplete, joined));
  }

  const fs::path target = *root / entry->install.dir;
  const fs::path trash = *root / ".trash";
  fs::create_directories(target.parent_path(), ec);
  if (ec) return tl::unexpected(ModelError::io(ec));
  fs::create_directories(trash, ec);
  if (ec) return tl::unexpected(ModelError::io(ec));
  // The "-old" ending is part of the contract with restore_parked_copies, which looks for it in
  // front of ".target".
  const fs::path parked = trash / (job.job_id + "-old");

  bool did_park = false;
  // symlink_status does not follow links, so a link at the target, even a dangling one, counts as
  // present and is itself moved aside.
  if (fs::exists(fs::symlink_status(target, ec))) {
    {
      // Written, and closed by the inner scope, before the folder moves. If the process dies in
      // between, the lone marker is skipped at the next restore; in the reverse order, a parked
      // folder could be left with no record of where it belongs.
      std::ofstream marker(marker_of(parked), std::ios::trunc);
      marker << entry->install.dir;
    }
    fs::rename(target, parked, ec);
    if (ec) {
      std::error_code ignore;
      fs::remove(marker_of(parked), ignore);
      return tl::unexpected(replace_dir_error(target, ec));
    }
    did_park = true;
  }
  // Until this rename the target is absent if an old copy was parked; should the process die in
  // that gap, the marker lets the old copy be restored.
  fs::rename(paths.payload, target, ec);
  if (!ec) {
    discard_job_files(paths);
    if (did_park) {
      std::error_code ignore;
      // Marker first: a copy without its marker is plain garbage for the next clean-up.
      fs::remove(marker_of(parked), ignore);
      fs::remove_all(parked, ignore);
    }
    install_log()->info("模型安装完成 model={} dir={}", model_id, target.string());
    return {};
  }
  const std::error_code install_ec = ec;
  if (did_park) {
    std::error_code back;
    // The new model could not be moved in, so the old one goes back. The job still fails, with the
    // error of the first rename and not that of this one.
    fs::rename(parked, target, back);
    if (back) {
      // Kept with its marker: the next start-up clean-up puts it back.
      install_log()->error("旧模型目录未能放回，已保留 path={} target={}：{}", parked.string(), target.string(),
                           back.message());
    } else {
      std::error_code ignore;
      fs::remove(marker_of(parked), ignore);
    }
  }
  discard_job_files(paths);
  return tl::unexpected(ModelError::of(ModelErrorKind::Io, "安装模型失败（可能文件被占用）：" + target.string() + "：" +
                                                               install_ec.message()));
}

// Puts back old model folders that an interrupted or failed install left in the trash. The result
// lists what has to survive the clean-up: the folder and marker of each copy that could not go
// back. A trash folder that is missing or cannot be read ends the loop without an error.
std::vector<fs::path> Models::restore_parked_copies(const fs::path& trash) {
  auto log = install_log();
  std::vector<fs::path> kept;
  const auto root = trash.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path marker = it->path();
    const std::string name = marker.filename().string();
    const std::string suffix = "-old.target";
    // The name must end in the suffix and have something before it. "j1-old.target" passes, and
    // dropping the 7 characters of ".target" gives the parked folder "j1-old".
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const fs::path parked = trash / name.substr(0, name.size() - std::string(".target").size());
    std::error_code sec;
    // A marker whose folder is gone, for instance after a successful move back, has nothing to
    // restore.
    if (!fs::is_directory(fs::symlink_status(parked, sec))) continue;
    std::string dir;
    {
      std::ifstream in(marker);
      std::getline(in, dir);
    }
    // Only a folder the catalog installs to is a place to restore into.
    const CatalogEntry* owner = nullptr;
    try {
      for (const auto& e : catalog().models) {
        // Bundled entries do not count, since the install job does not own their folders. If
        // several entries share the folder, any of them will do: owner is only tested for null.
        if (!e.bundled && e.install.dir == dir) owner = &e;
      }
    } catch (const CatalogBroken&) {
      owner = nullptr;
    }
    if (!owner) continue;
    const fs::path target = root / dir;
    std::error_code tec;
    // An existing target is never overwritten; the parked copy is kept beside it in the trash.
    if (!fs::exists(fs::symlink_status(target, tec))) {
      fs::create_directories(target.parent_path(), tec);
      // Overwrites the error from creating the parent, which is enough: without a parent the
      // rename fails as well.
      fs::rename(parked, target, tec);
      if (!tec) {
        // Removed only after the move worked. A marker left over here does no harm, as the folder
        // it stands for is no longer in the trash.
        fs::remove(marker, tec);
        log->warn("已恢复上次未能放回的模型目录 path={} target={}", parked.string(), target.string());
        continue;
      }
      log->warn("恢复旧模型目录失败：{} path={} target={}", tec.message(), parked.string(), target.string());
    } else {
      log->warn("保留未能放回的旧模型目录（目标已存在） path={} target={}", parked.string(), target.string());
    }
    // Kept as a pair, because without its marker the copy could not be placed by a later run.
    kept.push_back(parked);
    kept.push_back(marker);
  }
  return kept;
}

// Refuses bundled models, the selected tier, and removal during an install job or a transcription,
// in that order, so the first reason that applies is the one reported.
tl::expected<void, ModelError> Models::remove_model(std::string_view model_id) {
  const auto* entry = find_entry(catalog(), model_id);
  if (!entry) return tl::unexpected(ModelError::unknown_model(model_id));
  if (entry->bundled) return tl::unexpected(ModelError::of(ModelErrorKind::BuiltInNotRemovable));
  const auto saved = host_.load_tiers();
  bool selected = false;
  if (entry->kind == ModelKind::Asr) {
    // The literals are the names to_string gives these tiers. A catalog tier outside them never
    // counts as selected.
    selected = (entry->tier == "builtin" && saved.asr == AsrModelTier::Builtin) ||
               (entry->tier == "high-accuracy" && saved.asr == AsrModelTier::HighAccuracy);
  } else {
    selected = (entry->tier == "base" && saved.mt == MtModelTier::Base) ||
               (entry->tier == "big" && saved.mt == MtModelTier::Big);
  }
  if (selected) return tl::unexpected(ModelError::of(ModelErrorKind::SelectedModel));
  // A job for any model blocks removal, not just one for this model.
  if (state_.has_job()) return tl::unexpected(ModelError::of(ModelErrorKind::JobRunning));
  if (host_.is_session_running()) return tl::unexpected(ModelError::of(ModelErrorKind::Transcribing));
  auto root = user_models_dir();
  if (!root) return tl::unexpected(ModelError::of(ModelErrorKind::Other, "无法解析应用数据目录"));
  const fs::path target = *root / entry->install.dir;
  std::error_code ec;
  // Nothing to remove counts as success, so a repeated call is harmless.
  if (!fs::exists(fs::symlink_status(target, ec))) return {};
  // Moved out of the model folders in one step first: a process killed while
  // deleting file by file would leave a partial folder listed as installed.
  // Without a marker the next start-up clean-up deletes whatever is left.
  const fs::path trash = *root / ".trash";
  fs::create_directories(trash, ec);
  if (ec) return tl::unexpected(ModelError::io(ec));
  // A fresh id avoids a clash with leftovers of earlier removals, and the "-removed" ending keeps
  // restore_parked_copies from treating the folder as a copy to put back.
  const fs::path removed = trash / (base::uuid_v4() + "-removed");
  fs::rename(target, removed, ec);
  if (ec) return tl::unexpected(ModelError::io(ec));
  fs::remove_all(removed, ec);
  // Only a warning: the model has already left its folder, so the removal has succeeded from the
  // user's side.
  if (ec) install_log()->warn("删除旧模型文件失败，下次启动时清理：{} path={}", ec.message(), removed.string());
  install_log()->info("模型已删除 model={} dir={}", model_id, target.string());
  return {};
}

}  // namespace models
