// What a gateway on the network may answer: SSDP search answers, device
// descriptions and the URLs in them.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/errors/error.h"
#include "engine/upnp/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace upnp = hv::engine::upnp;
  try {
    std::string location = upnp::ssdp_parse_location(in);
    (void)upnp::url_host(location);
  } catch (const hv::engine::Error&) {
  }
  try {
    for (const auto& e : upnp::wan_ip_services_collect(in, "http://192.168.1.1:5000/desc.xml"))
      (void)upnp::resolve_url("http://192.168.1.1:5000/desc.xml", e.control_url);
  } catch (const hv::engine::Error&) {
  }
  try {
    (void)upnp::resolve_url("http://192.168.1.1:5000/a/desc.xml", in);
  } catch (const hv::engine::Error&) {
  }
  return 0;
}
