/*
 * Converts 20-byte ids to and from raw bytes and hex text, and does bit operations on them. Byte 0
 * is the most significant throughout, so hex text and bit numbers follow the same order. Malformed
 * hex gives an empty result, while raw input of the wrong size throws.
 */
#include "engine/meta/id20.h"

#include <cstring>
#include <stdexcept>

namespace hv::engine {

Id20 Id20::from_bytes(std::string_view b) {
  if (b.size() != 20) throw std::invalid_argument("an id has 20 bytes");
  Id20 id;
  std::memcpy(id.bytes.data(), b.data(), 20);
  return id;
}

std::optional<Id20> Id20::from_hex(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Id20 id;
  for (std::size_t i = 0; i < 20; ++i) {
    int h = nib(hex[2 * i]), l = nib(hex[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return id;
}

Id20 Id20::max() {
  Id20 id;
  id.bytes.fill(0xFF);
  return id;
}

Id20 Id20::operator^(const Id20& o) const {
  Id20 r;
  for (std::size_t i = 0; i < 20; ++i) r.bytes[i] = bytes[i] ^ o.bytes[i];
  return r;
}

// Only the addressed bit changes. For i = 10 the byte is 1 and the mask is 1 << 5, or 0x20; i must
// stay below 160.
void Id20::set_bit(unsigned i, bool v) {
  const auto mask = static_cast<std::uint8_t>(1u << (7 - i % 8));
  if (v)
    bytes[i / 8] |= mask;
  else
    bytes[i / 8] &= static_cast<std::uint8_t>(~mask);
}

std::string id20_fmt_hex(const Id20& id) {
  static const char* digits = "0123456789abcdef";
  std::string out(40, '0');
  for (std::size_t i = 0; i < 20; ++i) {
    out[2 * i] = digits[id.bytes[i] >> 4];
    out[2 * i + 1] = digits[id.bytes[i] & 15];
  }
  return out;
}

}  // namespace hv::engine
