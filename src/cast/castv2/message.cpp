/*
 * Encodes and decodes the protocol-buffer message by hand and puts the length prefix in front of
 * it. Encoding appends the fields in ascending number order, each as a tag byte and a value.
 * Decoding walks the bytes with one cursor, keeps the four text fields and steps over the rest.
 */
#include "src/cast/castv2/message.h"

#include "base/utf8/utf8.h"

namespace hv::cast {
namespace {

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The tag is (field << 3) | 2 in a single byte, which limits this helper to field numbers up to
// 15.
void put_text(std::string& out, unsigned char tag, std::string_view text) {
  out.push_back(static_cast<char>(tag));
  put_varint(out, text.size());
  out.append(text);
}

// At most 10 bytes; one that runs past the end or whose tenth byte still
// continues is a failure.
bool read_varint(std::string_view b, std::size_t& p, std::uint64_t& v) {
  // The cursor moves even when the read fails, so callers must give up on the whole message.
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p >= b.size()) return false;
    auto byte = static_cast<unsigned char>(b[p++]);
    if (i < 10) v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

std::string cast_message_encode(std::string_view source, std::string_view destination, std::string_view ns,
                                std::string_view payload) {
  std::string out;
  out.reserve(ns.size() + payload.size() + 64 + source.size() + destination.size());
  // Field 1 as varint 0. The explicit length is needed because the literal contains a NUL, where a
  // plain append would stop.
  out.append("\x08\x00", 2);
  put_text(out, 0x12, source);
  put_text(out, 0x1A, destination);
  put_text(out, 0x22, ns);
  out.append("\x28\x00", 2);
  put_text(out, 0x32, payload);
  return out;
}

std::string cast_frame(std::string_view source, std::string_view destination, std::string_view ns,
                       std::string_view payload) {
  std::string body = cast_message_encode(source, destination, ns, payload);
  std::string frame;
  frame.reserve(body.size() + 4);
  // Counts the body only, not the four prefix bytes.
  auto n = static_cast<std::uint32_t>(body.size());
  // Highest byte first: a 300-byte body gets 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  frame += body;
  return frame;
}

// Each byte is widened to unsigned before the shift; as a promoted int, 0x80 << 24 would not fit.
std::uint32_t frame_length(const unsigned char prefix[4]) {
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) |
         std::uint32_t{prefix[3]};
}

// Fields may come in any order; a repeated one overwrites the earlier value and an absent one
// stays empty.
std::optional<CastMessage> cast_message_decode(std::string_view b) {
  CastMessage m;
  std::size_t p = 0;
  while (p < b.size()) {
    std::uint64_t key = 0;
    if (!read_varint(b, p, key)) return std::nullopt;
    // The low three bits give the wire type: key 0x32 is type 2, field 6.
    const auto wire = key & 7;
    const auto field = key >> 3;
    switch (wire) {
      case 0: {
        std::uint64_t ignored = 0;
        if (!read_varint(b, p, ignored)) return std::nullopt;
        break;
      }
      case 1:
        p += 8;  // cut off by the end: the message ends there
        break;
      case 5:
        p += 4;
        break;
      case 2: {
        std::uint64_t len = 0;
        if (!read_varint(b, p, len)) return std::nullopt;
        // Compared by subtraction because p + len could wrap for a huge len; p is at most b.size()
        // here.
        if (len > b.size() - p) return std::nullopt;
        std::string_view bytes = b.substr(p, static_cast<std::size_t>(len));
        std::string* target = field == 2   ? &m.source_id
                              : field == 3 ? &m.destination_id
                              : field == 4 ? &m.namespace_
                              : field == 6 ? &m.payload_utf8
                                           : nullptr;
        if (target) *target = hv::utf8::lossy(bytes);
        p += static_cast<std::size_t>(len);
        break;
      }
      default:
        // The other wire types carry no length to skip by, so the rest cannot be read.
        return std::nullopt;
    }
  }
  return m;
}

}  // namespace hv::cast
