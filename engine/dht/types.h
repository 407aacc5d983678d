#pragma once
// Small value types shared by the DHT modules: 160-bit ids and socket
// addresses in the compact forms the KRPC wire uses.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::dht {

// A node id or info hash. Compares as a 160-bit big-endian number.
struct Id20 {
  std::array<std::uint8_t, 20> b{};

  auto operator<=>(const Id20&) const = default;
  bool operator==(const Id20&) const = default;

  static Id20 from_bytes(std::string_view bytes);  // exactly 20 bytes
  static std::optional<Id20> from_hex(std::string_view hex);  // 40 digits, any case
  static Id20 random();
  static Id20 max();

  std::string hex() const;
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  Id20 operator^(const Id20& o) const;
  // Bit i counts from the most significant bit (0) to the least (159).
  bool bit(unsigned i) const { return (b[i / 8] >> (7 - i % 8)) & 1; }
  void set_bit(unsigned i, bool v);
};

// IPv4 or IPv6 address with port; IPv4 sits in the first four bytes of `ip`.
struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;

  bool operator==(const SocketAddr&) const = default;
  auto operator<=>(const SocketAddr&) const = default;

  static SocketAddr v4_addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                            std::uint16_t port);
  // "1.2.3.4:5" or "[::1]:5".
  static std::optional<SocketAddr> parse(std::string_view text);
  // 6 bytes (IPv4) or 18 bytes (IPv6), big-endian port last.
  static std::optional<SocketAddr> from_compact(std::string_view bytes);

  std::string to_string() const;
  std::string ip_string() const;
  std::string compact() const;
  // The same host without the port (for per-source accounting).
  SocketAddr host_only() const;
  // ::ffff:a.b.c.d becomes a.b.c.d; every other address is returned as is.
  SocketAddr canonical() const;
  bool is_v4_mapped() const;
  // False for addresses no DHT peer can be reached at: unspecified, port 0,
  // multicast, broadcast, reserved and link-local ranges, IPv4-mapped IPv6,
  // and loopback unless `allow_loopback`.
  bool routable(bool allow_loopback) const;
};

}  // namespace hv::dht
