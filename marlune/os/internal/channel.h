#pragma once
// An unbounded multi-producer channel with one receiver, over base::Channel.
// The receiver learns when every sender is gone ("closed"); a sender learns
// when the receiver is gone (send answers false), which is how an owner
// thread finds out that the `start` waiting for it gave up.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.h"

namespace marlune::os_detail {

using RecvStatus = base::RecvStatus;

template <class T>
struct ChannelState {
  base::Channel<T> channel;  // closed by the last sender or by the receiver
  std::atomic<int> senders{0};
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
  std::shared_ptr<ChannelState<T>> s_;
};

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

  std::optional<T> try_recv() { return s_->channel.try_recv(); }

  // Waits at most `timeout` for a value; Closed once all senders are gone and
  // nothing is left.
  RecvStatus recv_for(std::chrono::milliseconds timeout, std::optional<T>& out) {
    return s_->channel.recv_for(timeout, out);
  }

 private:
  void close() {
    if (s_) s_->channel.close();
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace marlune::os_detail
