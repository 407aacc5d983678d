/*
 * Paces transfers with a lock-free limiter that keeps one atomic timestamp, tat_, the time by
 * which all admitted units are paid for. limiter_wait asks test for n units and sleeps until the
 * time it names, then asks again.
 */
#include "engine/limits/limits.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/errors/engine_error.h"
#include "engine/meta/lengths.h"

namespace hv::engine {

// t_ is the nanoseconds one unit costs and tau_ how far ahead tat_ may run. The burst is at least
// kChunkSize, so a whole chunk can pass even at a low rate.
RateLimiter::RateLimiter(std::uint32_t rate)
    : t_(std::max<std::uint64_t>(1, 1000000000ull / std::max<std::uint32_t>(rate, 1))),
      burst_(std::max<std::uint64_t>(rate, kChunkSize)),
      tau_(t_ * (burst_ - 1)),
      start_(std::chrono::steady_clock::now()) {}

std::uint64_t RateLimiter::now_ns() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
}

RateLimiter::Test RateLimiter::test(std::uint32_t n, std::uint64_t now) {
  if (n == 0) return {Test::Kind::Admitted};
  // More than burst_ units could never be admitted, however long the wait.
  if (t_ * (n - 1) > tau_) return {Test::Kind::Never, 0, tau_ / t_ + 1};
  std::uint64_t stored = tat_.load();
  for (;;) {
    std::uint64_t tat0 = stored ? stored : now;
    std::uint64_t need = tat0 + t_ * (n - 1);
    // At rate 1000000, with a burst of the same size, taking 1000000 units at 1 s moves tat_ to 2
    // s; a request for 500000 must then wait until 1.5 s.
    std::uint64_t e = need > tau_ ? need - tau_ : 0;
    if (now < e) return {Test::Kind::NotYet, e};
    std::uint64_t fresh = std::max(tat0, now) + t_ * n;
    // 0 means unset; a real value never is after start.
    if (fresh == 0) fresh = 1;
    // On failure stored holds the newer value, and the decision is made afresh from it.
    if (tat_.compare_exchange_weak(stored, fresh)) return {Test::Kind::Admitted};
  }
}

std::shared_ptr<RateLimiter> rate_limiter_new(std::uint32_t rate) {
  // Zero means unlimited: limiter_wait returns at once for a null limiter.
  if (rate == 0) return nullptr;
  return std::make_shared<RateLimiter>(rate);
}

boost::asio::awaitable<void> limiter_wait(std::shared_ptr<RateLimiter> limiter, std::uint32_t n) {
  if (!limiter) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  for (;;) {
    const std::uint64_t now = limiter->now_ns();
    auto r = limiter->test(n, now);
    if (r.kind == RateLimiter::Test::Kind::Admitted) co_return;
    if (r.kind == RateLimiter::Test::Kind::Never)
      throw EngineError::rate_limit_insufficient_capacity(
          std::make_shared<Error>(insufficient_capacity_error(r.capacity)));
    timer.expires_after(std::chrono::nanoseconds(r.earliest_ns - now));
    // Waking reserves nothing; another waiter may have taken the capacity, so the loop tests again
    // with a new time.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<void> limits_prepare_for_download(const RateLimits& limits, std::uint32_t n) {
  co_await limiter_wait(limits.download_limiter(), n);
}

boost::asio::awaitable<void> limits_prepare_for_upload(const RateLimits& limits, std::uint32_t n) {
  co_await limiter_wait(limits.upload_limiter(), n);
}

}  // namespace hv::engine
