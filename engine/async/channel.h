#pragma once
// Unbounded multi-producer, single-consumer queue. Senders are counted: when
// the last one goes the receiver drains what is queued and then sees the end.
// Dropping the receiver closes the queue and discards what it holds, so
// senders fail from then on.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "engine/async/wait.h"

namespace hv::engine {

namespace detail {
template <class T>
struct ChannelState : WaitCore {
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class UnboundedReceiver;

template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  UnboundedSender(const UnboundedSender& o) : s_(o.s_) { add(); }
  UnboundedSender(UnboundedSender&& o) noexcept : s_(std::move(o.s_)) {}
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~UnboundedSender() { drop(); }

  // False when the receiver is gone; the value is then discarded.
  bool send(T value) const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    if (s_->receiver_gone) return false;
    s_->queue.push_back(std::move(value));
    s_->wake_one_locked();
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->receiver_gone;
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }
  void add() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  void drop() {
    detail::release_after(s_, [](detail::ChannelState<T>& s) {
      if (--s.senders == 0) s.wake_all_locked();
    });
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver() = default;
  UnboundedReceiver(UnboundedReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  UnboundedReceiver& operator=(UnboundedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  ~UnboundedReceiver() { close(); }

  // The next value; none once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    std::optional<T> out;
    if (!s) co_return out;
    auto take = [&s, &out](detail::WaitNode&) {
      if (!s->queue.empty()) {
        out.emplace(std::move(s->queue.front()));
        s->queue.pop_front();
        return true;
      }
      return s->senders == 0 || s->receiver_gone;
    };
    co_await detail::wait_until(s, take);
    co_return out;
  }
  // Completes once a value is queued or the queue has ended, taking
  // nothing: safe to race against other waits, which recv() is not (a
  // value it took for a losing branch would be lost).
  boost::asio::awaitable<void> wait_ready() {
    auto s = s_;
    if (!s) co_return;
    auto ready = [&s](detail::WaitNode&) { return !s->queue.empty() || s->senders == 0 || s->receiver_gone; };
    co_await detail::wait_until(s, ready);
  }
  // What wait_ready() waits for, to wait for it beside others (wait_any).
  detail::ReadyWait ready_wait() const {
    auto* s = s_.get();
    return {s_, [s] { return !s->queue.empty() || s->senders == 0 || s->receiver_gone; }};
  }
  // A queued value without waiting.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lk(s_->mu);
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(s_->queue.front()));
    s_->queue.pop_front();
    return out;
  }
  // True when every sender is gone (queued values may remain).
  bool senders_gone() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->senders == 0;
  }
  // Closes the queue and discards its contents.
  void close() {
    // Dropped after the unlock: values may hold other primitives.
    std::deque<T> discarded;
    detail::release_after(s_, [&discarded](detail::ChannelState<T>& s) {
      s.receiver_gone = true;
      discarded.swap(s.queue);
      s.wake_all_locked();
    });
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace hv::engine
