/*
 * Keeps the record of the single model job and hands copies of it out. `begin_job` fills the slot
 * with an id, a cancel flag and a `JobProgress`; the returned handle shares the flag and the
 * record with the slot, so a cancel or an update made through one is seen through the other.
 * `JobProgress` changes its record under its own mutex and emits a copy after releasing it, so a
 * sink may call `snapshot` without deadlocking. The slot stays occupied until `finish_job` names
 * the same id.
 */
#include <limits>

#include "base/uuid.h"
#include "models/internal/json_fields.h"
#include "models/models.h"

namespace models {
using internal::or_null;
using internal::saturate_u32;

nlohmann::ordered_json to_json(const ModelProgress& p) {
  nlohmann::ordered_json j;
  j["jobId"] = p.job_id;
  j["modelId"] = p.model_id;
  j["phase"] = std::string(to_string(p.phase));
  j["downloadedBytes"] = p.downloaded_bytes;
  j["totalBytes"] = or_null(p.total_bytes);
  j["percent"] = or_null(p.percent);
  j["error"] = or_null(p.error);
  return j;
}

ModelProgress JobProgress::snapshot() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

void JobProgress::update_download(const EventSink& emit, std::uint64_t downloaded,
                                  std::optional<std::uint64_t> total) {
  ModelProgress copy;
  {
    std::lock_guard lock(mutex_);
    progress_.downloaded_bytes = saturate_u32(downloaded);
    progress_.total_bytes = total ? std::optional<std::uint32_t>(saturate_u32(*total)) : std::nullopt;
    // A zero total counts as unknown here and avoids a division by zero. With 3,000,000,000 of
    // 6,000,000,000 bytes the percentage is 50, although the stored total is capped at
    // 4,294,967,295.
    if (total && *total != 0) {
      // From the unsaturated counts, so large archives still show a true ratio.
      double pct = static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
      progress_.percent = pct > 100.0 ? 100.0 : pct;
    } else {
      progress_.percent.reset();
    }
    copy = progress_;
  }
  if (emit) emit("models://progress", to_json(copy));
}

void JobProgress::set_phase(const EventSink& emit, ModelPhase phase, std::optional<std::string> error) {
  ModelProgress copy;
  {
    std::lock_guard lock(mutex_);
    progress_.phase = phase;
    progress_.error = std::move(error);
    copy = progress_;
  }
  if (emit) emit("models://progress", to_json(copy));
}

std::optional<JobHandle> ModelState::begin_job(std::string_view model_id) {
  std::lock_guard lock(mutex_);
  if (job_) return std::nullopt;
  JobHandle job;
  job.job_id = new_job_id();
  job.cancel = std::make_shared<std::atomic<bool>>(false);
  ModelProgress initial;
  initial.job_id = job.job_id;
  initial.model_id = std::string(model_id);
  job.progress = std::make_shared<JobProgress>(std::move(initial));
  job_ = job;
  return job;
}

// The id must match, so a late call for an earlier job cannot empty the slot of a newer one.
void ModelState::finish_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (job_ && job_->job_id == job_id) job_.reset();
}

// Only raises the flag; the job still holds the slot until `finish_job`.
bool ModelState::cancel_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (!job_ || job_->job_id != job_id) return false;
  job_->cancel->exchange(true);
  return true;
}

std::optional<ModelProgress> ModelState::snapshot() const {
  // Slot lock, then progress lock: the only nesting, never the other way round.
  std::lock_guard lock(mutex_);
  if (!job_) return std::nullopt;
  return job_->progress->snapshot();
}

bool ModelState::has_job() const {
  std::lock_guard lock(mutex_);
  return job_.has_value();
}

std::string new_job_id() { return base::uuid_v4(); }

// Upper bounds are exclusive: 9,999 ms gives "<10s", 10,000 ms gives "<1m".
std::string duration_bucket(std::chrono::milliseconds elapsed) {
  auto ms = elapsed.count();
  if (ms < 10000) return "<10s";
  if (ms < 60000) return "<1m";
  if (ms < 300000) return "<5m";
  if (ms < 900000) return "<15m";
  if (ms < 3600000) return "<60m";
  return ">=60m";
}

}  // namespace models
