/*
 * Reads single headers out of SSDP messages and opens the UDP sockets their searches are sent
 * from, skipping an interface whose socket cannot be set up.
 */
#include "src/upnp/ssdp/ssdp.h"

#include <boost/asio/ip/multicast.hpp>

#include "base/text/text.h"
#include "src/platform/ipv4_ifaces/ipv4_ifaces.h"

namespace hv::upnp::ssdp {

namespace ip = boost::asio::ip;
using udp = ip::udp;

std::optional<std::string> ssdp_header_value(std::string_view text, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Splits at the first colon only, so a URL value keeps its own colons. A status line without a
    // colon is passed over, and a header with no value gives an empty string.
    auto colon = line.find(':');
    if (colon != std::string_view::npos && hv::text::iequals(hv::text::trim(line.substr(0, colon)), name))
      return std::string(hv::text::trim(line.substr(colon + 1)));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::vector<std::pair<ip::address_v4, udp::socket>> ssdp_bind_sockets(const boost::asio::any_io_executor& ex) {
  std::vector<std::pair<ip::address_v4, udp::socket>> out;
  auto list = hv::ipv4_ifaces::list_ipv4_interfaces();
  if (!list) return out;
  for (const auto& iface : *list) {
    const ip::address_v4 a(iface.address);
    if ((iface.address >> 24) == 127 || (iface.address >> 16) == 0xA9FE) continue;
    udp::socket s(ex);
    boost::system::error_code ec;
    // After the first error the remaining steps are skipped and the socket closes as it leaves
    // scope. Port 0 lets the system pick a free port.
    s.open(udp::v4(), ec);
    if (!ec) s.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) s.bind(udp::endpoint(a, 0), ec);
    if (!ec) s.set_option(ip::multicast::outbound_interface(a), ec);
    if (!ec) s.set_option(ip::multicast::hops(4), ec);
    if (ec) continue;
    out.emplace_back(a, std::move(s));
  }
  return out;
}

}  // namespace hv::upnp::ssdp
