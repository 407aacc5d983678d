#pragma once
// Small value types shared by the DHT modules: ids and socket addresses in
// the compact forms the KRPC wire uses.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/meta/id20.h"

namespace hv::dht {

// Node ids and info hashes are the engine's 20-byte ids.
using engine::Id20;
using engine::id20_fmt_hex;

// A fresh id from the system's cryptographic generator.
Id20 random_id();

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
  // ::ffff:a.bytes.c.d becomes a.bytes.c.d; every other address is returned as is.
  SocketAddr canonical() const;
  bool is_v4_mapped() const;
  // False for addresses no DHT peer can be reached at: unspecified, port 0,
  // multicast, broadcast, reserved and link-local ranges, IPv4-mapped IPv6,
  // and loopback unless `allow_loopback`.
  bool routable(bool allow_loopback) const;
};

}  // namespace hv::dht
