#pragma once
// Local service discovery (BEP 14): announces our port for a torrent to the
// local networks' multicast groups and hears other peers' announces.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/async/cancel.h"
#include "engine/async/channel.h"
#include "engine/dualstack_sockets/multicast.h"
#include "engine/meta/id20.h"

namespace hv::engine {

inline constexpr std::uint16_t kLsdPort = 6771;
inline constexpr std::string_view kLsdGroupV4 = "239.192.152.143";
inline constexpr std::string_view kLsdGroupV6 = "ff15::efc0:988f";
inline constexpr std::chrono::minutes kLsdAnnounceInterval{5};

struct LsdAnnounce {
  std::uint16_t port = 0;
  std::vector<Id20> info_hashes;
  std::optional<std::string> cookie;
};

// "BT-SEARCH" message with one info hash; `host` is the group and port.
std::string lsd_message(std::string_view host, std::uint16_t port, const Id20& info_hash, std::uint32_t cookie);
// None for anything that is not a well-formed announce (at most 8 hashes kept).
std::optional<LsdAnnounce> lsd_parse(std::string_view datagram);

class LocalServiceDiscovery : public std::enable_shared_from_this<LocalServiceDiscovery> {
 public:
  // Binds [::]:6771 with address reuse and joins the groups on the private
  // and loopback IPv4 and the non-link-local IPv6 interfaces. Throws Error
  // ("error binding LSD socket", cause).
  static std::shared_ptr<LocalServiceDiscovery> create(const boost::asio::any_io_executor& ex,
                                                       std::optional<BindDevice> device, CancellationToken token,
                                                       std::uint32_t cookie, bool allow_loopback);
  // The receive loop (task "lsd"); runs until cancelled.
  boost::asio::awaitable<void> run();
  // Peers that announce `info_hash`; with a port, ours is announced now and
  // every five minutes while the stream is held.
  UnboundedReceiver<boost::asio::ip::tcp::endpoint> announce(const Id20& info_hash, std::optional<std::uint16_t> port);

 private:
  LocalServiceDiscovery(MulticastUdpSocket sock, CancellationToken token, std::uint32_t cookie, bool allow_loopback)
      : sock_(std::move(sock)), token_(std::move(token)), cookie_(cookie), allow_loopback_(allow_loopback) {}
  boost::asio::awaitable<void> announce_loop(Id20 info_hash, std::uint16_t port,
                                             UnboundedSender<boost::asio::ip::tcp::endpoint> tx);
  void deliver(const Id20& info_hash, const boost::asio::ip::tcp::endpoint& peer);

  MulticastUdpSocket sock_;
  CancellationToken token_;
  std::uint32_t cookie_;
  bool allow_loopback_;
  std::mutex mu_;
  std::multimap<Id20, UnboundedSender<boost::asio::ip::tcp::endpoint>> subscribers_;
};

}  // namespace hv::engine
