#pragma once
// Broadcast: every receiver sees every value sent after it subscribed, as
// long as it keeps up. The channel holds the last `capacity` values; a
// receiver that fell further behind is told how many it lost.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "engine/async/wait.h"

namespace hv::engine {

namespace detail {
template <class T>
struct BroadcastState : WaitCore {
  std::size_t capacity = 1;
  std::deque<T> ring;           // values with sequence numbers [head, tail)
  std::uint64_t head = 0;       // sequence number of ring.front()
  std::uint64_t tail = 0;       // sequence number of the next value
  std::size_t senders = 0;
  std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
struct BroadcastRecv {
  enum class Status { Value, Lagged, Closed };
  Status status = Status::Closed;
  std::optional<T> value;     // with Value
  std::uint64_t skipped = 0;  // with Lagged: values this receiver lost
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  // The next value, the number of lost values, or the end once every sender
  // is gone and this receiver has seen everything.
  boost::asio::awaitable<BroadcastRecv<T>> recv() {
    auto s = s_;
    BroadcastRecv<T> out;
    if (!s) co_return out;
    auto take = [this, &s, &out](detail::WaitNode&) { return take_locked(*s, out); };
    co_await detail::wait_until(s, take);
    co_return out;
  }
  // Completes once recv would not wait, taking nothing (safe to race).
  boost::asio::awaitable<void> wait_ready() {
    auto s = s_;
    if (!s) co_return;
    auto ready = [this, &s](detail::WaitNode&) { return next_ < s->tail || s->senders == 0; };
    co_await detail::wait_until(s, ready);
  }
  // What wait_ready() waits for, to wait for it beside others (wait_any).
  detail::ReadyWait ready_wait() const {
    auto* s = s_.get();
    return {s_, [this, s] { return next_ < s->tail || s->senders == 0; }};
  }
  // Like recv without waiting: none when nothing is there yet.
  std::optional<BroadcastRecv<T>> try_recv() {
    if (!s_) return BroadcastRecv<T>{};
    std::lock_guard lk(s_->mu);
    BroadcastRecv<T> out;
    if (!take_locked(*s_, out)) return std::nullopt;
    return out;
  }

 private:
  template <class U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : s_(std::move(s)), next_(next) {}
  bool take_locked(detail::BroadcastState<T>& s, BroadcastRecv<T>& out) {
    if (next_ < s.head) {
      out.status = BroadcastRecv<T>::Status::Lagged;
      out.skipped = s.head - next_;
      next_ = s.head;
      return true;
    }
    if (next_ < s.tail) {
      out.status = BroadcastRecv<T>::Status::Value;
      out.value.emplace(s.ring[static_cast<std::size_t>(next_ - s.head)]);
      ++next_;
      return true;
    }
    if (s.senders == 0) {
      out.status = BroadcastRecv<T>::Status::Closed;
      return true;
    }
    return false;
  }
  void drop() {
    detail::release_after(s_, [](detail::BroadcastState<T>& s) { --s.receivers; });
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : s_(std::make_shared<detail::BroadcastState<T>>()) {
    s_->capacity = capacity ? capacity : 1;
    s_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    detail::release_after(s_, [](detail::BroadcastState<T>& s) {
      if (--s.senders == 0) s.wake_all_locked();
    });
  }

  // Sends to every current receiver; answers how many there are (0: the
  // value is kept for nobody but still takes its place in the ring).
  std::size_t send(T value) const {
    // The value that falls out of the ring is dropped after the unlock.
    std::optional<T> fallen;
    std::lock_guard lk(s_->mu);
    s_->ring.push_back(std::move(value));
    ++s_->tail;
    if (s_->ring.size() > s_->capacity) {
      fallen.emplace(std::move(s_->ring.front()));
      s_->ring.pop_front();
      ++s_->head;
    }
    s_->wake_all_locked();
    return s_->receivers;
  }
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->tail);
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

}  // namespace hv::engine
