/*
 * Reads magnet links into a Magnet, writes them back as text, and turns peer text into endpoints.
 * Magnet::parse cuts the query into key=value parts, decodes each and sorts it by key; hashes go
 * through the hex or base32 reader and file selections through add_selection. Unknown keys and
 * unreadable selection entries are skipped, while a missing or malformed hash, or input beyond the
 * size caps, throws. Peer entries stay plain text in the Magnet, and magnet_peer_endpoint converts
 * them separately.
 */
#include "engine/meta/magnet.h"

#include <cctype>
#include <charconv>
#include <unordered_set>

#include "engine/errors/error.h"
#include "engine/errors/log.h"

namespace hv::engine {

namespace {

constexpr std::string_view kTarget = "engine::meta";
constexpr std::size_t kMaxText = 64 * 1024;
constexpr std::size_t kMaxList = 256;
constexpr std::size_t kMaxSelected = 65536;

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept as it stands, so "100%" comes through unchanged. A
// decoded "%2B" stays a plus even when plus_is_space is set, because it is appended before the
// plus test.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]);
      int l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h << 4 | l);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// 32 characters of 5 bits make exactly 160 bits, so the 20 bytes fill with nothing left over.
std::optional<Id20> from_base32(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  Id20 id;
  std::uint64_t acc = 0;
  int bits = 0;
  std::size_t at = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    acc = acc << 5 | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // Bits already used are not cleared from acc; the cast drops them. After two characters 10
      // bits are held, the top 8 become byte 0 and 2 wait for the next one.
      id.bytes[at++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  return id;
}

std::optional<std::size_t> parse_index(std::string_view s) {
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12x" is refused, as is a number too large for size_t.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One "so" value into `sel`: entries that do not read (an empty one, a
// letter, a range with no end or running backwards) are skipped, since the
// list only narrows what is downloaded; indices already there stay once.
void add_selection(std::string_view v, std::vector<std::size_t>& sel) {
  std::unordered_set<std::size_t> have(sel.begin(), sel.end());
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    auto dash = item.find('-');
    auto a = parse_index(item.substr(0, dash));
    // A single number is a range of one: "4" reads as 4 to 4, and "2-5" as 2 to 5.
    auto b = dash == std::string_view::npos ? a : parse_index(item.substr(dash + 1));
    if (!a || !b || *b < *a) {
      log::debug(kTarget, "skipping a file selection entry of a magnet link", {{"entry", std::string(item)}});
      continue;
    }
    // The span is tested first, so that the + 1 cannot wrap to 0 for a range from 0 to the largest
    // index. The second test counts indices that are already selected too, and runs before
    // anything is added.
    if (*b - *a >= kMaxSelected || sel.size() + (*b - *a + 1) > kMaxSelected)
      throw Error("too many selected files in magnet link");
    // Up to b and no further: with b the largest index, "i <= b" never ends.
    for (std::size_t i = *a;; ++i) {
      if (have.insert(i).second) sel.push_back(i);
      if (i == *b) break;
    }
  }
}

}  // namespace

// Escapes '&', '=', '+' and '%', so that a value survives the split and decoding in Magnet::parse:
// "a b&c" becomes "a%20b%26c". The loop variable is unsigned because std::isalnum and the digit
// lookup need non-negative values.
std::string percent_encode_query(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

Magnet Magnet::parse(std::string_view text) {
  if (text.size() > kMaxText) throw Error("magnet link too long");
  constexpr std::string_view prefix = "magnet:?";
  if (text.size() < prefix.size() || text.substr(0, 7) != "magnet:" || text[7] != '?')
    throw Error("not a magnet link");
  std::string_view query = text.substr(prefix.size());
  Magnet m;
  bool have_hash = false;
  while (!query.empty()) {
    // The split comes before decoding, so an escaped "%26" stays inside its value.
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys are read without regard to case: "XT" and "Dn" are met in the wild.
    std::string key = percent_decode(part.substr(0, eq), false);
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string value = percent_decode(part.substr(eq + 1), true);
    if (key == "xt" || key.rfind("xt.", 0) == 0) {
      constexpr std::string_view btih = "urn:btih:";
      // The first btih hash wins. Other kinds of xt are passed over, and so is a later btih, even
      // a malformed one.
      if (have_hash || value.rfind(btih, 0) != 0) continue;
      std::string_view h = std::string_view(value).substr(btih.size());
      // The length picks the encoding: 40 characters are read as hex, and from_base32 refuses
      // anything but 32.
      auto id = h.size() == 40 ? Id20::from_hex(h) : from_base32(h);
      if (!id) throw Error("invalid info hash in magnet link");
      m.info_hash = *id;
      have_hash = true;
    } else if (key == "tr" || key.rfind("tr.", 0) == 0) {
      if (value.empty()) continue;
      bool dup = false;
      for (const auto& t : m.trackers) dup |= t == value;
      // Repeats are dropped before the cap is tested, so they don't count towards it.
      if (dup) continue;
      if (m.trackers.size() >= kMaxList) throw Error("too many trackers in magnet link");
      m.trackers.push_back(std::move(value));
    } else if (key == "dn") {
      if (!m.name) m.name = std::move(value);
    } else if (key == "x.pe") {
      if (m.peers.size() >= kMaxList) throw Error("too many peers in magnet link");
      m.peers.push_back(std::move(value));
    } else if (key == "so") {
      if (!m.select_only) m.select_only.emplace();
      add_selection(value, *m.select_only);
    }
  }
  // A list with nothing readable in it selects nothing: the link then names
  // no selection at all.
  if (m.select_only && m.select_only->empty()) m.select_only.reset();
  if (!have_hash) throw Error("magnet link has no BitTorrent v1 info hash");
  return m;
}

// The hash is written as hex even if it was read from base32, and select_only is not written.
std::string Magnet::to_string() const {
  std::string out = "magnet:?xt=urn:btih:" + id20_fmt_hex(info_hash);
  if (name) out += "&dn=" + percent_encode_query(*name);
  for (const auto& t : trackers) out += "&tr=" + percent_encode_query(t);
  for (const auto& p : peers) out += "&x.pe=" + percent_encode_query(p);
  return out;
}

std::optional<boost::asio::ip::tcp::endpoint> magnet_peer_endpoint(std::string_view text) {
  // The last colon separates the port, so "[::1]:6881" splits into "[::1]" and 6881.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return std::nullopt;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code bad;
  if (bracketed) {
    auto a = boost::asio::ip::make_address_v6(std::string(host), bad);
    if (bad) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(a, static_cast<unsigned short>(port));
  }
  // Without brackets the host must be a numeric IPv4 address; a host name or a bare IPv6 address
  // gives no endpoint.
  auto a = boost::asio::ip::make_address_v4(std::string(host), bad);
  if (bad) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(a, static_cast<unsigned short>(port));
}

}  // namespace hv::engine
