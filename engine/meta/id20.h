#pragma once
// 20-byte ids: info hashes and peer ids. They compare as 160-bit unsigned
// numbers, most significant byte first, and are written as 40 lower-case
// hex digits.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::engine {

struct Id20 {
  std::array<std::uint8_t, 20> bytes{};

  static Id20 from_bytes(std::string_view b);  // exactly 20 bytes
  // 40 hex digits, either case; none otherwise.
  static std::optional<Id20> from_hex(std::string_view hex);
  // All bits set: the largest id.
  static Id20 max();
  std::string_view as_view() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
  auto operator<=>(const Id20&) const = default;

  // The DHT's distance between two ids.
  Id20 operator^(const Id20& o) const;
  // Bit i counts from the most significant bit (0) to the least (159).
  bool bit(unsigned i) const { return (bytes[i / 8] >> (7 - i % 8)) & 1; }
  void set_bit(unsigned i, bool v);
};

std::string id20_fmt_hex(const Id20& id);

}  // namespace hv::engine
