#pragma once
// Session-wide counters and the speed estimator (the last `window` samples
// of total bytes and time give bytes per second and a time remaining).
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace hv::engine {

class SpeedEstimator {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SpeedEstimator(std::size_t window_seconds = 5);

  void add_snapshot(std::uint64_t total_bytes, std::optional<std::uint64_t> remaining, Clock::time_point at);
  std::uint64_t bytes_per_second() const { return rate_.load(std::memory_order_relaxed); }
  double mbps() const { return static_cast<double>(bytes_per_second()) / 1024.0 / 1024.0; }
  std::optional<std::chrono::milliseconds> time_remaining() const;

 private:
  struct Sample {
    std::uint64_t total;
    Clock::time_point at;
  };
  std::mutex mu_;  // guards the ring only
  std::vector<Sample> ring_;
  std::size_t head_ = 0, size_ = 0;
  std::atomic<std::uint64_t> rate_{0};
  std::atomic<std::uint64_t> remaining_ms_{0};
};

// Peer table counters, session-wide or per torrent.
struct PeerCounts {
  std::atomic<std::uint32_t> queued{0}, connecting{0}, live{0}, live_tcp{0}, live_utp{0}, live_socks{0}, seen{0},
      dead{0}, not_needed{0}, steals{0};
};

struct SessionStats {
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<std::uint64_t> uploaded_bytes{0};
  std::atomic<std::uint64_t> blocked_incoming{0};
  std::atomic<std::uint64_t> blocked_outgoing{0};
  SpeedEstimator download_speed_estimator{5};
  SpeedEstimator upload_speed_estimator{5};
  std::shared_ptr<PeerCounts> peers = std::make_shared<PeerCounts>();
  std::chrono::steady_clock::time_point startup_time = std::chrono::steady_clock::now();
};

std::shared_ptr<SessionStats> session_stats_new();

// Body of the session task "speed_estimator": samples both byte counters
// once a second. `upgrade` answers the session's stats, or null once the
// session is gone, which ends the task with "session is dead".
boost::asio::awaitable<void> session_speed_estimator_task(std::function<std::shared_ptr<SessionStats>()> upgrade);

}  // namespace hv::engine
