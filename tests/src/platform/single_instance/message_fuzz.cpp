// What a later launch may send the running copy: a message either decodes
// to a launch that encodes back to the same bytes, or is refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/platform/single_instance/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  auto launch = hv::single_instance::decode(wire);
  if (launch && hv::single_instance::encode(*launch) != wire) std::abort();
  return 0;
}
