#pragma once
// Model catalog and installation: the built-in catalog of speech (asr) and
// translation (mt) models, the model folders under the model roots, the model
// list for the front end, model selection, and the one background job that
// downloads, verifies, extracts and installs a model archive.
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "os.h"
#include "settings.h"

namespace models {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- catalog

enum class ModelKind { Asr, Mt };
enum class ArchiveFormat { TarGz, TarBz2 };

std::string_view to_string(ModelKind kind);       // "asr", "mt"
std::string_view to_string(ArchiveFormat format);  // "tar-gz", "tar-bz2"

struct InstallSpec {
  std::string dir;  // relative to a model root, "/" separated ("mt/big")
  std::optional<std::string> archive_root;
  std::vector<std::string> archive_roots;
  std::vector<std::string> directions;  // mt only: en→zh first, zh→en second
};

struct AsrRequired {
  std::string encoder;  // precision words: "int8" or anything else (written "fp32")
  std::string decoder;
  std::string joiner;
  std::vector<std::string> files;
};

struct MtRequired {
  std::vector<std::string> files;  // required in every direction folder
};

struct RequiredSpec {
  std::optional<AsrRequired> asr;
  std::optional<MtRequired> mt;
};

struct ArchiveSpec {
  std::string url;
  ArchiveFormat format = ArchiveFormat::TarGz;
  std::string sha256;                   // 64 hex digits, any case; may be empty when not downloadable
  std::uint64_t size_bytes = 0;         // bounds the download
  std::uint64_t max_extracted_bytes = 0;  // bounds what extraction writes; 0 = no cap
};

struct SizeSpec {
  std::uint64_t installed_bytes = 0;
};

struct LicenseSpec {
  std::string component;
  std::string license;  // SPDX
  std::optional<std::string> license_url;
  bool requires_attribution = false;
  std::optional<std::string> attribution;
};

struct CatalogEntry {
  std::string id;
  ModelKind kind = ModelKind::Asr;
  std::string tier;
  std::string title;
  std::string description;
  bool bundled = false;
  bool downloadable = false;
  InstallSpec install;
  RequiredSpec required;
  std::optional<ArchiveSpec> archive;
  std::optional<std::string> prune_profile;
  SizeSpec sizes;
  std::vector<LicenseSpec> licenses;
  std::optional<std::string> source_url;
};

struct Catalog {
  std::uint32_t version = 0;
  std::vector<CatalogEntry> models;
};

// A reading error of the catalog text: the reader's message, and where it stopped
// (1-based line; column = bytes of that line read so far).
struct CatalogParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string to_string() const;  // "missing field `id` at line 3 column 5"
};

// Reads the catalog document strictly (duplicate fields, null vs absent,
// integer widths, enumeration forms, trailing characters). Does not validate.
tl::expected<Catalog, CatalogParseError> parse_catalog_json(std::string_view text);

// The first rule the catalog breaks, as its user-facing text; nothing when valid.
tl::expected<void, std::string> validate_catalog(const Catalog& catalog);

// The built-in catalog text compiled into the program.
std::string_view builtin_catalog_text();

// Thrown when the built-in catalog does not read or validate, or lacks a tier.
struct CatalogBroken : std::logic_error {
  using std::logic_error::logic_error;
};

// The process-wide catalog, loaded and validated on first use (concurrent first
// users wait; a failed load is retried by the next caller). Throws CatalogBroken.
const Catalog& model_catalog();

// The tier preferences select a catalog entry by the tier text of the same name.
using AsrModelTier = settings::AsrModelTier;
using MtModelTier = settings::MtModelTier;
std::string_view to_string(AsrModelTier tier);  // "builtin", "high-accuracy"
std::string_view to_string(MtModelTier tier);   // "base", "big"

const CatalogEntry& asr_catalog_entry(AsrModelTier tier);  // throws CatalogBroken
const CatalogEntry& mt_catalog_entry(MtModelTier tier);    // throws CatalogBroken
// `archiveRoot` first, then `archiveRoots`, as they stand (duplicates kept).
std::vector<std::string_view> archive_roots(const CatalogEntry& entry);
// The catalog entry with exactly this id, or null.
const CatalogEntry* find_entry(const Catalog& catalog, std::string_view id);
// The first entry of this kind and tier text, or null.
const CatalogEntry* find_tier_entry(const Catalog& catalog, ModelKind kind, std::string_view tier);
// Whether the tier text is one of its kind's two tiers.
bool is_known_tier(ModelKind kind, std::string_view tier);

// ---------------------------------------------------------------- errors

enum class ModelErrorKind {
  UnknownModel,
  NotDownloadable,
  AlreadyInstalled,
  BuiltInNotRemovable,
  SelectedModel,
  Transcribing,
  JobRunning,
  Download,
  HttpStatus,
  ChecksumMismatch,
  UnsafeArchive,
  Extract,
  InsufficientSpace,
  Incomplete,
  Io,
  Cancelled,
  Other,
};

struct ModelError {
  ModelErrorKind kind = ModelErrorKind::Other;
  std::string text;        // payload text (model id, detail, expected digest, …)
  std::string actual;      // ChecksumMismatch: the computed digest
  std::uint64_t a = 0;     // HttpStatus: code; InsufficientSpace: needed bytes
  std::uint64_t b = 0;     // InsufficientSpace: free bytes

  // The user-facing text, e.g. "下载失败：HTTP 404".
  std::string message() const;
  // Cases 0..6 refuse a request (the command layer reports them as argument errors).
  bool is_refusal() const { return kind <= ModelErrorKind::JobRunning; }

  static ModelError make(ModelErrorKind kind, std::string text = {}, std::string actual = {}, std::uint64_t a = 0,
                         std::uint64_t b = 0) {
    ModelError e;
    e.kind = kind;
    e.text = std::move(text);
    e.actual = std::move(actual);
    e.a = a;
    e.b = b;
    return e;
  }
  static ModelError unknown_model(std::string_view id) { return make(ModelErrorKind::UnknownModel, std::string(id)); }
  static ModelError not_downloadable(std::string_view id) { return make(ModelErrorKind::NotDownloadable, std::string(id)); }
  static ModelError already_installed(std::string_view id) { return make(ModelErrorKind::AlreadyInstalled, std::string(id)); }
  static ModelError of(ModelErrorKind kind, std::string text = {}) { return make(kind, std::move(text)); }
  static ModelError http_status(std::uint16_t code) { return make(ModelErrorKind::HttpStatus, {}, {}, code); }
  static ModelError checksum(std::string expected, std::string actual) {
    return make(ModelErrorKind::ChecksumMismatch, std::move(expected), std::move(actual));
  }
  static ModelError insufficient_space(std::uint64_t needed, std::uint64_t free) {
    return make(ModelErrorKind::InsufficientSpace, {}, {}, needed, free);
  }
  static ModelError io(const std::error_code& ec) { return make(ModelErrorKind::Io, ec.message()); }
};

// ---------------------------------------------------------------- job and progress

enum class ModelPhase { Downloading, Verifying, Extracting, Validating, Done, Cancelled, Failed };
std::string_view to_string(ModelPhase phase);

struct ModelProgress {
  std::string job_id;
  std::string model_id;
  ModelPhase phase = ModelPhase::Downloading;
  std::uint32_t downloaded_bytes = 0;          // saturating
  std::optional<std::uint32_t> total_bytes;    // saturating
  std::optional<double> percent;               // 0..100
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const ModelProgress& progress);

// Receives one event for all windows: name ("models://progress") and payload.
// A failing sink is the sink's business; the job never waits on it.
using EventSink = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

// The job's progress record, shared by the slot and the job's thread.
class JobProgress {
 public:
  explicit JobProgress(ModelProgress initial) : progress_(std::move(initial)) {}
  ModelProgress snapshot() const;
  // Sets the byte counts by the saturating rules, then emits a copy.
  void update_download(const EventSink& emit, std::uint64_t downloaded, std::optional<std::uint64_t> total);
  // Sets the phase and replaces the error text, then emits a copy.
  void set_phase(const EventSink& emit, ModelPhase phase, std::optional<std::string> error = std::nullopt);

 private:
  mutable std::mutex mutex_;
  ModelProgress progress_;
};

struct JobHandle {
  std::string job_id;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<JobProgress> progress;
};

// The single slot of the one running download/install job.
class ModelState {
 public:
  std::optional<JobHandle> begin_job(std::string_view model_id);  // nothing when occupied
  void finish_job(std::string_view job_id);
  bool cancel_job(std::string_view job_id);
  std::optional<ModelProgress> snapshot() const;
  bool has_job() const;

 private:
  mutable std::mutex mutex_;
  std::optional<JobHandle> job_;
};

// A random version-4 UUID, lower-case and hyphenated.
std::string new_job_id();

// ---------------------------------------------------------------- download and extraction

struct DownloadSettings {
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds read_timeout{60};  // no bytes for this long ends the transfer
  long max_redirects = 5;
  // Extra trust anchor (PEM file) for tests against a local server; verification
  // of peer and host name always stays on. Never set by the application.
  std::optional<fs::path> test_ca_file;
};

struct DownloadRequest {
  std::string url;
  std::string expected_sha256;
  std::uint64_t announced_size = 0;
  fs::path destination;  // the job's .part file
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Fetches the archive over HTTPS into `destination`, hashing while it streams.
// Progress events at most every 150 ms plus one at the end of the body.
tl::expected<void, ModelError> download_model_archive(const DownloadRequest& request,
                                                      const DownloadSettings& settings,
                                                      const std::atomic<bool>& cancel,
                                                      JobProgress& progress, const EventSink& emit,
                                                      const Clock& clock = {});

struct ExtractOptions {
  std::vector<std::string> roots;
  std::uint64_t max_extracted_bytes = 0;  // bytes written to kept files; 0 = no cap
  // Every byte the decompressor produces, skipped and pruned entries included:
  // a small archive must not keep the extractor busy for minutes. 0 = no cap.
  std::uint64_t max_decompressed_bytes = 0;
  // Headers of any kind (folders and skipped entries included); 0 = no cap.
  std::uint64_t max_entries = 10000;
  ArchiveFormat format = ArchiveFormat::TarGz;
  bool prune = false;  // keep only the files the mixed-int8 speech profile needs
};

ExtractOptions extract_options_for(const CatalogEntry& entry);

// Unpacks regular files below the roots into the (empty) payload folder.
// With one root its files land directly in the payload folder; with several,
// each root's files land in a sub-folder of the root's name.
tl::expected<void, ModelError> extract_archive(const fs::path& archive, const ExtractOptions& options,
                                               const fs::path& payload, const std::atomic<bool>& cancel);
tl::expected<void, ModelError> extract_model_archive(const CatalogEntry& entry, const fs::path& archive,
                                                     const fs::path& payload, const std::atomic<bool>& cancel);

// ---------------------------------------------------------------- model folders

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
// The folder of a catalog entry of a known tier ("builtin"/"base" ship with the
// application, the others are downloaded into the user models folder).
tl::expected<ResolvedModelDir, std::string> resolve_model_dir(const ModelRoots& roots, const CatalogEntry& entry);
tl::expected<ResolvedModelDir, std::string> resolve_asr_model_dir(const ModelRoots& roots, AsrModelTier tier);
tl::expected<ResolvedModelDir, std::string> resolve_mt_model_dir(const ModelRoots& roots, MtModelTier tier);
tl::expected<std::vector<std::string>, std::string> list_dir_names(const fs::path& dir);
tl::expected<std::vector<std::string>, std::string> missing_asr_files(const fs::path& dir, const CatalogEntry& entry);
tl::expected<std::vector<std::string>, std::string> missing_mt_files(const fs::path& dir, const CatalogEntry& entry);
// The missing-file check of the entry's kind.
tl::expected<std::vector<std::string>, std::string> missing_files(const fs::path& dir, const CatalogEntry& entry);

// ---------------------------------------------------------------- the subsystem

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
  Clock clock;  // default: steady_clock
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
  std::thread cleanup_thread_;
  std::thread install_thread_;
};

}  // namespace models
