#pragma once
// The SSDP pieces that the DLNA discovery and the port-mapping check share:
// one search socket per local IPv4 interface and the header reader.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::upnp::ssdp {

// One UDP socket per local IPv4 interface (loopback and link-local left
// out), bound to its address with address reuse, multicast leaving through
// it with TTL 4. Answers come back unicast to the socket's port.
std::vector<std::pair<boost::asio::ip::address_v4, boost::asio::ip::udp::socket>> ssdp_bind_sockets(
    const boost::asio::any_io_executor& ex);

// The trimmed value of the first header of that name (any letter case).
std::optional<std::string> ssdp_header_value(std::string_view text, std::string_view name);

}  // namespace hv::upnp::ssdp
