#pragma once
// Model catalog and installation: the built-in catalog of speech (asr) and
// translation (mt) models (model_catalog.h), the model folders under the model
// roots, the model list for the front end, model selection, and the one
// background job that downloads, verifies, extracts and installs a model
// archive (model_job.h).
//
//   models::ModelHost host = /* folders, preferences, emitter from the shell */;
//   models::Models m(std::move(host));
//   std::thread([&] { m.run_startup_cleanup(); }).detach();   // "models-cleanup"
//   auto job = m.start_download("asr-high-accuracy");         // thread "model-install"
//   // … "models://progress" events reach host.emit …
//   m.cancel_download(*job);
//   models::ModelsList list = m.build_models_list();
//
// Threads: every member of `Models` may be called from any thread (command
// threads, "models-cleanup"); the install pipeline runs on its own named thread.
// `model_catalog()` and the lookups may be called from any thread; the catalog
// is read-only after its first load.
// Errors: `ModelError` (seventeen cases, each with its Chinese text). A broken
// built-in catalog is a programming error: the lookups throw `CatalogBroken`,
// which stops the calling thread's task at its boundary.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/thread.h"
#include "models/model_catalog.h"
#include "models/model_job.h"
#include "platform/os/os.h"
#include "settings/settings.h"

namespace models {

namespace fs = std::filesystem;

enum class ModelRootKind { EnvOverride, BundledResource, DevSourceTree, UserData };
std::string_view to_string(ModelRootKind kind);  // "env-override", …, "user-data"

struct ModelRoots {
  std::optional<fs::path> env_override;
  std::optional<fs::path> resource_models;
  std::optional<fs::path> dev_source_tree;
  std::optional<fs::path> user_data;
};

struct ResolvedModelDir {
  fs::path path;
  ModelRootKind via = ModelRootKind::UserData;
};

inline constexpr std::string_view kModelDirEnv = "QUILLMERE_MODEL_DIR";

tl::expected<ResolvedModelDir, std::string> find_model_dir(const ModelRoots& roots, bool shipped,
                                                           std::string_view install_dir, std::string_view label,
                                                           std::string_view hint);
// What a model folder of the entry must hold, for hints ("tokens.txt、encoder*.int8.onnx、…").
std::string required_files_text(const CatalogEntry& entry);
// The folder of a catalog entry of a known tier ("builtin"/"base" ship with the
// application where a package carries them, the others are downloaded into the
// user models folder; the user models folder is searched for every tier).
tl::expected<ResolvedModelDir, std::string> resolve_model_dir(const ModelRoots& roots, const CatalogEntry& entry);
tl::expected<ResolvedModelDir, std::string> resolve_asr_model_dir(const ModelRoots& roots, AsrModelTier tier);
tl::expected<ResolvedModelDir, std::string> resolve_mt_model_dir(const ModelRoots& roots, MtModelTier tier);
tl::expected<std::vector<std::string>, std::string> list_dir_names(const fs::path& dir);
tl::expected<std::vector<std::string>, std::string> missing_asr_files(const fs::path& dir, const CatalogEntry& entry);
tl::expected<std::vector<std::string>, std::string> missing_mt_files(const fs::path& dir, const CatalogEntry& entry);
// The missing-file check of the entry's kind.
tl::expected<std::vector<std::string>, std::string> missing_files(const fs::path& dir, const CatalogEntry& entry);

// The subsystem.

// What the shell and settings give this subsystem (the application handle's share).
struct SavedTiers {
  AsrModelTier asr = AsrModelTier::Builtin;
  MtModelTier mt = MtModelTier::Base;
};

struct ModelHost {
  // Local application-data folder; the user models folder is its "models".
  std::optional<fs::path> data_dir;
  // The application's resource folder; shipped models lie in its "models".
  std::optional<fs::path> resources_dir;
  // The development checkout fixed at build time; its models lie in "assets/models".
  std::optional<fs::path> dev_source_dir;
  std::function<std::optional<std::string>(std::string_view)> env;  // default: the process environment
  std::function<SavedTiers()> load_tiers;                           // default: builtin/base
  std::function<tl::expected<void, std::string>(AsrModelTier)> save_asr_tier;
  std::function<tl::expected<void, std::string>(MtModelTier)> save_mt_tier;
  std::function<bool()> is_session_running;  // default: false
  EventSink emit;                            // "models://progress"
  // Analytics event (name, properties in order).
  std::function<void(std::string_view, const nlohmann::ordered_json&)> track;
  std::function<tl::expected<std::uint64_t, std::error_code>(const fs::path&)> free_space;  // default: statvfs
  DownloadSettings download;
  Clock clock;  // default: base::system_clock()
  // True when the start-up clean-up will run: installs wait for it to finish,
  // so it never deletes the temporary files of a job that started early.
  bool startup_cleanup = true;
  // Another catalog in place of the built-in one (tests against a local server).
  std::shared_ptr<const Catalog> catalog;
};

// The folder fixed at build time as the development checkout, if any.
std::optional<fs::path> build_source_dir();

// The host's folders and preference hooks from the settings layer: the user
// models folder under `folders.data`, shipped models under `folders.resources`,
// the tiers read with load_prefs and saved with the locked preference update.
// The caller adds the emitter, analytics and session hooks.
ModelHost settings_model_host(const os::KnownFolders& folders);

struct ModelStatus {
  std::string id;
  ModelKind kind = ModelKind::Asr;
  std::string tier;
  std::string title;
  std::string description;
  bool bundled = false;
  bool downloadable = false;
  bool installed = false;
  bool complete = false;
  bool selected = false;
  std::optional<std::string> path;
  std::optional<std::string> via;
  std::uint32_t installed_bytes = 0;
  std::uint32_t download_bytes = 0;
  std::vector<LicenseSpec> licenses;
  std::optional<std::string> source_url;
  std::vector<std::string> missing;
};

struct ModelsList {
  std::vector<ModelStatus> asr;
  std::vector<ModelStatus> mt;
  std::optional<ModelProgress> job;
  std::optional<std::string> user_root;
};
nlohmann::ordered_json to_json(const ModelStatus& status);
nlohmann::ordered_json to_json(const ModelsList& list);

ModelStatus model_status_from_entry(const CatalogEntry& entry, bool selected);
std::optional<std::string> expected_model_dir(const ModelRoots& roots, const CatalogEntry& entry);

// The error of `select`: an argument error or a failure, as the command layer shows them.
struct SelectError {
  enum class Kind { InvalidArgs, Failed } kind = Kind::InvalidArgs;
  std::string text;
};

std::string duration_bucket(std::chrono::milliseconds elapsed);  // "<10s" … ">=60m"

class Models {
 public:
  explicit Models(ModelHost host);
  ~Models();  // cancels a running job and waits for its thread
  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;

  ModelRoots model_roots() const;
  std::optional<fs::path> user_models_dir() const;
  tl::expected<fs::path, std::string> ensure_user_models_dir() const;

  tl::expected<std::string, ModelError> start_download(std::string_view model_id);
  bool cancel_download(std::string_view job_id);
  tl::expected<void, ModelError> remove_model(std::string_view model_id);
  ModelsList build_models_list() const;
  tl::expected<ModelsList, SelectError> select_model(std::string_view model_id);

  // The body of "models-cleanup": log the resolved model folders, then delete
  // the temporary folders an earlier run left behind.
  void run_startup_cleanup();
  void log_model_dirs() const;
  void cleanup_model_temp_dirs();
  // Lets installs go ahead when the clean-up thread could not be started.
  void startup_cleanup_skipped();
  // Runs run_startup_cleanup on its own thread "models-cleanup" (joined by the
  // destructor). When the thread cannot be created, installs are let through
  // and the system's reason is answered for the caller to log.
  tl::expected<void, std::string> start_cleanup_thread();

  ModelState& state() { return state_; }
  const Catalog& catalog() const;
  const ModelHost& host() const { return host_; }
  // Waits until the current install thread (if any) has ended; for tests and shutdown.
  void wait_for_install_thread();

 private:
  tl::expected<void, ModelError> install_model(const JobHandle& job, const std::string& model_id);
  void install_thread_body(JobHandle job, std::string model_id, std::string kind, std::string tier);
  void wait_for_cleanup(const std::atomic<bool>& cancel);
  void mark_cleanup_done();
  // Puts back parked model copies whose folder is missing; answers what must be kept.
  std::vector<fs::path> restore_parked_copies(const fs::path& trash);

  ModelHost host_;
  ModelState state_;
  std::mutex cleanup_mutex_;
  std::condition_variable cleanup_cv_;
  bool cleanup_done_ = false;
  std::mutex thread_mutex_;
  base::NamedThread cleanup_thread_;
  base::NamedThread install_thread_;
};

}  // namespace models
