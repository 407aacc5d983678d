// Arbitrary datagrams: decoding never crashes, and whatever decodes
// re-encodes to bytes that decode to the same message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/dht/bprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = hv::dht::deserialize_message(in);
  if (!m) return 0;
  std::string wire;
  hv::dht::serialize_message(*m, wire);
  auto again = hv::dht::deserialize_message(wire);
  if (!again || !(*again == *m)) std::abort();
  std::string wire2;
  hv::dht::serialize_message(*again, wire2);
  if (wire2 != wire) std::abort();
  return 0;
}
