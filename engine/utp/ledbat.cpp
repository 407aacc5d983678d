/*
 * Sizes a sender's window from delay samples, acknowledgements, losses and time-outs, and
 * estimates the round trip for the retransmission timer. Ledbat::on_delay_sample stores the
 * queuing delay that the next on_ack reads, so a packet's sample must be fed in before its
 * acknowledged bytes. RttEstimator shares no state with Ledbat; the caller passes its result to
 * on_loss.
 */
#include "engine/utp/ledbat.h"

#include <algorithm>

namespace hv::engine::utp {

namespace {
constexpr Micros kMinute = 60'000'000;
// Upper bound of the window: beyond what any receive window here allows.
constexpr std::uint32_t kMaxWindow = 16u << 20;
}  // namespace

Ledbat::Ledbat(std::uint32_t packet) : packet_(packet), cwnd_(packet * 2) {}

void Ledbat::on_delay_sample(std::uint32_t sample, Micros now) {
  if (minute_started_ < 0 || now - minute_started_ >= kMinute) {
    // A new minute: the oldest of the three is forgotten.
    minute_ = (minute_ + 1) % minute_min_.size();
    minute_set_[minute_] = false;
    minute_started_ = now;
  }
  // Timestamps wrap at 32 bits: compare by signed distance.
  if (!minute_set_[minute_] || static_cast<std::int32_t>(sample - minute_min_[minute_]) < 0) {
    minute_min_[minute_] = sample;
    minute_set_[minute_] = true;
  }
  std::uint32_t base = sample;
  for (std::size_t i = 0; i < minute_min_.size(); ++i)
    if (minute_set_[i] && static_cast<std::int32_t>(minute_min_[i] - base) < 0) base = minute_min_[i];
  // Unsigned subtraction survives the wrap: base 0xfffffff0 and sample 0x10 give 32.
  queuing_ = static_cast<Micros>(static_cast<std::uint32_t>(sample - base));
  have_sample_ = true;
}

void Ledbat::on_ack(std::uint32_t acked, std::uint32_t in_flight) {
  if (acked == 0) return;
  const Micros delay = have_sample_ ? queuing_ : 0;
  if (slow_start_ && (delay > kTargetDelay / 2 || cwnd_ >= ssthresh_)) slow_start_ = false;
  double grow;
  if (slow_start_) {
    grow = acked;
  } else {
    // At 50 ms the factor is 0.5: 3000 bytes acknowledged in a 30000-byte window add 150. At 150
    // ms it is -0.5 and the window shrinks.
    const double off_target = double(kTargetDelay - delay) / double(kTargetDelay);
    grow = kMaxCwndIncreaseBytesPerRtt * off_target * double(acked) / double(std::max(cwnd_, 1u));
  }
  // A window the sender does not fill is not grown.
  if (grow > 0 && in_flight + packet_ < cwnd_) grow = 0;
  const double next = std::clamp(double(cwnd_) + grow, double(packet_), double(kMaxWindow));
  cwnd_ = static_cast<std::uint32_t>(next);
}

void Ledbat::on_loss(Micros now, Micros rtt) {
  slow_start_ = false;
  if (now - last_loss_ < std::max<Micros>(rtt, 1000)) return;
  last_loss_ = now;
  cwnd_ = std::max(packet_, cwnd_ / 2);
  ssthresh_ = cwnd_;
}

void Ledbat::on_timeout() {
  // Must be taken before cwnd_ drops to one packet.
  ssthresh_ = std::max(packet_ * 2, cwnd_ / 2);
  slow_start_ = true;
  cwnd_ = packet_;
}

void RttEstimator::sample(Micros r) {
  if (!have_) {
    rtt_ = r;
    var_ = r / 2;
    have_ = true;
    return;
  }
  const Micros delta = rtt_ - r;
  // Uses the distance from the old rtt_, so it precedes the update below.
  var_ += ((delta < 0 ? -delta : delta) - var_) / 4;
  rtt_ += (r - rtt_) / 8;
}

Micros RttEstimator::timeout() const {
  if (!have_) return 1'000'000;
  return std::max<Micros>(rtt_ + 4 * var_, 500'000);
}

}  // namespace hv::engine::utp
