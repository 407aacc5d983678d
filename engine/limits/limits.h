#pragma once
// Download and upload rate limits in bytes per second: GCRA limiters in
// which one cell is one byte, shared lock-free by every task of an owner.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace hv::engine {

class RateLimiter {
 public:
  // rate >= 1 byte per second. The burst is one second's worth, but never
  // less than one 16 KiB chunk, so a limit below a chunk per second still
  // admits chunks (at that average rate).
  explicit RateLimiter(std::uint32_t rate);

  struct Test {
    enum class Kind { Admitted, NotYet, Never } kind;
    std::uint64_t earliest_ns = 0;  // with NotYet: since start
    std::uint64_t capacity = 0;     // with Never
  };
  // One GCRA test of n cells at time now_ns (nanoseconds since start).
  Test test(std::uint32_t n, std::uint64_t now_ns);
  std::uint64_t now_ns() const;
  std::uint64_t emission_interval_ns() const { return t_; }
  std::uint64_t burst() const { return burst_; }

 private:
  std::uint64_t t_;
  std::uint64_t burst_;
  std::uint64_t tau_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<std::uint64_t> tat_{0};  // 0: unset
};

// None for a rate of 0 (no limit).
std::shared_ptr<RateLimiter> rate_limiter_new(std::uint32_t rate);

struct RateLimits {
  RateLimits() = default;
  RateLimits(std::uint32_t upload_rate, std::uint32_t download_rate)
      : upload(rate_limiter_new(upload_rate)), download(rate_limiter_new(download_rate)) {}
  // Read atomically; a call keeps the limiter it started with.
  std::shared_ptr<RateLimiter> upload_limiter() const { return std::atomic_load(&upload); }
  std::shared_ptr<RateLimiter> download_limiter() const { return std::atomic_load(&download); }

  std::shared_ptr<RateLimiter> upload;
  std::shared_ptr<RateLimiter> download;
};

// Wait until the limiter admits n bytes (n > 0). Throw EngineError
// RateLimitInsufficientCapacity when n can never be admitted.
boost::asio::awaitable<void> limits_prepare_for_download(const RateLimits& limits, std::uint32_t n);
boost::asio::awaitable<void> limits_prepare_for_upload(const RateLimits& limits, std::uint32_t n);
boost::asio::awaitable<void> limiter_wait(std::shared_ptr<RateLimiter> limiter, std::uint32_t n);

}  // namespace hv::engine
