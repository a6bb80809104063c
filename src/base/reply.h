#pragma once
// A one-shot reply: one thread answers once, another waits with a time-out.
//
//   auto [answer, reply] = base::make_reply<int>();
//   jobs.send([answer = std::move(answer)]() mutable { answer.send(42); });
//   tl::expected<int, base::ReplyError> r = reply.wait_for(std::chrono::seconds(5));
//
// An answer that is destroyed unsent (its job was dropped, its thread died)
// wakes the waiter with ReplyError::Dropped instead of leaving it waiting
// out its time-out.
//
// Thread-safety: the Answer and the Reply may live on different threads;
// each is used by one thread at a time.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

namespace base {

enum class ReplyError { TimedOut, Dropped };

namespace reply_detail {
template <class T>
struct State {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool dropped = false;
};
}  // namespace reply_detail

template <class T>
class Answer {
 public:
  explicit Answer(std::shared_ptr<reply_detail::State<T>> s) : s_(std::move(s)) {}
  Answer(Answer&&) noexcept = default;
  Answer& operator=(Answer&& o) noexcept {
    if (this != &o) {
      abandon();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { abandon(); }

  // The first call delivers; later calls are ignored.
  void send(T value) {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      if (!s_->value && !s_->dropped) s_->value.emplace(std::move(value));
    }
    s_->cv.notify_all();
    s_.reset();
  }
  bool sent() const { return !s_; }

 private:
  void abandon() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      if (!s_->value) s_->dropped = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<reply_detail::State<T>> s_;
};

template <class T>
class Reply {
 public:
  explicit Reply(std::shared_ptr<reply_detail::State<T>> s) : s_(std::move(s)) {}

  template <class Rep, class Period>
  tl::expected<T, ReplyError> wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }

  tl::expected<T, ReplyError> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(s_->m);
    s_->cv.wait_until(lk, deadline, [&] { return s_->value.has_value() || s_->dropped; });
    if (s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      s_->dropped = true;  // taken: a second wait reports Dropped
      return v;
    }
    return tl::unexpected(s_->dropped ? ReplyError::Dropped : ReplyError::TimedOut);
  }

  tl::expected<T, ReplyError> wait() {
    return wait_until(std::chrono::steady_clock::time_point::max());
  }

 private:
  std::shared_ptr<reply_detail::State<T>> s_;
};

template <class T>
std::pair<Answer<T>, Reply<T>> make_reply() {
  auto s = std::make_shared<reply_detail::State<T>>();
  return {Answer<T>(s), Reply<T>(s)};
}

}  // namespace base
