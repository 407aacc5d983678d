/*
 * Hands at most one value from a sender to a receiver through a state that both own and that its
 * mutex guards. send() stores the value, marks the sender gone and wakes the receiver, which moves
 * the value out in wait() or try_take(). Either end going away sets its own flag, so a waiting
 * receiver ends with nothing and a later send() answers false.
 */
#pragma once
// A channel for exactly one value.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "engine/async/wait.h"

namespace hv::engine {

namespace detail {
template <class T>
struct OneshotState : WaitCore {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // False when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!s_) return false;
    bool ok = false;
    detail::release_after(s_, [&ok, &value](detail::OneshotState<T>& s) {
      if (!s.receiver_gone) {
        s.value.emplace(std::move(value));
        ok = true;
      }
      // Set after a successful send too, so a receiver that waits again after taking the value
      // gets none instead of waiting forever.
      s.sender_gone = true;
      s.wake_all_locked();
    });
    return ok;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    detail::release_after(s_, [](detail::OneshotState<T>& s) {
      s.sender_gone = true;
      s.wake_all_locked();
    });
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value; none when the sender went without sending.
  boost::asio::awaitable<std::optional<T>> wait() {
    // Keeps the state alive while suspended, even if the receiver goes meanwhile. The receiver
    // must still exist when the awaitable starts, as s_ is read only then.
    auto s = s_;
    std::optional<T> out;
    if (!s) co_return out;
    auto take = [&s, &out](detail::WaitNode&) {
      // Tested before sender_gone, since send() sets both: the other order would report the end
      // and lose the value.
      if (s->value) {
        out = std::move(s->value);
        s->value.reset();
        return true;
      }
      return s->sender_gone;
    };
    co_await detail::wait_until(s, take);
    co_return out;
  }
  std::optional<T> try_take() {
    if (!s_) return std::nullopt;
    std::lock_guard lk(s_->mu);
    auto out = std::move(s_->value);
    // A moved-from optional still counts as holding a value; without the reset a later take would
    // return the hollow remainder.
    s_->value.reset();
    return out;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    // Dropped after the unlock: the value may hold other primitives.
    std::optional<T> discarded;
    detail::release_after(s_, [&discarded](detail::OneshotState<T>& s) {
      // Nobody is woken, as the sender never waits: it reads this flag in send() and is_closed().
      s.receiver_gone = true;
      discarded = std::move(s.value);
      s.value.reset();
    });
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace hv::engine
