#pragma once
// One-shot notification. A waiter registers (notified()) before it tests its
// condition, so a notify_waiters() between the test and the wait is not lost.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "engine/async/wait.h"

namespace hv::engine {

class Notify {
  struct State : detail::WaitCore {
    std::uint64_t generation = 0;
    bool permit = false;
  };

 public:
  Notify() : s_(std::make_shared<State>()) {}

  class Notified {
   public:
    // Completes after a notify_waiters() made since this object was created,
    // or when it takes the stored notify_one() permit.
    // The state is taken now, so the awaitable may outlive this object.
    boost::asio::awaitable<void> wait() const { return wait_on(s_, gen_); }

   private:
    friend class Notify;
    Notified(std::shared_ptr<State> s, std::uint64_t gen) : s_(std::move(s)), gen_(gen) {}
    static boost::asio::awaitable<void> wait_on(std::shared_ptr<State> s, std::uint64_t gen) {
      auto take = [&s, &gen](detail::WaitNode&) {
        if (s->generation != gen) return true;
        if (s->permit) {
          s->permit = false;
          return true;
        }
        return false;
      };
      co_await detail::wait_until(s, take);
    }

    std::shared_ptr<State> s_;
    std::uint64_t gen_;
  };

  Notified notified() const {
    std::lock_guard lk(s_->mu);
    return Notified(s_, s_->generation);
  }
  // Registers now and waits when awaited; the awaitable may outlive this object.
  boost::asio::awaitable<void> wait() const { return notified().wait(); }
  // Wakes every registered waiter; stores nothing for later waiters.
  void notify_waiters() const {
    std::lock_guard lk(s_->mu);
    ++s_->generation;
    s_->wake_all_locked();
  }
  // Wakes one waiter, or lets the next wait complete at once.
  void notify_one() const {
    std::lock_guard lk(s_->mu);
    s_->permit = true;
    s_->wake_one_locked();
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace hv::engine
