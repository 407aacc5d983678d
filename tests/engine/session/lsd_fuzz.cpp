// Local service discovery datagrams from anyone on the network.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/session/lsd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto a = hv::engine::lsd_parse({reinterpret_cast<const char*>(data), size});
  if (a && a->info_hashes.size() > 8) std::abort();
  return 0;
}
