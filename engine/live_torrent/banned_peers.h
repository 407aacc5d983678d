#pragma once
// Peers that sent data failing its hash. A peer is banned once a piece it
// alone sent fails, or once it took part in two failed pieces; a banned peer
// is neither dialled nor taken in again for the rest of the session.
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace hv::engine {

class BannedPeers {
 public:
  using Addr = boost::asio::ip::tcp::endpoint;
  static constexpr int kFailedPiecesToBan = 2;

  // Notes one failed piece that `a` took part in (`alone`: it sent every
  // block of it); answers whether `a` is banned now.
  bool note_failed_piece(const Addr& a, bool alone) {
    std::lock_guard lk(mu_);
    const Key k = key(a);
    if (banned_.count(k)) return true;
    const int n = ++failed_[k];
    if (alone || n >= kFailedPiecesToBan) {
      banned_.insert(k);
      return true;
    }
    return false;
  }
  bool is_banned(const Addr& a) const {
    std::lock_guard lk(mu_);
    return banned_.count(key(a)) != 0;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return banned_.size();
  }

 private:
  // A peer is its address: reconnecting from another port changes nothing.
  // On loopback many peers share the address (tests, local clients), so
  // there the port tells them apart.
  using Key = std::pair<std::string, unsigned short>;
  static Key key(const Addr& a) {
    auto ip = a.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    return {ip.to_string(), ip.is_loopback() ? a.port() : static_cast<unsigned short>(0)};
  }
  mutable std::mutex mu_;
  std::map<Key, int> failed_;
  std::set<Key> banned_;
};

}  // namespace hv::engine
