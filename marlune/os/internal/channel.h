#pragma once
// An unbounded multi-producer channel with one receiver. The receiver learns
// when every sender is gone ("closed"); a sender learns when the receiver is
// gone (send answers false), which is how an owner thread finds out that the
// `start` waiting for it gave up.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace marlune::os_detail {

template <class T>
struct ChannelState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> q;
  int senders = 0;
  bool receiver_alive = true;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) { add(); }
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { drop(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T v) const {
    if (!s_) return false;
    std::lock_guard lk(s_->m);
    if (!s_->receiver_alive) return false;
    s_->q.push_back(std::move(v));
    s_->cv.notify_all();
    return true;
  }
  void reset() {
    drop();
    s_.reset();
  }

 private:
  void add() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  void drop() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    if (--s_->senders == 0) s_->cv.notify_all();
  }
  std::shared_ptr<ChannelState<T>> s_;
};

enum class RecvStatus { Value, TimedOut, Closed };

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  std::optional<T> try_recv() {
    std::lock_guard lk(s_->m);
    if (s_->q.empty()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    return v;
  }

  // Waits at most `timeout` for a value; Closed once all senders are gone and
  // nothing is left.
  RecvStatus recv_for(std::chrono::milliseconds timeout, std::optional<T>& out) {
    std::unique_lock lk(s_->m);
    const bool ready = s_->cv.wait_for(lk, timeout, [&] { return !s_->q.empty() || s_->senders == 0; });
    if (!s_->q.empty()) {
      out = std::move(s_->q.front());
      s_->q.pop_front();
      return RecvStatus::Value;
    }
    return ready ? RecvStatus::Closed : RecvStatus::TimedOut;
  }

 private:
  void close() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->receiver_alive = false;
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace marlune::os_detail
