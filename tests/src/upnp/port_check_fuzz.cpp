// The gateway's SOAP answers as the port check reads them.
#include <cstdint>
#include <string_view>

#include "src/upnp/port_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  (void)hv::upnp::xml_element_text(xml, "NewInternalClient");
  (void)hv::upnp::xml_element_text(xml, "NewEnabled");
  return 0;
}
