#pragma once
// The XML the DLNA code and the router port check read (device
// descriptions, SOAP replies and faults, service descriptions), read by
// plain forward scans: no tree, no validation, no namespaces. Elements are
// named by local name, any prefix ignored. Every scan is linear in the text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::upnp::xml {

// Just past the ">" of the first start tag of that local name.
std::optional<std::size_t> xml_find_start_tag(std::string_view text, std::string_view name);
// The trimmed raw content of the first element of that local name (up to the
// first end tag of that local name after it).
std::optional<std::string_view> xml_element_text(std::string_view text, std::string_view name);
// The same, except that an empty-element tag found first gives empty text
// (gateways write absent values so).
std::optional<std::string_view> xml_element_text_or_empty(std::string_view text, std::string_view name);
// For every start tag of that local name, the rest of `text` after it.
std::vector<std::string_view> xml_element_blocks(std::string_view text, std::string_view name);
// Each such block cut at its own element's first end tag (the whole rest
// when it has none).
std::vector<std::string_view> xml_element_bodies(std::string_view text, std::string_view name);
// The five predefined entities and numeric character references decoded.
std::string xml_unescape(std::string_view text);

// `url` made absolute against `base` (no dot-segment normalisation).
std::string upnp_resolve_url(std::string_view base, std::string_view url);
// The host of a URL, without brackets and port; empty without "://".
std::string url_host(std::string_view url);
// "http" URL whose host is exactly `host`.
bool http_url_on_host(std::string_view url, std::string_view host);

struct DeviceDescription {
  std::string udn;
  std::string location;
  std::string friendly_name = "?";
  std::string manufacturer = "?";
  std::string model_name = "?";
  std::string device_type = "?";
  std::optional<std::string> avtransport_control;
  std::optional<std::string> connection_manager_control;
  std::optional<std::string> rendering_control;
  std::optional<std::string> avtransport_scpd;
};

// Never fails: any text gives a record. A service URL that does not lie on
// the LOCATION's host over http is dropped.
DeviceDescription parse_device_description(std::string_view location, std::string_view xml);

// One service of a description: its type and absolute control URL.
struct ServiceEndpoint {
  std::string type;
  std::string control_url;
};
// Every service with a type and a control URL, in document order, from the
// whole document (the router check reads gateways with it).
std::vector<ServiceEndpoint> description_services(std::string_view location, std::string_view xml);

}  // namespace hv::upnp::xml
