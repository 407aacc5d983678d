#pragma once
// Tracker announces: HTTP(S) through the shared HTTP client, UDP over one
// shared socket whose receive loop hands each answer to its request.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/async/oneshot.h"
#include "engine/dualstack_sockets/socket.h"
#include "engine/meta/id20.h"
#include "base/http/client.h"

namespace hv::engine {

enum class AnnounceEvent : std::uint32_t { None = 0, Completed = 1, Started = 2, Stopped = 3 };

struct AnnounceRequest {
  Id20 info_hash;
  Id20 peer_id;
  std::uint16_t port = 0;
  std::uint64_t uploaded = 0, downloaded = 0, left = 0;
  AnnounceEvent event = AnnounceEvent::None;
  std::uint32_t key = 0;
};

struct AnnounceResponse {
  std::chrono::seconds interval{1800};
  std::optional<std::uint64_t> seeders, leechers;
  std::vector<ip::tcp::endpoint> peers;
};

// Peers kept from one answer; the rest are dropped.
inline constexpr std::size_t kMaxTrackerPeers = 2000;

// The announce URL with the request's query added.
std::string http_announce_url(std::string_view base, const AnnounceRequest& req);
// Throws Error for a body that is not an announce answer, and
// Error("tracker error: <reason>") for a refusal.
AnnounceResponse parse_http_announce(std::string_view body);
// Blocking; run it on the blocking pool.
AnnounceResponse http_announce(const hv::http::Client& client, std::string_view url, const AnnounceRequest& req);

// The UDP tracker's answers (BEP 15): the connection id of a connect answer,
// and an announce answer with compact peers of IPv6 when `v6`. Throw Error
// for anything else, and Error("tracker error: <reason>") for a refusal.
std::uint64_t parse_udp_connect(std::span<const std::uint8_t> answer);
AnnounceResponse parse_udp_announce(std::span<const std::uint8_t> answer, bool v6);

// host and port of a "udp://host:port[/...]" URL; throws Error.
std::pair<std::string, std::uint16_t> udp_tracker_host_port(std::string_view url);

class UdpTrackerClient : public std::enable_shared_from_this<UdpTrackerClient> {
 public:
  explicit UdpTrackerClient(DualstackUdpSocket sock) : sock_(std::move(sock)) {}
  // Receive loop; runs until cancelled.
  boost::asio::awaitable<void> run();
  // Connects, then announces, retrying each step up to `attempts` times
  // with a doubling wait from `first_timeout`. Throws Error.
  boost::asio::awaitable<AnnounceResponse> announce(ip::udp::endpoint tracker, AnnounceRequest req,
                                                    std::chrono::milliseconds first_timeout = std::chrono::seconds(5),
                                                    int attempts = 3);
  // Resolves the URL's host, then announces to its first address.
  boost::asio::awaitable<AnnounceResponse> announce_url(std::string url, AnnounceRequest req);
  const ip::udp::endpoint& local_addr() const { return sock_.local_addr(); }

 private:
  boost::asio::awaitable<std::vector<std::uint8_t>> exchange(const ip::udp::endpoint& tracker,
                                                             std::vector<std::uint8_t> packet, std::uint32_t txid,
                                                             std::chrono::milliseconds first_timeout, int attempts);
  DualstackUdpSocket sock_;
  std::mutex mu_;
  std::map<std::uint32_t, OneshotSender<std::vector<std::uint8_t>>> pending_;
};

}  // namespace hv::engine
