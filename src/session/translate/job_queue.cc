#include "session/translate/translate.h"

namespace translate {

JobQueue::JobQueue(std::size_t capacity) : jobs_(capacity) {}

// The last handle going away closes the queue; waiting jobs are dropped.
JobQueue::~JobQueue() = default;

std::optional<TranslationJob> JobQueue::push(TranslationJob job) { return jobs_.send_evicting(std::move(job)); }

std::optional<TranslationJob> JobQueue::pop() { return jobs_.recv(); }

std::size_t JobQueue::clear() { return jobs_.drain().size(); }

void JobQueue::close() { jobs_.close(); }

std::size_t JobQueue::size() const { return jobs_.size(); }

}  // namespace translate
