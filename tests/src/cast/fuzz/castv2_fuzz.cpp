// A receiver's frames as the channel decodes them, and a network's mDNS
// answers as the querier's cache takes them in.
#include <cstdint>
#include <string_view>

#include "src/cast/castv2/message.h"
#include "src/cast/discovery/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)hv::cast::cast_message_decode(bytes);
  hv::cast::MdnsCache cache("_googlecast._tcp.local.");
  (void)cache.feed(bytes);
  (void)cache.feed(bytes);
  (void)cache.unresolved();
  return 0;
}
