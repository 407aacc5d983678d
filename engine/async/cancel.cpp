/*
 * A token is a handle on a shared state: cancelling it sets a flag once, wakes the waiters and
 * then walks down weak links to the child states.
 */
#include "engine/async/cancel.h"

namespace hv::engine {

struct CancellationToken::State : detail::WaitCore {
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  // The flag test and the link happen under one lock, so a concurrent cancel() either finds the
  // child in the list or the child starts out cancelled.
  std::lock_guard lk(s_->mu);
  if (s_->cancelled) {
    child->cancelled = true;
  } else {
    // Drop links to children that are gone, so long-lived parents stay small.
    std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    s_->children.push_back(child);
  }
  return CancellationToken(child);
}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lk(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    children.swap(s_->children);
    s_->wake_all_locked();
  }
  // Runs unlocked: each child takes its own lock, and no child can be added meanwhile because the
  // flag is already set.
  for (auto& w : children) {
    if (auto c = w.lock()) CancellationToken(c).cancel();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(s_); }

boost::asio::awaitable<void> CancellationToken::wait_cancelled(std::shared_ptr<State> s) {
  auto take = [&s](detail::WaitNode&) { return s->cancelled; };
  co_await detail::wait_until(s, take);
}

}  // namespace hv::engine
