#pragma once
// uTP packets (BEP 29): the 20-byte header, the extension chain and the
// selective-ACK bitmask. Decoding never trusts the sender: a packet that is
// short, of an unknown version or type, or whose extensions overrun it is
// refused.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hv::engine::utp {

enum class PacketType : std::uint8_t { Data = 0, Fin = 1, State = 2, Reset = 3, Syn = 4 };
const char* packet_type_name(PacketType t);

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kExtSelectiveAck = 1;
// Longest bitmask we keep or send: 32 bytes cover 256 packets past the hole.
inline constexpr std::size_t kMaxSackBytes = 32;

struct Header {
  PacketType type = PacketType::Data;
  std::uint16_t connection_id = 0;
  std::uint32_t timestamp_us = 0;
  std::uint32_t timestamp_diff_us = 0;
  std::uint32_t wnd_size = 0;
  std::uint16_t seq_nr = 0;
  std::uint16_t ack_nr = 0;
};

struct Packet {
  Header header;
  // Selective ACK: bit i (byte i/8, bit i%8 from the least significant)
  // stands for ack_nr + 2 + i.
  std::vector<std::uint8_t> sack;
  std::span<const std::uint8_t> payload;  // points into the decoded datagram
};

// None when the datagram is not a well-formed uTP packet.
std::optional<Packet> decode_packet(std::span<const std::uint8_t> datagram);

// Header, the selective ACK when `sack` is not empty (padded to a multiple
// of 4 bytes), then the payload.
void encode_packet(const Header& h, std::span<const std::uint8_t> sack, std::span<const std::uint8_t> payload,
                   std::vector<std::uint8_t>& out);

// Whether ack_nr + 2 + index is marked.
inline bool sack_has(std::span<const std::uint8_t> sack, std::size_t index) {
  return index / 8 < sack.size() && ((sack[index / 8] >> (index % 8)) & 1) != 0;
}

// Sequence numbers wrap at 16 bits: a is before b when b - a, as a signed
// 16-bit value, is positive.
inline bool seq_less(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(b - a) > 0; }

}  // namespace hv::engine::utp
