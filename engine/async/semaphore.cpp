/*
 * Counts permits and serves waiters first come, first served. A release adds to the count and
 * hands permits straight to the waiters at the front, who find their node marked granted when they
 * resume. Closing wakes everyone, and those without a grant get SemaphoreClosed.
 */
#include "engine/async/semaphore.h"

namespace hv::engine {

namespace detail {

void SemaphoreState::grant_locked() {
  while (!waiters.empty()) {
    auto& front = waiters.front();
    // A front waiter that does not fit holds up those behind it: with 3 available and wants of 5
    // then 1, nobody is served; at 6 both are, leaving 0.
    if (front->want > available) return;
    // Deducted before the waiter runs, so no newcomer can take the permits in between.
    available -= front->want;
    front->granted = true;
    wake_one_locked();
  }
}

void SemaphoreState::release(std::size_t n) {
  std::lock_guard lk(mu);
  available += n;
  grant_locked();
}

}  // namespace detail

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<detail::SemaphoreState>()) {
  s_->available = permits;
}

boost::asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) const { return acquire_on(s_, n); }

boost::asio::awaitable<SemaphorePermit> Semaphore::acquire_on(std::shared_ptr<detail::SemaphoreState> s,
                                                             std::size_t n) {
  auto node = std::make_shared<detail::WaitNode>();
  node->want = n;
  bool closed = false;
  auto take = [&s, &closed](detail::WaitNode& node) {
    // Tested before closed, so permits granted just before a close() are still delivered.
    if (node.granted) return true;
    if (s->closed) {
      closed = true;
      return true;
    }
    if (s->waiters.empty() && s->available >= node.want) {
      s->available -= node.want;
      node.granted = true;
      return true;
    }
    return false;
  };
  try {
    co_await detail::wait_until(s, node, take);
  } catch (...) {
    // Cancelled after the hand-off: give the permits back.
    std::lock_guard lk(s->mu);
    if (node->granted) {
      node->granted = false;
      s->available += n;
      s->grant_locked();
    }
    throw;
  }
  if (closed && !node->granted) throw SemaphoreClosed();
  co_return SemaphorePermit(s, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lk(s_->mu);
  if (s_->closed || !s_->waiters.empty() || s_->available < n) return std::nullopt;
  s_->available -= n;
  return SemaphorePermit(s_, n);
}

void Semaphore::close() const {
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  s_->wake_all_locked();
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(s_->mu);
  return s_->available;
}

}  // namespace hv::engine
