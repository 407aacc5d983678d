#pragma once
// Keeps TCP ports forwarded on every Internet gateway of the local networks:
// SSDP search, device description, then AddPortMapping renewed at half the
// lease while the task runs. Mappings are never deleted; they lapse.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/async/cancel.h"
#include "engine/dualstack_sockets/multicast.h"
#include "engine/dualstack_sockets/socket.h"
#include "base/http/client.h"

namespace hv::engine::upnp {

inline constexpr std::string_view kWanIpConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr std::string_view kWanPppConnection1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
inline constexpr std::string_view kInternetGatewayDevice1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

struct Options {
  std::chrono::seconds lease_duration{60};
  std::chrono::seconds search_interval{60};
  std::chrono::seconds listen_time{10};
  // Answers taken from one search; the rest are ignored.
  std::size_t max_gateways = 16;
  std::size_t max_description_bytes = 256 * 1024;
  // The search's ST, and its MX: the seconds an answer may be held back,
  // which must fit in `listen_time`.
  std::string search_target{kWanIpConnection1};
  int max_answer_delay = 3;
};

struct Endpoint {
  std::string control_url;
  std::string service_type;
};

std::string ssdp_search_request(const Options& opts = {});
// The LOCATION of an SSDP answer. Throws Error when it is not one.
std::string ssdp_parse_location(std::string_view response);
// Host of an http URL (brackets stripped) or empty.
std::string url_host(std::string_view url);
// Throws Error("bad control url") for what cannot be resolved.
std::string resolve_url(std::string_view base, std::string_view ref);
// Every service of one of `types` of the root device and its embedded
// devices, depth first. Throws Error("failed to parse this XML: ...").
std::vector<Endpoint> services_collect(std::string_view xml, std::string_view location,
                                       const std::vector<std::string_view>& types);
// The same for WANIPConnection:1 alone.
std::vector<Endpoint> wan_ip_services_collect(std::string_view xml, std::string_view location);
// The local address on the gateway's network. Throws Error.
ip::address local_ip_for_gateway(const ip::address& gateway, const std::vector<NetInterface>& ifaces);
std::string add_port_mapping_body(std::string_view service_type, std::uint16_t port, const ip::address& local_ip,
                                  std::chrono::seconds lease);

// The search: description URLs of the answers, each only when it points at
// the address that answered.
boost::asio::awaitable<std::vector<std::string>> ssdp_search(const Options& opts,
                                                             const std::optional<BindDevice>& device);

// Runs until `token` fires. Throws Error("empty ports") for no port.
boost::asio::awaitable<void> port_forwarder_run(std::vector<std::uint16_t> ports, Options opts,
                                                std::optional<BindDevice> device, hv::http::Client client,
                                                CancellationToken token);

}  // namespace hv::engine::upnp
