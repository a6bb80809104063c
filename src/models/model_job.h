#pragma once
// The one background model job: its errors, progress record and slot, and
// the download and extraction steps it runs. Part of the models library (models.h).
//
// Threads: the progress record and the slot may be used from any thread; the
// steps run on the job's own thread and watch its cancel flag.
// Errors: `ModelError` (seventeen cases, each with its Chinese text).

#include <atomic>
#include <chrono>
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

#include "base/clock.h"
#include "models/model_catalog.h"

namespace models {

namespace fs = std::filesystem;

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
  std::uint16_t status_code = 0;    // HttpStatus: the server's answer
  std::uint64_t needed_bytes = 0;   // InsufficientSpace
  std::uint64_t free_bytes = 0;     // InsufficientSpace

  // The user-facing text, e.g. "下载失败：HTTP 404".
  std::string message() const;
  // Cases 0..6 refuse a request (the command layer reports them as argument errors).
  bool is_refusal() const { return kind <= ModelErrorKind::JobRunning; }

  static ModelError make(ModelErrorKind kind, std::string text = {}, std::string actual = {}) {
    ModelError e;
    e.kind = kind;
    e.text = std::move(text);
    e.actual = std::move(actual);
    return e;
  }
  static ModelError unknown_model(std::string_view id) { return make(ModelErrorKind::UnknownModel, std::string(id)); }
  static ModelError not_downloadable(std::string_view id) { return make(ModelErrorKind::NotDownloadable, std::string(id)); }
  static ModelError already_installed(std::string_view id) { return make(ModelErrorKind::AlreadyInstalled, std::string(id)); }
  static ModelError of(ModelErrorKind kind, std::string text = {}) { return make(kind, std::move(text)); }
  static ModelError http_status(std::uint16_t code) {
    ModelError e = make(ModelErrorKind::HttpStatus);
    e.status_code = code;
    return e;
  }
  static ModelError checksum(std::string expected, std::string actual) {
    return make(ModelErrorKind::ChecksumMismatch, std::move(expected), std::move(actual));
  }
  static ModelError insufficient_space(std::uint64_t needed, std::uint64_t free) {
    ModelError e = make(ModelErrorKind::InsufficientSpace);
    e.needed_bytes = needed;
    e.free_bytes = free;
    return e;
  }
  static ModelError io(const std::error_code& ec) { return make(ModelErrorKind::Io, ec.message()); }
};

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

// Download and extraction: the steps of a job.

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

// Progress pacing and durations read this clock (tests pass a manual one).
using Clock = std::shared_ptr<base::Clock>;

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

}  // namespace models
