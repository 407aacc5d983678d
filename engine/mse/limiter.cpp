/*
 * Counts running handshakes under one mutex, in total and per address. A granted permit carries
 * the address it was counted under, and its destructor gives both counts back.
 */
#include "engine/mse/limiter.h"

namespace hv::mse {
namespace {

boost::asio::ip::address canonical(boost::asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

IncomingHandshakeLimiter::Permit::~Permit() {
  // A moved-from permit has a null owner_, so each slot is given back once.
  if (owner_) owner_->release(addr_);
}

std::optional<IncomingHandshakeLimiter::Permit> IncomingHandshakeLimiter::try_acquire(boost::asio::ip::address addr) {
  addr = canonical(addr);
  std::lock_guard lock(mutex_);
  if (total_ >= total_limit_) return std::nullopt;
  std::size_t& count = per_address_[addr];
  if (count >= per_address_limit_) return std::nullopt;
  ++count;
  ++total_;
  return Permit(this, addr);
}

std::size_t IncomingHandshakeLimiter::in_use() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void IncomingHandshakeLimiter::release(const boost::asio::ip::address& addr) {
  std::lock_guard lock(mutex_);
  auto it = per_address_.find(addr);
  // The entry goes with its last permit, so departed addresses do not pile up.
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  --total_;
}

}  // namespace hv::mse
