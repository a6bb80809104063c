/*
 * Runs a capture body on its own thread and brings its outcome, or the lack of one, back to the
 * side that started it. Thread and handle share one state block: the outcome is written there
 * first, then the done flag, and joining reads the outcome back. Start-up waits for a readiness
 * message and signals the thread to stop if none arrives. Shutdown joins the thread and queues its
 * failures in the mailbox, where polling finds them.
 */
#include "marlune/os/internal/owner.h"

#include "base/thread.h"

namespace marlune::os_detail {

namespace {
CaptureError panicked() {
  return CaptureError::during(CaptureError::backend("capture owner thread panicked"), CaptureOperation::Join);
}
}  // namespace

tl::expected<OwnerThread, std::system_error> OwnerThread::spawn(const char* name,
                                                                 std::function<OwnerOutcome()> body) {
  OwnerThread t;
  t.shared_ = std::make_shared<Shared>();
  try {
    // The lambda holds its own shared_ptr, so a thread detached by abandon() can still write its
    // outcome after the handle is gone.
    t.thread_ = base::NamedThread(name, [shared = t.shared_, body = std::move(body)] {
      try {
        shared->outcome = body();
      } catch (...) {
        // An abnormal end: join() turns the missing outcome into "panicked".
      }
      shared->done.store(true);
    });
  } catch (const std::system_error& e) {
    return tl::unexpected(e);
  }
  return t;
}

OwnerThread::~OwnerThread() {
  if (thread_.joinable()) thread_.join();
}

std::optional<OwnerOutcome> OwnerThread::join_raw() {
  if (thread_.joinable()) thread_.join();
  if (shared_ && shared_->outcome) return *shared_->outcome;
  return std::nullopt;
}

OwnerOutcome OwnerThread::join() {
  if (auto o = join_raw()) return *o;
  OwnerOutcome o;
  o.failures.push_back(panicked());
  return o;
}

void OwnerThread::abandon() {
  if (thread_.joinable()) thread_.detach();
}

bool OwnerThread::finished() const { return !shared_ || shared_->done.load(); }

void install_event_receiver(BackendMailbox& m, Receiver<CaptureNotice> r) {
  m.outcome.reset();
  m.queue.clear();
  m.receiver.emplace(std::move(r));
}

tl::expected<void, CaptureError> shutdown_owner(BackendMailbox& m, std::optional<OwnerThread> owner) {
  // A stored outcome marks the shutdown as done: a second call neither joins nor queues the
  // failures again, and returns the same result.
  if (!m.outcome) {
    OwnerOutcome o = owner ? owner->join() : OwnerOutcome{};
    for (const auto& f : o.failures) m.queue.push_back(CaptureNotice::worker_failed(f));
    m.outcome = std::move(o);
  }
  return outcome_result(*m.outcome);
}

std::optional<CaptureNotice> poll_mailbox(BackendMailbox& m) {
  // The receiver goes first; queued worker failures come out once try_recv() yields nothing.
  if (m.receiver) {
    if (auto e = m.receiver->try_recv()) return e;
  }
  if (!m.queue.empty()) {
    CaptureNotice n = std::move(m.queue.front());
    m.queue.pop_front();
    return n;
  }
  return std::nullopt;
}

Readiness await_readiness(Receiver<Readiness>& ready, const StopFlag& stop, OwnerThread& owner,
                          const std::string& owner_label, std::function<void()> wake) {
  std::optional<Readiness> got;
  const RecvStatus st = ready.recv_for(kReadinessLimit, got);
  if (st == RecvStatus::Value && got->has_value()) return {};
  // Stop and wake come before owner.join() below: a body still waiting for work would otherwise
  // get no sign to end, and the join could block.
  stop->store(true);
  if (wake) wake();
  if (st == RecvStatus::TimedOut) {
    // The owner hangs in the platform: it is left to end on its own.
    owner.abandon();
    return tl::unexpected(CaptureError::during(
        CaptureError::backend(owner_label + " did not report readiness within " +
                              std::to_string(kReadinessLimit.count()) + " ms; retry capture"),
        CaptureOperation::Start));
  }
  CaptureError primary =
      st == RecvStatus::Closed
          ? CaptureError::during(CaptureError::backend("capture owner exited before reporting readiness"),
                                 CaptureOperation::Start)
          : got->error();
  OwnerOutcome o = owner.join();
  return tl::unexpected(*combine_failures(o.failures, primary));
}

}  // namespace marlune::os_detail
