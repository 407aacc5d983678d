#include "src/collections/lists.h"

namespace hv::collections {

std::vector<std::string> collect_http_urls(std::span<const std::string> urls) {
  std::vector<std::string> out;
  for (const auto& u : urls)
    if (u.starts_with("http://") || u.starts_with("https://")) out.push_back(u);
  return out;
}

std::vector<std::string_view> collect_video_mimes(const std::set<std::string>& mimes) {
  std::vector<std::string_view> out;
  for (const auto& m : mimes)
    if (m.size() >= 6 && m.starts_with("video/")) out.emplace_back(m);
  return out;
}

std::vector<std::uint64_t> read_be_u32_list(std::span<const std::uint8_t> table, std::uint64_t first,
                                            std::uint64_t end) {
  std::vector<std::uint64_t> out;
  // Slots past the table's end are all skipped, so the walk stops there; the
  // range may come from a file and be far larger than the table.
  const std::uint64_t slots_inside = table.size() / 4;
  if (end > slots_inside) end = slots_inside;
  for (std::uint64_t k = first; k < end; ++k) {
    const std::uint8_t* p = table.data() + k * 4;
    out.push_back((std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) |
                  std::uint64_t{p[3]});
  }
  return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool decode_base64(std::string_view s, std::vector<std::uint8_t>& out) {
  out.clear();
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (pad == 1 && s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  for (std::size_t i = 0; i + 4 <= s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = s[i + j];
      int d;
      if (c == '=' && last && j >= 4 - pad) d = 0;
      else if ((d = b64_value(c)) < 0) return false;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    std::size_t bytes = last ? 3 - pad : 3;
    if (last && pad == 1 && (v & 0xFF) != 0) return false;
    if (last && pad == 2 && (v & 0xFFFF) != 0) return false;
    for (std::size_t j = 0; j < bytes; ++j) out.push_back(static_cast<std::uint8_t>(v >> (16 - 8 * j)));
  }
  return true;
}

std::vector<SigningKey> decode_signing_keys(std::span<const std::string> entries) {
  std::vector<SigningKey> out;
  std::vector<std::uint8_t> bytes;
  for (const auto& e : entries) {
    std::string_view s(e);
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    // 32 bytes are exactly 44 characters; anything else cannot be a key.
    if (s.size() != 44 || !decode_base64(s, bytes) || bytes.size() != 32) continue;
    SigningKey k;
    std::copy(bytes.begin(), bytes.end(), k.begin());
    out.push_back(k);
  }
  return out;
}

std::string SocketAddrV4::to_string() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]) + ":" + std::to_string(port);
}

std::vector<SocketAddrV4> parse_compact_peers(std::span<const std::uint8_t> records) {
  std::vector<SocketAddrV4> out;
  for (std::size_t i = 0; i + 6 <= records.size(); i += 6) {
    SocketAddrV4 a;
    std::copy(records.begin() + i, records.begin() + i + 4, a.ip.begin());
    a.port = static_cast<std::uint16_t>((records[i + 4] << 8) | records[i + 5]);
    if (a.port != 0) out.push_back(a);
  }
  return out;
}

bool parse_ipv4(std::string_view s, Ipv4Addr& out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

std::vector<Ipv4Addr> parse_ipv4_hints(std::span<const std::string> hints) {
  std::vector<Ipv4Addr> out;
  for (const auto& h : hints) {
    Ipv4Addr a;
    if (parse_ipv4(h, a)) out.push_back(a);
  }
  return out;
}

}  // namespace hv::collections
