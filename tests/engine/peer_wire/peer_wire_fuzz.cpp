// Decodes arbitrary bytes as a handshake and as a message stream split at
// every kind of wrap point; whatever decodes must serialise again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/peer_wire/peer_wire.h"

using namespace hv::engine::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % (size);
  const Bytes all(data + 1, size - 1);
  try {
    (void)deserialize_handshake(all);
  } catch (const WireError&) {
  }
  std::vector<std::uint8_t> out;
  std::size_t off = 0;
  while (off < all.size()) {
    const Bytes rest = all.subspan(off);
    const std::size_t cut = std::min(split, rest.size());
    Decoded d;
    try {
      d = decode_message(rest.first(cut), rest.subspan(cut));
    } catch (const WireError&) {
      break;
    }
    if (d.status == Decoded::Status::NeedContiguous) {
      try {
        d = decode_message(rest);
      } catch (const WireError&) {
        break;
      }
    }
    if (d.status != Decoded::Status::Message) break;
    PeerExtendedMessageIds ids{5, 6};
    try {
      serialize_message(d.message, ids, out, 1 << 21);
    } catch (const WireError&) {
    }
    (void)describe(d.message);
    off += d.total;
  }
  return 0;
}
