/*
 * Converts between the bytes of the BitTorrent peer protocol and typed messages, in both
 * directions. A fixed 68-byte handshake has its own pair of functions; everything after it is a
 * four-byte big-endian length followed by an id and a body. Decoding reads from two slices of a
 * receive buffer, and either yields a message, says how many bytes are lacking, or asks for the
 * bytes in one piece. Malformed input throws WireError. Incoming extended messages are matched by
 * our ids, while outgoing ones carry the ids the peer announced.
 */
#include "engine/peer_wire/peer_wire.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "engine/bencode/bencode.h"

namespace hv::engine::wire {

namespace {

// The array also holds a terminating zero; the handshake code uses just the 19 characters before
// it.
constexpr char kProtocol[] = "BitTorrent protocol";
// Limits each output list of a peer exchange message, with IPv4 and IPv6 entries counted together.
constexpr std::size_t kMaxPexEntries = 200;

enum : std::uint8_t {
  kChoke = 0,
  kUnchoke = 1,
  kInterested = 2,
  kNotInterested = 3,
  kHave = 4,
  kBitfield = 5,
  kRequest = 6,
  kPiece = 7,
  kCancel = 8,
  kExtended = 20,
};

// The unread bytes as one logical range over two slices.
struct Ring2 {
  // Positions run through a and then on into b. Nothing here checks bounds, so callers compare
  // with size() first. If a holds 3 bytes, position 4 is b[1].
  Bytes a, b;
  std::size_t size() const { return a.size() + b.size(); }
  std::uint8_t at(std::size_t i) const { return i < a.size() ? a[i] : b[i - a.size()]; }
  // Goes byte by byte because the four bytes may straddle the two slices.
  std::uint32_t be32(std::size_t i) const {
    return (std::uint32_t(at(i)) << 24) | (std::uint32_t(at(i + 1)) << 16) | (std::uint32_t(at(i + 2)) << 8) |
           std::uint32_t(at(i + 3));
  }
  // Needs off + n within size(). With 10 bytes in a, sub(6, 8) gives the last 4 of a as first and
  // the first 4 of b as second. A range wholly in b is returned as first, so a non-empty second
  // always means that the range wraps.
  SplitBytes sub(std::size_t off, std::size_t n) const {
    SplitBytes out;
    if (off >= a.size()) {
      out.first = b.subspan(off - a.size(), n);
      return out;
    }
    const std::size_t in_a = std::min(n, a.size() - off);
    out.first = a.subspan(off, in_a);
    if (n > in_a) out.second = b.subspan(0, n - in_a);
    return out;
  }
  // The range as one view, when it lies in one slice.
  std::optional<std::string_view> contiguous(std::size_t off, std::size_t n) const {
    SplitBytes s = sub(off, n);
    if (!s.second.empty() && !s.first.empty()) return std::nullopt;
    Bytes one = s.first.empty() ? s.second : s.first;
    return std::string_view(reinterpret_cast<const char*>(one.data()), one.size());
  }
};

std::string to_string(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The first entry with this key decides. An extended id is a single byte on the wire, so a value
// outside 1 to 255 counts as not supported instead of failing the handshake.
std::optional<std::uint8_t> ext_id(const bencode::Dict& m, std::string_view key) {
  for (const auto& [k, v] : m) {
    if (k != key) continue;
    const auto* i = v.int_if();
    if (!i || *i <= 0 || *i > 255) return std::nullopt;  // 0 means the peer dropped it
    return static_cast<std::uint8_t>(*i);
  }
  return std::nullopt;
}

// A missing or negative value reads as absent. Large ones are clamped, because a plain cast would
// turn 4294967396 into 100 and let it pass a later size limit.
std::optional<std::uint32_t> u32_of(const bencode::Value& d, std::string_view key) {
  auto i = d.get_int(key);
  if (!i || *i < 0) return std::nullopt;
  // An out-of-range value stays out of range for the checks that follow.
  return static_cast<std::uint32_t>(std::min<std::int64_t>(*i, std::numeric_limits<std::uint32_t>::max()));
}

// Turns decoding errors into WireError, so callers of this module deal with one error type, and
// names the message in the text.
bencode::Value decode_dict(std::string_view payload, const std::string& what) {
  bencode::Value v;
  try {
    v = bencode::decode(payload);
  } catch (const bencode::DecodeError& e) {
    throw WireError("error decoding " + what + ": " + e.what());
  }
  if (!v.is_dict()) throw WireError(what + " is not a dictionary");
  return v;
}

// Only a payload that is no valid dictionary throws; a missing key leaves its field unset. The
// address strings are raw bytes whose length is not checked here.
ExtendedHandshake parse_extended_handshake(std::string_view payload) {
  const bencode::Value v = decode_dict(payload, "extended handshake");
  ExtendedHandshake h;
  if (const auto* m = v.get_dict("m")) {
    h.m.ut_metadata = ext_id(*m, "ut_metadata");
    h.m.ut_pex = ext_id(*m, "ut_pex");
  }
  h.p = u32_of(v, "p");
  if (const auto* s = v.get_string("v")) h.v = *s;
  if (const auto* s = v.get_string("yourip")) h.yourip = *s;
  if (const auto* s = v.get_string("ipv6")) h.ipv6 = *s;
  if (const auto* s = v.get_string("ipv4")) h.ipv4 = *s;
  h.reqq = u32_of(v, "reqq");
  h.metadata_size = u32_of(v, "metadata_size");
  h.complete_ago = v.get_int("complete_ago");
  if (auto u = v.get_int("upload_only")) h.upload_only = *u != 0;
  return h;
}

// Reads packed entries of an address followed by a two-byte port: stride 6 for IPv4, 18 for IPv6.
// A null string adds nothing and an incomplete tail is ignored, so 20 bytes at stride 6 give 3
// entries. The limit looks at out, which may already hold entries from an earlier call.
void parse_compact(const std::string* s, std::size_t stride, std::vector<boost::asio::ip::tcp::endpoint>& out) {
  if (!s) return;
  for (std::size_t off = 0; off + stride <= s->size() && out.size() < kMaxPexEntries; off += stride) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s->data()) + off;
    boost::asio::ip::address addr;
    if (stride == 6) {
      addr = boost::asio::ip::address_v4(read_be32(p));
    } else {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), p, 16);
      addr = boost::asio::ip::address_v6(b);
    }
    // The port is big-endian in the last two bytes of the entry: 0x1A 0xE1 is 6881.
    const auto port = static_cast<std::uint16_t>((p[stride - 2] << 8) | p[stride - 1]);
    out.emplace_back(addr, port);
  }
}

UtPex parse_pex(std::string_view payload) {
  const bencode::Value v = decode_dict(payload, "ut_pex message");
  UtPex pex;
  // Both address families go into one list, IPv4 first. If added fills 150 places, at most 50
  // entries of added6 are kept.
  parse_compact(v.get_string("added"), 6, pex.added);
  parse_compact(v.get_string("added6"), 18, pex.added);
  parse_compact(v.get_string("dropped"), 6, pex.dropped);
  parse_compact(v.get_string("dropped6"), 18, pex.dropped);
  return pex;
}

// Checks a length against what the id allows, as soon as the id is known, so
// a bogus length is refused before its bytes are waited for.
void check_length(std::uint8_t id, std::uint32_t len) {
  auto bad = [&] {
    throw WireError("invalid length " + std::to_string(len) + " for message id " + std::to_string(id));
  };
  // The length counts the id byte but not the four prefix bytes. A have is 1 + 4, a request or
  // cancel 1 + 12, a piece at least 1 + 8 with an empty block, and an extended message at least
  // the id and the extended id.
  switch (id) {
    case kChoke:
    case kUnchoke:
    case kInterested:
    case kNotInterested:
      if (len != 1) bad();
      break;
    case kHave:
      if (len != 5) bad();
      break;
    case kRequest:
    case kCancel:
      if (len != 13) bad();
      break;
    case kPiece:
      if (len < 9) bad();
      break;
    // The right size depends on the torrent's piece count, which is not known here.
    case kBitfield:
      break;
    case kExtended:
      if (len < 2) bad();
      break;
    default:
      throw WireError("unsupported message id " + std::to_string(id));
  }
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 24));
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

// len must cover the id and the whole body, but not the four bytes of the length itself.
void put_header(std::vector<std::uint8_t>& out, std::uint32_t len, std::uint8_t id) {
  put32(out, len);
  out.push_back(id);
}

void put_bytes(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// The 2 stands for the message id and the extended id. A 25-byte dictionary without data thus has
// length 27 and takes 31 bytes in all. The sum is checked as size_t before it is narrowed to the
// 32-bit field.
void put_extended(std::vector<std::uint8_t>& out, std::uint8_t ext, std::string_view dict, const SplitBytes* data) {
  const std::size_t len = 2 + dict.size() + (data ? data->size() : 0);
  if (len > std::numeric_limits<std::uint32_t>::max()) throw WireError("extended message too long");
  put_header(out, static_cast<std::uint32_t>(len), kExtended);
  out.push_back(ext);
  put_bytes(out, dict);
  if (data) {
    out.insert(out.end(), data->first.begin(), data->first.end());
    out.insert(out.end(), data->second.begin(), data->second.end());
  }
}

// Reverse of parse_compact for one address family; endpoints of the other family are skipped.
// Calling it twice on the same list splits it into the two strings the message needs.
std::string compact(const std::vector<boost::asio::ip::tcp::endpoint>& eps, bool v6) {
  std::string s;
  for (const auto& e : eps) {
    if (e.address().is_v6() != v6) continue;
    if (v6) {
      auto b = e.address().to_v6().to_bytes();
      s.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      auto b = e.address().to_v4().to_bytes();
      s.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    s.push_back(char(e.port() >> 8));
    s.push_back(char(e.port() & 0xff));
  }
  return s;
}

// Unset fields are left out entirely, but m is written even when it is empty.
std::string encode_extended_handshake(const ExtendedHandshake& h) {
  bencode::Dict m;
  if (h.m.ut_metadata) m.emplace_back("ut_metadata", std::int64_t{*h.m.ut_metadata});
  if (h.m.ut_pex) m.emplace_back("ut_pex", std::int64_t{*h.m.ut_pex});
  bencode::Dict d;
  d.emplace_back("m", std::move(m));
  if (h.p) d.emplace_back("p", std::int64_t{*h.p});
  if (h.v) d.emplace_back("v", *h.v);
  if (h.yourip) d.emplace_back("yourip", *h.yourip);
  if (h.ipv6) d.emplace_back("ipv6", *h.ipv6);
  if (h.ipv4) d.emplace_back("ipv4", *h.ipv4);
  if (h.reqq) d.emplace_back("reqq", std::int64_t{*h.reqq});
  if (h.metadata_size) d.emplace_back("metadata_size", std::int64_t{*h.metadata_size});
  if (h.complete_ago) d.emplace_back("complete_ago", *h.complete_ago);
  if (h.upload_only) d.emplace_back("upload_only", std::int64_t{*h.upload_only ? 1 : 0});
  return bencode::encode(bencode::Value(std::move(d)));
}

}  // namespace

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

void write_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// out must have room for size() bytes. Empty slices are skipped because memcpy may not be given a
// null pointer, even for zero bytes.
void SplitBytes::copy_to(std::uint8_t* out) const {
  if (!first.empty()) std::memcpy(out, first.data(), first.size());
  if (!second.empty()) std::memcpy(out + first.size(), second.data(), second.size());
}

// Gives an owned copy that stays valid after the underlying buffer is reused.
std::vector<std::uint8_t> SplitBytes::to_vector() const {
  std::vector<std::uint8_t> v(size());
  copy_to(v.data());
  return v;
}

// Layout: one length byte, 19 bytes of protocol name, 8 reserved bytes at offset 20, the info hash
// at 28 and the peer id at 48, 68 bytes together. The reserved bits go out most significant byte
// first.
std::array<std::uint8_t, kHandshakeLength> serialize_handshake(const Id20& info_hash, const Id20& peer_id,
                                                               std::uint64_t reserved) {
  std::array<std::uint8_t, kHandshakeLength> out{};
  out[0] = 19;
  std::memcpy(out.data() + 1, kProtocol, 19);
  for (int i = 0; i < 8; ++i) out[20 + i] = std::uint8_t(reserved >> (56 - 8 * i));
  std::memcpy(out.data() + 28, info_hash.bytes.data(), 20);
  std::memcpy(out.data() + 48, peer_id.bytes.data(), 20);
  return out;
}

// Looks at the first 68 bytes and ignores what follows, since messages may already be queued
// behind the handshake. The info hash is returned without being compared to an expected one.
Handshake deserialize_handshake(Bytes b) {
  if (b.size() < kHandshakeLength)
    throw WireError("not enough bytes for a handshake: " + std::to_string(b.size()) + " < 68");
  if (b[0] != 19 || std::memcmp(b.data() + 1, kProtocol, 19) != 0) throw WireError("invalid protocol string");
  Handshake h;
  for (int i = 0; i < 8; ++i) h.reserved = (h.reserved << 8) | b[20 + i];
  std::memcpy(h.info_hash.bytes.data(), b.data() + 28, 20);
  std::memcpy(h.peer_id.bytes.data(), b.data() + 48, 20);
  return h;
}

// Network-order bytes without a port; the length, 4 or 16, tells the family.
std::string yourip_bytes(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  auto b = a.to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Consumes nothing itself: total tells the caller how many bytes the message occupies. Piece data
// and ut_metadata data stay views into the slices passed in, so those bytes must remain untouched
// while the message is in use.
Decoded decode_message(Bytes first, Bytes second) {
  if (first.empty()) std::swap(first, second);
  const Ring2 r{first, second};
  Decoded out;
  const std::size_t avail = r.size();
  if (avail < 4) {
    // The length prefix itself is incomplete. With 1 byte at hand, 3 more are needed before
    // anything can be said about the message.
    out.need = 4 - avail;
    return out;
  }
  const std::uint32_t len = r.be32(0);
  // Widened before the addition, so a length near the 32-bit maximum does not wrap to a tiny
  // total.
  out.total = std::size_t(len) + 4;
  // Runs as soon as the id byte is there. Any message with a body that gets past the next test has
  // at least 5 bytes and has therefore been checked, which is why the fixed offsets and the
  // subtractions from len below stay in range.
  if (len > 0 && avail >= 5) check_length(r.at(4), len);
  if (avail < out.total) {
    out.need = out.total - avail;
    return out;
  }
  out.status = Decoded::Status::Message;
  // A bare zero length is the keep-alive; it has no id byte to read.
  if (len == 0) {
    out.message = KeepAlive{};
    return out;
  }
  const std::uint8_t id = r.at(4);
  switch (id) {
    case kChoke:
      out.message = Choke{};
      break;
    case kUnchoke:
      out.message = Unchoke{};
      break;
    case kInterested:
      out.message = Interested{};
      break;
    case kNotInterested:
      out.message = NotInterested{};
      break;
    case kHave:
      out.message = Have{r.be32(5)};
      break;
    case kBitfield:
      // Copied out, unlike the piece data below, so it does not depend on the receive buffer.
      out.message = Bitfield{r.sub(5, len - 1).to_vector()};
      break;
    case kRequest:
      out.message = Request{r.be32(5), r.be32(9), r.be32(13)};
      break;
    case kCancel:
      out.message = Cancel{r.be32(5), r.be32(9), r.be32(13)};
      break;
    case kPiece:
      out.message = Piece{r.be32(5), r.be32(9), r.sub(13, len - 9)};
      break;
    case kExtended: {
      const std::uint8_t ext = r.at(5);
      // The payload starts at offset 6, after the prefix, the message id and the extended id, and
      // the last two are part of len.
      const std::size_t plen = len - 2;
      // Extended id 0 is reserved for the handshake. For the others the sender uses the number its
      // receiver announced, so our own constants apply here.
      if (ext == 0 || ext == kOurUtPexId) {
        auto payload = r.contiguous(6, plen);
        if (!payload) {
          // The decoder needs one view. The caller has to make the bytes contiguous and decode
          // again; nothing has been consumed.
          out.status = Decoded::Status::NeedContiguous;
          return out;
        }
        if (ext == 0)
          out.message = parse_extended_handshake(*payload);
        else
          out.message = parse_pex(*payload);
      } else if (ext == kOurUtMetadataId) {
        // The dictionary must be contiguous; the data after it may wrap.
        const SplitBytes whole = r.sub(6, plen);
        // Only the part before the wrap is offered to the decoder, which is usually enough as the
        // dictionary comes first.
        const std::string_view head(reinterpret_cast<const char*>(whole.first.data()), whole.first.size());
        bencode::Value v;
        std::size_t used = 0;
        try {
          v = bencode::decode_prefix(head, used);
        } catch (const bencode::DecodeError& e) {
          // If the payload wraps, the failure may just mean that the dictionary was cut at the
          // slice boundary, so it is retried in one piece. If it does not wrap, the input really
          // is malformed.
          if (!whole.second.empty()) {
            out.status = Decoded::Status::NeedContiguous;
            return out;
          }
          throw WireError(std::string("error decoding ut_metadata: ") + e.what());
        }
        if (!v.is_dict()) throw WireError("ut_metadata message is not a dictionary");
        auto type = v.get_int("msg_type");
        auto piece = v.get_int("piece");
        if (!type || !piece || *piece < 0 || *piece > std::numeric_limits<std::uint32_t>::max())
          throw WireError("ut_metadata message without msg_type or piece");
        UtMetadata um;
        um.piece = static_cast<std::uint32_t>(*piece);
        if (*type == 0) {
          um.type = UtMetadata::Type::Request;
        } else if (*type == 1) {
          um.type = UtMetadata::Type::Data;
          // A missing total_size becomes 0 and is not an error.
          um.total_size = u32_of(v, "total_size").value_or(0);
          // The data is whatever follows the dictionary. A 45-byte dictionary puts it at offset
          // 51, and its length is plen - 45. It may wrap, so it stays a pair of slices.
          um.data = r.sub(6 + used, plen - used);
        } else if (*type == 2) {
          um.type = UtMetadata::Type::Reject;
        } else {
          throw WireError("unknown ut_metadata msg_type " + std::to_string(*type));
        }
        out.message = um;
      } else {
        // An unknown extended id is reported and not refused; total still lets the caller step
        // over its body.
        out.message = ExtendedUnknown{ext, len};
      }
      break;
    }
    default:
      throw WireError("unsupported message id " + std::to_string(id));
  }
  return out;
}

// Replaces the contents of out. max_len covers the whole message with its length prefix. peer_ids
// matters only for ut_metadata and ut_pex. After a throw out may hold a partial message and must
// not be sent.
void serialize_message(const Message& m, const std::optional<PeerExtendedMessageIds>& peer_ids,
                       std::vector<std::uint8_t>& out, std::size_t max_len) {
  out.clear();
  std::visit(
      [&](const auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, KeepAlive>) {
          put32(out, 0);
        } else if constexpr (std::is_same_v<T, Choke>) {
          put_header(out, 1, kChoke);
        } else if constexpr (std::is_same_v<T, Unchoke>) {
          put_header(out, 1, kUnchoke);
        } else if constexpr (std::is_same_v<T, Interested>) {
          put_header(out, 1, kInterested);
        } else if constexpr (std::is_same_v<T, NotInterested>) {
          put_header(out, 1, kNotInterested);
        } else if constexpr (std::is_same_v<T, Have>) {
          put_header(out, 5, kHave);
          put32(out, msg.index);
        } else if constexpr (std::is_same_v<T, Bitfield>) {
          // The 5 is the length prefix plus the id. Testing before the copy avoids growing out for
          // a message that would be refused anyway.
          if (msg.bits.size() + 5 > max_len) throw WireError("bitfield of " + std::to_string(msg.bits.size()) +
                                                             " bytes does not fit the write buffer");
          put_header(out, static_cast<std::uint32_t>(msg.bits.size() + 1), kBitfield);
          out.insert(out.end(), msg.bits.begin(), msg.bits.end());
        } else if constexpr (std::is_same_v<T, Request> || std::is_same_v<T, Cancel>) {
          put_header(out, 13, std::is_same_v<T, Request> ? kRequest : kCancel);
          put32(out, msg.index);
          put32(out, msg.begin);
          put32(out, msg.length);
        } else if constexpr (std::is_same_v<T, Piece>) {
          // The 13 is the length prefix, the id and the two 32-bit fields in front of the block.
          if (msg.data.size() + 13 > max_len) throw WireError("piece does not fit the write buffer");
          put_header(out, static_cast<std::uint32_t>(msg.data.size() + 9), kPiece);
          put32(out, msg.index);
          put32(out, msg.begin);
          out.insert(out.end(), msg.data.first.begin(), msg.data.first.end());
          out.insert(out.end(), msg.data.second.begin(), msg.data.second.end());
        } else if constexpr (std::is_same_v<T, ExtendedHandshake>) {
          // Id 0 is fixed by the protocol, so this message can go out before the peer's ids are
          // known.
          put_extended(out, 0, encode_extended_handshake(msg), nullptr);
        } else if constexpr (std::is_same_v<T, UtMetadata>) {
          // The peer picks the number under which it accepts this message, so there is nothing to
          // write until its handshake has named one.
          if (!peer_ids || !peer_ids->ut_metadata)
            throw WireError("need peer's handshake to serialize ut_metadata, or peer does't support ut_metadata");
          bencode::Dict d;
          d.emplace_back("msg_type", std::int64_t{static_cast<int>(msg.type)});
          d.emplace_back("piece", std::int64_t{msg.piece});
          if (msg.type == UtMetadata::Type::Data) d.emplace_back("total_size", std::int64_t{msg.total_size});
          put_extended(out, *peer_ids->ut_metadata, bencode::encode(bencode::Value(std::move(d))),
                       msg.type == UtMetadata::Type::Data ? &msg.data : nullptr);
        } else if constexpr (std::is_same_v<T, UtPex>) {
          if (!peer_ids || !peer_ids->ut_pex)
            throw WireError("need peer's handshake to serialize ut_pex, or peer does't support ut_pex");
          bencode::Dict d;
          d.emplace_back("added", compact(msg.added, false));
          d.emplace_back("added6", compact(msg.added, true));
          d.emplace_back("dropped", compact(msg.dropped, false));
          d.emplace_back("dropped6", compact(msg.dropped, true));
          put_extended(out, *peer_ids->ut_pex, bencode::encode(bencode::Value(std::move(d))), nullptr);
        } else {
          // A received unknown message keeps only its id and length, so there is no body to write
          // back.
          throw WireError("cannot serialize an unknown extended message");
        }
      },
      m);
  // Catches the kinds without a check of their own, such as an extended handshake or peer exchange
  // whose size is known only after encoding.
  if (out.size() > max_len)
    throw WireError("message of " + std::to_string(out.size()) + " bytes does not fit the write buffer of " +
                    std::to_string(max_len));
}

// One-line text for logs. Bulk contents such as bitfields, blocks and peer lists appear only as
// their sizes.
std::string describe(const Message& m) {
  return std::visit(
      [](const auto& msg) -> std::string {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, KeepAlive>) return "KeepAlive";
        else if constexpr (std::is_same_v<T, Choke>) return "Choke";
        else if constexpr (std::is_same_v<T, Unchoke>) return "Unchoke";
        else if constexpr (std::is_same_v<T, Interested>) return "Interested";
        else if constexpr (std::is_same_v<T, NotInterested>) return "NotInterested";
        else if constexpr (std::is_same_v<T, Have>) return "Have(" + std::to_string(msg.index) + ")";
        else if constexpr (std::is_same_v<T, Bitfield>) return "Bitfield(len=" + std::to_string(msg.bits.size()) + ")";
        else if constexpr (std::is_same_v<T, Request> || std::is_same_v<T, Cancel>)
          return std::string(std::is_same_v<T, Request> ? "Request" : "Cancel") + "(index=" +
                 std::to_string(msg.index) + ", offset=" + std::to_string(msg.begin) +
                 ", size=" + std::to_string(msg.length) + ")";
        else if constexpr (std::is_same_v<T, Piece>)
          return "Piece(index=" + std::to_string(msg.index) + ", offset=" + std::to_string(msg.begin) +
                 ", len=" + std::to_string(msg.data.size()) + ")";
        else if constexpr (std::is_same_v<T, ExtendedHandshake>)
          return "ExtendedHandshake(metadata_size=" +
                 (msg.metadata_size ? std::to_string(*msg.metadata_size) : std::string("none")) + ")";
        else if constexpr (std::is_same_v<T, UtMetadata>)
          return "UtMetadata(type=" + std::to_string(static_cast<int>(msg.type)) +
                 ", piece=" + std::to_string(msg.piece) + ", len=" + std::to_string(msg.data.size()) + ")";
        else if constexpr (std::is_same_v<T, UtPex>)
          return "UtPex(added=" + std::to_string(msg.added.size()) + ", dropped=" + std::to_string(msg.dropped.size()) +
                 ")";
        else return "ExtendedUnknown(id=" + std::to_string(msg.id) + ")";
      },
      m);
}

// Understands ids of the form dash, two-letter code, four version characters, dash. An id starting
// with -LT20A0- gives "libtorrent 20A0". The code is case-sensitive, as LT and lt are different
// entries, and the version characters are copied unchanged. Another layout or an unlisted code
// gives nullopt.
std::optional<std::string> decode_peer_id(const Id20& id) {
  const auto& b = id.bytes;
  if (b[0] != '-' || b[7] != '-') return std::nullopt;
  static const struct {
    const char* code;
    const char* name;
  } kClients[] = {{"AZ", "Vuze"},     {"BI", "BiglyBT"},  {"DE", "Deluge"},        {"KT", "KTorrent"},
                  {"LT", "libtorrent"}, {"lt", "libTorrent"}, {"qB", "qBittorrent"}, {"TR", "Transmission"},
                  {"UT", "uTorrent"}, {"UM", "uTorrent Mac"}, {"UW", "uTorrent Web"}, {"WW", "WebTorrent"},
                  {"HV", "Halvane"}};
  for (const auto& c : kClients) {
    if (b[1] == std::uint8_t(c.code[0]) && b[2] == std::uint8_t(c.code[1])) {
      std::string ver;
      for (int i = 3; i < 7; ++i) ver.push_back(static_cast<char>(b[i]));
      return std::string(c.name) + " " + ver;
    }
  }
  return std::nullopt;
}

// Eight fixed bytes in the form decode_peer_id understands, then twelve random ones. Each call
// gives a new id, so a caller that needs a stable identity must keep the result.
Id20 generate_peer_id() {
  Id20 id;
  std::memcpy(id.bytes.data(), "-HV0152-", 8);
  std::random_device rd;
  for (int i = 8; i < 20; ++i) id.bytes[i] = static_cast<std::uint8_t>(rd());
  return id;
}

}  // namespace hv::engine::wire
