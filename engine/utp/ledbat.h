#pragma once
// LEDBAT congestion control of one uTP connection (BEP 29), kept free of
// sockets and clocks so it can be driven by tests: the one-way delay comes
// from the peer's timestamp_diff, the base delay is the lowest of the last
// two minutes, and the window moves toward a queuing delay of 100 ms.
#include <array>
#include <chrono>
#include <cstdint>

namespace hv::engine::utp {

using Micros = std::int64_t;

inline constexpr Micros kTargetDelay = 100'000;
inline constexpr std::uint32_t kMaxCwndIncreaseBytesPerRtt = 3000;

class Ledbat {
 public:
  // `packet` is the largest payload; the window never falls below it.
  explicit Ledbat(std::uint32_t packet);

  // A delay sample (the peer's timestamp_diff of one of our packets) at
  // local time `now`.
  void on_delay_sample(std::uint32_t sample, Micros now);
  // `acked` bytes left the flight; `in_flight` before they did.
  void on_ack(std::uint32_t acked, std::uint32_t in_flight);
  // A lost packet (fast retransmit or selective ACK): halve, once per window.
  void on_loss(Micros now, Micros rtt);
  // The retransmission timer fired: back to one packet, then slow start up
  // to half the window it had.
  void on_timeout();

  std::uint32_t window() const { return cwnd_; }
  // Queuing delay of the latest sample: its distance from the base delay.
  Micros queuing_delay() const { return queuing_; }
  bool in_slow_start() const { return slow_start_; }

 private:
  std::uint32_t packet_;
  std::uint32_t cwnd_;
  bool slow_start_ = true;
  // Slow start after a time-out ends here.
  std::uint32_t ssthresh_ = ~0u;
  // Minimum of each of the last minutes; the base is their minimum.
  std::array<std::uint32_t, 3> minute_min_{};
  std::array<bool, 3> minute_set_{};
  Micros minute_started_ = -1;
  std::size_t minute_ = 0;
  Micros queuing_ = 0;
  bool have_sample_ = false;
  Micros last_loss_ = -1'000'000'000;
};

// Round-trip estimate and retransmission time-out (BEP 29: rtt + 4 rtt_var,
// at least 500 ms; 1 s before the first sample).
class RttEstimator {
 public:
  void sample(Micros rtt);
  Micros rtt() const { return rtt_; }
  Micros timeout() const;
  bool has_sample() const { return have_; }

 private:
  Micros rtt_ = 0;
  Micros var_ = 0;
  bool have_ = false;
};

}  // namespace hv::engine::utp
