#pragma once
// The cap on incoming handshakes, shared by the accept loops.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace hv::mse {

// Bounds how many incoming handshakes run at once, in total and per remote
// address: each costs two modular exponentiations before the peer has proven
// anything. Shared by the accept loops; thread-safe.
class IncomingHandshakeLimiter {
 public:
  static constexpr std::size_t kDefaultTotal = 64;
  static constexpr std::size_t kDefaultPerAddress = 4;

  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), addr_(other.addr_) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit();

   private:
    friend class IncomingHandshakeLimiter;
    Permit(IncomingHandshakeLimiter* owner, boost::asio::ip::address addr) : owner_(owner), addr_(addr) {}
    IncomingHandshakeLimiter* owner_;
    boost::asio::ip::address addr_;
  };

  explicit IncomingHandshakeLimiter(std::size_t total = kDefaultTotal, std::size_t per_address = kDefaultPerAddress)
      : total_limit_(total), per_address_limit_(per_address) {}

  // A permit, or nothing when either cap is reached (the caller drops the
  // connection). IPv4-mapped IPv6 addresses count as their IPv4 address.
  std::optional<Permit> try_acquire(boost::asio::ip::address addr);
  std::size_t in_use() const;

 private:
  void release(const boost::asio::ip::address& addr);

  const std::size_t total_limit_;
  const std::size_t per_address_limit_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_address_;
};

}  // namespace hv::mse
