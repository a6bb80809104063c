/*
 * Collects failures, losses and events from the mix worker under one lock and gates the mixed
 * output. Distinct failures are folded into a single primary error, and once one exists emit_mixed
 * drops its samples. next_mix_event hands the queued items out one per call: a pending failure
 * first, then events, then merged losses, then the clipped flag.
 */
#include <algorithm>

#include "marlune/engine/internal/mix.h"

namespace marlune::engine {

// Needs lock_ held. Returns true only for the failure that becomes the primary, which is how
// report_failure queues a single failure notice however many follow.
bool MixNotices::record_locked(const CaptureError& e) {
  if (!primary_) {
    primary_ = e;
    return true;
  }
  if (*primary_ == e) return false;
  // Split the primary into its head and related failures; a new distinct
  // failure joins the related ones.
  std::optional<CaptureError> head;
  std::vector<CaptureError> related;
  if (auto* c = primary_->as<CaptureError::Combined>()) {
    head = c->primary;
    related.push_back(c->secondary);
    related.insert(related.end(), c->related.begin(), c->related.end());
  } else {
    head = *primary_;
  }
  if (*head == e || std::find(related.begin(), related.end(), e) != related.end()) return false;
  related.push_back(e);
  // The oldest related failure takes the second slot. With A and B combined and C arriving, head
  // is A, related is [B, C], and the result is combine(A, B, [C]).
  CaptureError second = related.front();
  related.erase(related.begin());
  primary_ = CaptureError::combine(std::move(*head), std::move(second), std::move(related));
  return false;
}

bool MixNotices::record_failure(const CaptureError& e) {
  std::lock_guard g(lock_);
  return record_locked(e);
}

void MixNotices::report_failure(const CaptureError& e) {
  std::lock_guard g(lock_);
  if (record_locked(e)) failure_pending_ = true;
  failed_.store(true);
}

void MixNotices::fail_start(const CaptureError& e) {
  std::lock_guard g(lock_);
  // failure_pending_ is left alone, so this call queues no notice; the error is still handed over
  // by take_owner_outcome.
  record_locked(e);
  failed_.store(true);
}

void MixNotices::report_worker_failure(const CaptureError& e) {
  std::lock_guard g(lock_);
  failures_.push_back(e);
  events_.push_back(CaptureNotice::worker_failed(e));
}

void MixNotices::post_lane_event(CaptureNotice n) {
  std::lock_guard g(lock_);
  if (n.kind == NoticeKind::LossReport && n.loss) {
    for (auto& l : losses_) {
      // Counts add up only when all five fields agree: 100 and then 50 lost frames leave as one
      // record of 150.
      if (l.rate == n.loss->rate && l.channels == n.loss->channels && l.kind == n.loss->kind &&
          l.scope == n.loss->scope && l.lane == n.loss->lane) {
        l.count += n.loss->count;
        return;
      }
    }
    losses_.push_back(*n.loss);
  } else if (n.kind == NoticeKind::Clipped) {
    clipped_ = true;
  } else {
    events_.push_back(std::move(n));
  }
}

void MixNotices::merge_loss(const LossRecord& r) { post_lane_event(CaptureNotice::loss_report(r)); }

void MixNotices::set_clipped() {
  std::lock_guard g(lock_);
  clipped_ = true;
}

void MixNotices::set_discontinuity_pending() {
  std::lock_guard g(lock_);
  discontinuity_pending_ = true;
}

std::optional<CaptureNotice> MixNotices::take_pending_failure() {
  std::lock_guard g(lock_);
  if (!failure_pending_) return std::nullopt;
  failure_pending_ = false;
  if (!primary_) return std::nullopt;
  return CaptureNotice::failed(*primary_);
}

std::optional<CaptureNotice> MixNotices::next_mix_event() {
  // Must come before the guard below, because it takes lock_ itself.
  if (auto f = take_pending_failure()) return f;
  std::lock_guard g(lock_);
  if (!events_.empty()) {
    CaptureNotice n = std::move(events_.front());
    events_.pop_front();
    return n;
  }
  if (!losses_.empty()) {
    LossRecord r = losses_.front();
    losses_.erase(losses_.begin());
    return CaptureNotice::loss_report(r);
  }
  if (clipped_) {
    clipped_ = false;
    return CaptureNotice::clipped();
  }
  return std::nullopt;
}

OwnerOutcome MixNotices::take_owner_outcome() {
  std::lock_guard g(lock_);
  return OwnerOutcome{failures_, primary_};
}

void MixNotices::emit_mixed(NativeTap& tap, std::span<const float> samples) {
  std::lock_guard g(lock_);
  if (samples.empty() || primary_) return;
  // An empty block has already returned, so the mark waits for the next block that has samples and
  // is set ahead of them.
  if (discontinuity_pending_) {
    discontinuity_pending_ = false;
    tap.loss->mark_discontinuity();
  }
  tap.write(samples);
}

}  // namespace marlune::engine
