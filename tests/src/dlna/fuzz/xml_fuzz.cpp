// Device descriptions and SOAP answers as a renderer may send them.
#include <cstdint>
#include <string_view>

#include "src/upnp/xml/xml.h"

// Hands the same arbitrary bytes to the XML readers and URL helpers and drops the results, so only
// a crash, a hang or a sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view has no terminating zero, so readers must keep to its length.
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  (void)hv::upnp::xml::parse_device_description("http://10.0.0.2:49152/desc.xml", xml);
  (void)hv::upnp::xml::xml_element_text(xml, "CurrentTransportState");
  (void)hv::upnp::xml::xml_element_text_or_empty(xml, "NewInternalPort");
  (void)hv::upnp::xml::xml_element_blocks(xml, "service");
  (void)hv::upnp::xml::xml_unescape(xml);
  (void)hv::upnp::xml::upnp_resolve_url(xml, "ctl");
  (void)hv::upnp::xml::url_host(xml);
  (void)hv::upnp::xml::description_services("http://10.0.0.2/", xml);
  return 0;
}
