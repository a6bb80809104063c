#pragma once
// A multi-producer, multi-consumer channel with close and timed receive.
//
//   base::Channel<Job> jobs(32);           // bounded: send waits for room
//   jobs.send(job);                        // false once closed
//   while (auto job = jobs.recv()) run(*job);   // ends when closed and drained
//   jobs.close();                          // wakes every waiter
//
//   auto [tx, rx] = base::make_channel<Notice>();   // endpoints of an unbounded channel
//   // rx sees Closed once every copy of tx is gone; tx.send answers false
//   // once rx is gone (how an owner thread learns its waiter gave up).
//
// Capacity 0 means unbounded. `try_send` and `send_evicting` never wait. A closed channel keeps
// delivering what it holds; receivers see the end only when it is empty.
//
// Thread-safety: every member may be called from any thread. The channel is
// neither copyable nor movable; share it by reference or shared_ptr. A sender
// wakes a receiver after letting go of the lock (a receiver woken under it
// would at once block on it again, two thread switches instead of one), so a
// sender may still be inside its call when the receiver has the value: keep
// the channel alive until every call on it has returned.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>

namespace base {

enum class RecvStatus { Value, TimedOut, Closed };

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room when bounded; false (value dropped) once closed.
  bool send(T value) {
    std::unique_lock lk(m_);
    room_.wait(lk, [&] { return closed_ || capacity_ == 0 || q_.size() < capacity_; });
    if (closed_) return false;
    q_.push_back(std::move(value));
    lk.unlock();
    ready_.notify_one();
    return true;
  }

  // False when closed or full; never waits.
  bool try_send(T value) {
    {
      std::lock_guard lk(m_);
      if (closed_ || (capacity_ != 0 && q_.size() >= capacity_)) return false;
      q_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Never waits: when full, the oldest value makes room (for queues where
  // only recent work matters). Answers the value that did not stay: the
  // given one when closed, the oldest when full, nothing otherwise.
  std::optional<T> send_evicting(T value) {
    std::optional<T> evicted;
    {
      std::lock_guard lk(m_);
      if (closed_) return std::optional<T>(std::move(value));
      if (capacity_ != 0 && q_.size() >= capacity_) {
        evicted.emplace(std::move(q_.front()));
        q_.pop_front();
      }
      q_.push_back(std::move(value));
    }
    ready_.notify_one();
    return evicted;
  }

  // Waits for a value; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(m_);
    ready_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return take(lk);
  }

  // Waits at most `timeout` of real time.
  template <class Rep, class Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
    std::unique_lock lk(m_);
    ready_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
    return status(lk, out);
  }

  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lk(m_);
    ready_.wait_until(lk, deadline, [&] { return closed_ || !q_.empty(); });
    return status(lk, out);
  }

  std::optional<T> try_recv() {
    std::unique_lock lk(m_);
    return take(lk);
  }

  // Everything queued now, oldest first; leaves the channel open.
  std::deque<T> drain() {
    std::lock_guard lk(m_);
    std::deque<T> out;
    out.swap(q_);
    room_.notify_all();
    return out;
  }

  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return q_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    room_.notify_one();
    return v;
  }
  RecvStatus status(std::unique_lock<std::mutex>& lk, std::optional<T>& out) {
    if (!q_.empty()) {
      out = take(lk);
      return RecvStatus::Value;
    }
    return closed_ ? RecvStatus::Closed : RecvStatus::TimedOut;
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<T> q_;
  bool closed_ = false;
};

// Endpoints: the channel closes when its receiver goes or its last sender does.
template <class T>
struct EndpointState {
  Channel<T> channel;
  std::atomic<int> senders{0};
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<EndpointState<T>> s) : s_(std::move(s)) { add(); }
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { drop(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T v) const { return s_ && s_->channel.send(std::move(v)); }
  void reset() {
    drop();
    s_.reset();
  }

 private:
  void add() {
    if (s_) s_->senders.fetch_add(1);
  }
  void drop() {
    if (s_ && s_->senders.fetch_sub(1) == 1) s_->channel.close();
  }
  std::shared_ptr<EndpointState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<EndpointState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  std::optional<T> try_recv() { return s_->channel.try_recv(); }

  // Waits at most `timeout` for a value; Closed once every sender is gone and
  // nothing is left.
  template <class Rep, class Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
    return s_->channel.recv_for(timeout, out);
  }

 private:
  void close() {
    if (s_) s_->channel.close();
  }
  std::shared_ptr<EndpointState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<EndpointState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace base
