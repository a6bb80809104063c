#pragma once
// A move-only callable (std::function needs copyable targets, and jobs that
// carry a base::Answer or a unique_ptr are not). The job type of work
// channels: base::Channel<base::Task>.
//
//   base::Task job = [answer = std::move(answer)]() mutable { answer.send(1); };
//   job();
//
// Thread-safety: like any value; call from one thread at a time.

#include <memory>
#include <type_traits>
#include <utility>

namespace base {

class Task {
 public:
  Task() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task> &&
                                              std::is_invocable_r_v<void, std::decay_t<F>&>>>
  Task(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT: implicit on purpose

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace base
