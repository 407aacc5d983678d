/*
 * Converts socket addresses between text, the compact byte form and SocketAddr, and sorts out
 * which ones are usable as peers. parse and from_compact return nullopt on malformed input;
 * to_string and compact go the other way. canonical and is_v4_mapped handle IPv4 addresses wrapped
 * in IPv6, which routable refuses, so such an address has to go through canonical first to be
 * judged as IPv4.
 */
#include "engine/dht/types.h"

#include <arpa/inet.h>

#include <cstring>
#include <random>

#include "engine/dht/random.h"

namespace hv::dht {

Id20 random_id() {
  Id20 id;
  random_bytes(id.bytes.data(), id.bytes.size());
  return id;
}

// The other 12 bytes of ip stay zero. The defaulted comparison covers the whole array, so stray
// bytes there would make equal addresses differ.
SocketAddr SocketAddr::v4_addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                               std::uint16_t port) {
  SocketAddr s;
  s.ip[0] = a;
  s.ip[1] = b;
  s.ip[2] = c;
  s.ip[3] = d;
  s.port = port;
  return s;
}

// Brackets select IPv6. In "[::1]:6881" the bracket closes at 4, the host is the 3 characters from
// 1, and the port starts at 6. Without brackets the host must be IPv4, so "::1:5" is refused.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr s;
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    s.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep p at or below 99999, so it can't overflow before the range test.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  s.port = static_cast<std::uint16_t>(p);
  // inet_pton needs a terminating NUL, which a string_view doesn't provide.
  std::string h(host);
  if (s.v6) {
    if (inet_pton(AF_INET6, h.c_str(), s.ip.data()) != 1) return std::nullopt;
  } else {
    if (inet_pton(AF_INET, h.c_str(), s.ip.data()) != 1) return std::nullopt;
  }
  return s;
}

// The length alone decides the family; there is no marker byte.
std::optional<SocketAddr> SocketAddr::from_compact(std::string_view bytes) {
  SocketAddr s;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() == 6) {
    std::memcpy(s.ip.data(), p, 4);
    // High byte first: 0x1A 0xE1 gives 26 * 256 + 225 = 6881.
    s.port = static_cast<std::uint16_t>(p[4] << 8 | p[5]);
  } else if (bytes.size() == 18) {
    s.v6 = true;
    std::memcpy(s.ip.data(), p, 16);
    s.port = static_cast<std::uint16_t>(p[16] << 8 | p[17]);
  } else {
    return std::nullopt;
  }
  return s;
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  if (v6) return "[" + ip_string() + "]:" + std::to_string(port);
  return ip_string() + ":" + std::to_string(port);
}

// The reverse of from_compact; flowinfo and scope_id have no place in this form and are lost.
std::string SocketAddr::compact() const {
  std::string out(reinterpret_cast<const char*>(ip.data()), v6 ? 16 : 4);
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
  return out;
}

// scope_id is kept, so the same link-local address on two interfaces still counts as two hosts.
SocketAddr SocketAddr::host_only() const {
  SocketAddr s = *this;
  s.port = 0;
  s.flowinfo = 0;
  return s;
}

bool SocketAddr::is_v4_mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

// The result has no flowinfo or scope_id, so it compares equal to the same address received over
// plain IPv4.
SocketAddr SocketAddr::canonical() const {
  if (!is_v4_mapped()) return *this;
  return v4_addr(ip[12], ip[13], ip[14], ip[15], port);
}

// Private IPv4 ranges such as 10.x and 192.168.x pass.
bool SocketAddr::routable(bool allow_loopback) const {
  if (port == 0) return false;
  if (!v6) {
    std::uint8_t a = ip[0], b = ip[1];
    if (a == 0) return false;                            // this network
    if (a == 127) return allow_loopback;                 // loopback
    if (a == 169 && b == 254) return false;              // link-local
    if (a >= 224) return false;                          // multicast, reserved, broadcast
    return true;
  }
  bool all_zero = true;
  // Leaves out the last byte, which alone tells :: from ::1.
  for (int i = 0; i < 15; ++i) all_zero = all_zero && ip[i] == 0;
  if (all_zero && ip[15] == 0) return false;             // ::
  if (all_zero && ip[15] == 1) return allow_loopback;    // ::1
  if (is_v4_mapped()) return false;
  if (ip[0] == 0xFF) return false;                       // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80) return false;  // link-local
  return true;
}

}  // namespace hv::dht
