#pragma once
// Small list builders shared by services: each makes one pass over a list it
// is given and returns the items that pass one rule, in input order. Items
// that fail are skipped silently.
#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::collections {

// Texts beginning with "http://" or "https://" (case-sensitive).
std::vector<std::string> collect_http_urls(std::span<const std::string> urls);

// Texts of the set beginning with "video/", in the set's order. The views
// point into the set.
std::vector<std::string_view> collect_video_mimes(const std::set<std::string>& mimes);

// Big-endian 32-bit values of the 4-byte slots [first, end) that lie inside
// the table.
std::vector<std::uint64_t> read_be_u32_list(std::span<const std::uint8_t> table, std::uint64_t first,
                                            std::uint64_t end);

// Strict standard Base64: padded to a multiple of four, "=" only at the end,
// unused bits zero. False for anything else.
bool decode_base64(std::string_view s, std::vector<std::uint8_t>& out);

using SigningKey = std::array<std::uint8_t, 32>;
// Entries that are canonical padded standard Base64 (white space around them
// allowed) of exactly 32 bytes.
std::vector<SigningKey> decode_signing_keys(std::span<const std::string> entries);

struct SocketAddrV4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  bool operator==(const SocketAddrV4&) const = default;
  std::string to_string() const;
};

// Whole 6-byte records (address, then port, network order); port 0 skipped.
// A partial record at the end is ignored.
std::vector<SocketAddrV4> parse_compact_peers(std::span<const std::uint8_t> records);

using Ipv4Addr = std::array<std::uint8_t, 4>;
// Texts that are exactly four dotted decimal parts 0 to 255.
std::vector<Ipv4Addr> parse_ipv4_hints(std::span<const std::string> hints);

// Exactly four dotted decimal parts 0 to 255, nothing else; a part has no
// sign and no leading zero (so "010" cannot mean 8).
bool parse_ipv4(std::string_view text, Ipv4Addr& out);

}  // namespace hv::collections
