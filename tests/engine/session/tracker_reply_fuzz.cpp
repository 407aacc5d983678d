// Tracker answers as any tracker may send them: HTTP bodies (bencoded) and
// UDP datagrams; each is read or refused with an Error, peers kept bounded.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/errors/error.h"
#include "engine/trackers/trackers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  try {
    hv::engine::AnnounceResponse r;
    switch (data[0] % 3) {
      case 0: r = hv::engine::parse_http_announce({reinterpret_cast<const char*>(rest.data()), rest.size()}); break;
      case 1: (void)hv::engine::parse_udp_connect(rest); break;
      default: r = hv::engine::parse_udp_announce(rest, (data[0] & 4) != 0); break;
    }
    if (r.peers.size() > hv::engine::kMaxTrackerPeers) std::abort();
  } catch (const hv::engine::Error&) {
  }
  return 0;
}
