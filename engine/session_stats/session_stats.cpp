/*
 * Turns running byte totals into a speed: add_snapshot() keeps recent samples in a ring, compares
 * the new total with the oldest one, and publishes rate and time left as atomics that are read
 * without the lock. The task feeds both session estimators about once a second until upgrade()
 * returns null.
 */
#include "engine/session_stats/session_stats.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>

#include "engine/errors/engine_error.h"

namespace hv::engine {

namespace {
// Converting a double outside the 64-bit range is undefined, so both ends are clamped. Two samples
// at one instant divide by zero, giving NaN, stored as 0, or infinity, stored as the maximum.
std::uint64_t saturate(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}
}  // namespace

SpeedEstimator::SpeedEstimator(std::size_t window) : ring_(window < 2 ? 2 : window) {}

void SpeedEstimator::add_snapshot(std::uint64_t total, std::optional<std::uint64_t> remaining, Clock::time_point at) {
  Sample ref;
  {
    std::lock_guard lk(mu_);
    if (size_ == 0) {
      ring_[0] = {total, at};
      head_ = 0;
      size_ = 1;
      return;
    }
    if (size_ < ring_.size()) {
      ref = ring_[head_];
      ring_[(head_ + size_) % ring_.size()] = {total, at};
      ++size_;
    } else {
      // The oldest sample is read before it is overwritten. With five slots and one sample a
      // second, the sixth is compared with the first, five seconds back.
      ref = ring_[head_];
      ring_[head_] = {total, at};
      head_ = (head_ + 1) % ring_.size();
    }
  }
  double elapsed = std::max(0.0, std::chrono::duration<double>(at - ref.at).count());
  double rate = static_cast<double>(total - ref.total) / elapsed;
  double remaining_ms = 0;
  // At 1000 bytes per second, 3000 remaining give 3000 ms. An unchanged total leaves 0, which
  // time_remaining() reports as no estimate.
  if (total != ref.total) remaining_ms = static_cast<double>(remaining.value_or(0)) / rate * 1000.0;
  rate_.store(saturate(rate), std::memory_order_relaxed);
  remaining_ms_.store(saturate(remaining_ms), std::memory_order_relaxed);
}

std::optional<std::chrono::milliseconds> SpeedEstimator::time_remaining() const {
  auto ms = remaining_ms_.load(std::memory_order_relaxed);
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT64_MAX)));
}

std::shared_ptr<SessionStats> session_stats_new() { return std::make_shared<SessionStats>(); }

boost::asio::awaitable<void> session_speed_estimator_task(std::function<std::shared_ptr<SessionStats>()> upgrade) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      // The pointer ends with this block, so the task does not keep the stats alive while it
      // waits.
      auto stats = upgrade();
      if (!stats) throw EngineError::session_destroyed();
      auto now = std::chrono::steady_clock::now();
      stats->download_speed_estimator.add_snapshot(stats->received_bytes.load(), std::nullopt, now);
      stats->upload_speed_estimator.add_snapshot(stats->uploaded_bytes.load(), std::nullopt, now);
    }
    // A late tick is not caught up: the next one is a second after it.
    next = std::max(next + std::chrono::seconds(1), std::chrono::steady_clock::now());
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace hv::engine
