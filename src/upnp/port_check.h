#pragma once
// Whether the router forwards a TCP port: every UPnP Internet gateway on the
// local networks is asked for its mapping of that external port. Nothing is
// mapped here; every failure folds into the answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/records/torrent.h"

namespace hv::upnp {

// The first element of that local name (any prefix), its text trimmed.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view local_name);

std::string soap_port_query_body(std::string_view service_type, std::uint16_t port);

// The search datagram sent from every interface.
std::string gateway_search_request();

// Searches from every local IPv4 interface at once, each for 2 seconds;
// LOCATIONs in interface order and then the order first heard, each only
// when it names the address that answered.
std::vector<std::string> upnp_gateway_search();

hv::records::PortStatus upnp_port_check(std::uint16_t port);

}  // namespace hv::upnp
