/*
 * Whatever bytes the decoder takes are encoded and decoded once more, and any difference aborts,
 * which the fuzzer sees as a crash. Input the decoder refuses ends the run normally.
 */
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/utp/packet.h"

// Whatever decodes encodes back to a datagram that decodes to the same
// header, selective ACK and payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hv::engine::utp;
  auto p = decode_packet(std::span<const std::uint8_t>(data, size));
  if (!p) return 0;
  std::vector<std::uint8_t> again;
  encode_packet(p->header, p->sack, p->payload, again);
  auto q = decode_packet(again);
  if (!q) std::abort();
  const auto& a = p->header;
  const auto& b = q->header;
  if (a.type != b.type || a.connection_id != b.connection_id || a.timestamp_us != b.timestamp_us ||
      a.timestamp_diff_us != b.timestamp_diff_us || a.wnd_size != b.wnd_size || a.seq_nr != b.seq_nr ||
      a.ack_nr != b.ack_nr)
    std::abort();
  // Compared bit by bit, not as bytes: encoding pads the mask to four bytes, so a one-byte mask
  // comes back longer.
  for (std::size_t i = 0; i < kMaxSackBytes * 8; ++i)
    if (sack_has(p->sack, i) != sack_has(q->sack, i)) std::abort();
  // The four-iterator form also fails on unequal lengths.
  if (!std::equal(p->payload.begin(), p->payload.end(), q->payload.begin(), q->payload.end())) std::abort();
  return 0;
}
