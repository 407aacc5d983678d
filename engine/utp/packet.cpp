/*
 * Translates between uTP datagrams and Header/Packet values, big-endian on the wire. decode_packet
 * checks the fixed header, walks the extension chain and leaves the payload as a view into the
 * input, so the datagram buffer must outlive the Packet. encode_packet writes the same layout into
 * a buffer the caller can reuse.
 */
#include "engine/utp/packet.h"

namespace hv::engine::utp {

namespace {
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<std::uint8_t>(v >> s));
}
}  // namespace

const char* packet_type_name(PacketType t) {
  switch (t) {
    case PacketType::Data: return "ST_DATA";
    case PacketType::Fin: return "ST_FIN";
    case PacketType::State: return "ST_STATE";
    case PacketType::Reset: return "ST_RESET";
    case PacketType::Syn: return "ST_SYN";
  }
  return "?";
}

std::optional<Packet> decode_packet(std::span<const std::uint8_t> d) {
  if (d.size() < kHeaderSize) return std::nullopt;
  const std::uint8_t type = d[0] >> 4;
  // Tested before the cast below, so that the enum holds one of its named values.
  if ((d[0] & 0x0f) != kVersion || type > 4) return std::nullopt;
  Packet p;
  p.header.type = static_cast<PacketType>(type);
  p.header.connection_id = be16(&d[2]);
  p.header.timestamp_us = be32(&d[4]);
  p.header.timestamp_diff_us = be32(&d[8]);
  p.header.wnd_size = be32(&d[12]);
  p.header.seq_nr = be16(&d[16]);
  p.header.ack_nr = be16(&d[18]);
  std::uint8_t ext = d[1];
  std::size_t at = kHeaderSize;
  // Each extension: its successor's type, its length, its bytes.
  for (int count = 0; ext != 0; ++count) {
    // Two bytes must remain for the extension's own header. The count bounds the chain at 16.
    if (count >= 16 || at + 2 > d.size()) return std::nullopt;
    const std::uint8_t next = d[at];
    const std::size_t len = d[at + 1];
    at += 2;
    if (at + len > d.size()) return std::nullopt;
    if (ext == kExtSelectiveAck) {
      // BEP 29 asks for multiples of 4 bytes; peers send other lengths too.
      if (len == 0) return std::nullopt;
      // Bytes past kMaxSackBytes are dropped, but `at` still moves by the full length to find the
      // next extension.
      p.sack.assign(d.begin() + static_cast<std::ptrdiff_t>(at),
                    d.begin() + static_cast<std::ptrdiff_t>(at + std::min(len, kMaxSackBytes)));
    }
    at += len;
    ext = next;
  }
  p.payload = d.subspan(at);
  // Only data carries a payload worth reading; others are taken without it.
  if (p.header.type != PacketType::Data) p.payload = {};
  return p;
}

void encode_packet(const Header& h, std::span<const std::uint8_t> sack, std::span<const std::uint8_t> payload,
                   std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(kHeaderSize + 2 + kMaxSackBytes + payload.size());
  out.push_back(static_cast<std::uint8_t>((static_cast<std::uint8_t>(h.type) << 4) | kVersion));
  out.push_back(sack.empty() ? 0 : kExtSelectiveAck);
  put16(out, h.connection_id);
  put32(out, h.timestamp_us);
  put32(out, h.timestamp_diff_us);
  put32(out, h.wnd_size);
  put16(out, h.seq_nr);
  put16(out, h.ack_nr);
  if (!sack.empty()) {
    // Rounds up to 4 and caps at 32: a 5-byte mask goes out as 8 with three zero bytes.
    const std::size_t n = std::min(kMaxSackBytes, (sack.size() + 3) / 4 * 4);
    // Zero ends the chain: no extension follows.
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) out.push_back(i < sack.size() ? sack[i] : 0);
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace hv::engine::utp
