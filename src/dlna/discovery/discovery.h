#pragma once
// Finding renderers: rounds of SSDP multicast searches from every local
// IPv4 interface beside a unicast sweep of the private subnets and hints;
// each LOCATION that answers is described, and devices with AVTransport are
// listed with the formats they accept.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/records/cast.h"
#include "src/upnp/ssdp/ssdp.h"

namespace hv::dlna {

struct FoundList;
using Ipv4 = boost::asio::ip::address_v4;

// At most this many distinct LOCATIONs are taken from one round.
inline constexpr std::size_t kMaxLocationsPerRound = 64;

std::string msearch_request(std::string_view search_target);
std::string unicast_msearch_request(const Ipv4& target);
// The same search as UPnP 1.0 devices take it when sent to them directly.
std::string unicast_msearch_v10_request();
using hv::upnp::ssdp::ssdp_header_value;
// The LOCATION of an answer, when it is an http URL on the host that sent it.
std::optional<std::string> answered_location(std::string_view datagram, const boost::asio::ip::address& sender);

using hv::upnp::ssdp::ssdp_bind_sockets;

boost::asio::awaitable<std::optional<hv::records::DlnaDeviceInfo>> dlna_describe_renderer(std::string location,
                                                                                          std::stop_token stop = {});
boost::asio::awaitable<void> dlna_discovery_task(std::vector<Ipv4> hints, std::shared_ptr<FoundList> found,
                                                 std::stop_token stop);
// One round's LOCATIONs, first occurrences in arrival order.
boost::asio::awaitable<std::vector<std::string>> dlna_search_locations(std::chrono::milliseconds window,
                                                                       std::vector<Ipv4> hints);
boost::asio::awaitable<void> dlna_probe_report();

}  // namespace hv::dlna
