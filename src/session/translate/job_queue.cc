#include "translate.h"

namespace translate {

JobQueue::JobQueue(std::size_t capacity) : capacity_(capacity) {}

// The last handle going away closes the queue; waiting jobs are dropped.
JobQueue::~JobQueue() = default;

std::optional<TranslationJob> JobQueue::push(TranslationJob job) {
  std::optional<TranslationJob> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return job;
    if (capacity_ != 0 && jobs_.size() >= capacity_) {
      dropped = std::move(jobs_.front());
      jobs_.pop_front();
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return dropped;
}

std::optional<TranslationJob> JobQueue::pop() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return !jobs_.empty() || closed_; });
  if (jobs_.empty()) return std::nullopt;
  TranslationJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

std::size_t JobQueue::clear() {
  std::lock_guard lock(mutex_);
  const std::size_t n = jobs_.size();
  jobs_.clear();
  return n;
}

void JobQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

std::size_t JobQueue::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace translate
