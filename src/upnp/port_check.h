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
// One slice per opening tag of the element, each to the end of the text.
std::vector<std::string_view> xml_element_blocks(std::string_view xml, std::string_view name);
// The value of the first header of that name, any letter case, trimmed.
std::optional<std::string> ssdp_header_value(std::string_view response, std::string_view name);
// An absolute URL for a reference found in a description at `base`.
std::string upnp_resolve_url(std::string_view base, std::string_view ref);

std::string soap_port_query_body(std::string_view service_type, std::uint16_t port);

struct GatewayHeard {
  std::string location;
  std::string from;  // the address the answer came from
};
// Searches on every local IPv4 interface for 2 seconds; LOCATIONs in the
// order first heard, each only when it names the address that answered.
std::vector<std::string> upnp_gateway_search();

hv::records::PortStatus upnp_port_check(std::uint16_t port);

}  // namespace hv::upnp
