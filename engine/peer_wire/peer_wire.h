#pragma once
// The peer wire codec: the 68-byte handshake, the length-prefixed messages
// and the extension messages (extended handshake, ut_metadata, ut_pex).
// Messages are decoded straight from a ring buffer's two slices, so the
// payload of a piece or a ut_metadata data message may come in two parts
// that borrow the ring's bytes until it is next written.
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/errors/error.h"
#include "engine/meta/id20.h"

namespace hv::engine::wire {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kHandshakeLength = 68;
inline constexpr std::uint64_t kOurReserved = 0x0000000000100000ULL;
inline constexpr std::uint64_t kExtensionBit = 1ULL << 20;
// Our fixed extension ids, announced in our extended handshake.
inline constexpr std::uint8_t kOurUtMetadataId = 3;
inline constexpr std::uint8_t kOurUtPexId = 1;
inline constexpr std::uint32_t kMetadataPieceSize = 16384;

// A codec failure; the text names what was wrong.
class WireError : public Error {
 public:
  using Error::Error;
  ErrorPtr clone() const override { return std::make_shared<WireError>(*this); }
  [[noreturn]] void rethrow() const override { throw *this; }
};

struct Handshake {
  std::uint64_t reserved = 0;
  Id20 info_hash;
  Id20 peer_id;
  bool supports_extended() const { return (reserved & kExtensionBit) != 0; }
};

std::array<std::uint8_t, kHandshakeLength> serialize_handshake(const Id20& info_hash, const Id20& peer_id,
                                                               std::uint64_t reserved = kOurReserved);
// Exactly the first 68 bytes; throws WireError when fewer arrived or the
// protocol string is wrong.
Handshake deserialize_handshake(Bytes bytes);

// Bytes of a payload that may wrap around the ring: first, then second.
struct SplitBytes {
  Bytes first;
  Bytes second;
  std::size_t size() const { return first.size() + second.size(); }
  void copy_to(std::uint8_t* out) const;
  std::vector<std::uint8_t> to_vector() const;
};

struct PeerExtendedMessageIds {
  std::optional<std::uint8_t> ut_metadata;
  std::optional<std::uint8_t> ut_pex;
  bool operator==(const PeerExtendedMessageIds&) const = default;
};

struct ExtendedHandshake {
  PeerExtendedMessageIds m;
  std::optional<std::uint32_t> p;
  std::optional<std::string> v;
  std::optional<std::string> yourip;  // 4 or 16 raw bytes
  std::optional<std::string> ipv6;
  std::optional<std::string> ipv4;
  std::optional<std::uint32_t> reqq;
  std::optional<std::uint32_t> metadata_size;
  std::optional<std::int64_t> complete_ago;
  std::optional<bool> upload_only;
};

std::string yourip_bytes(const boost::asio::ip::address& a);

struct UtMetadata {
  enum class Type : std::uint8_t { Request = 0, Data = 1, Reject = 2 };
  Type type = Type::Request;
  std::uint32_t piece = 0;
  std::uint32_t total_size = 0;  // Data only
  SplitBytes data;               // Data only: borrowed
};

struct UtPex {
  std::vector<boost::asio::ip::tcp::endpoint> added;
  std::vector<boost::asio::ip::tcp::endpoint> dropped;
};

struct KeepAlive {};
struct Choke {};
struct Unchoke {};
struct Interested {};
struct NotInterested {};
struct Have {
  std::uint32_t index = 0;
};
struct Bitfield {
  std::vector<std::uint8_t> bits;  // most significant bit first
};
struct Request {
  std::uint32_t index = 0, begin = 0, length = 0;
  bool operator==(const Request&) const = default;
};
struct Cancel {
  std::uint32_t index = 0, begin = 0, length = 0;
};
struct Piece {
  std::uint32_t index = 0, begin = 0;
  SplitBytes data;  // borrowed
};
// An extended message with an id we did not announce.
struct ExtendedUnknown {
  std::uint8_t id = 0;
  std::uint32_t length = 0;
};

using Message = std::variant<KeepAlive, Choke, Unchoke, Interested, NotInterested, Have, Bitfield, Request, Piece,
                             Cancel, ExtendedHandshake, UtMetadata, UtPex, ExtendedUnknown>;

// Debug form, for trace lines (payload bytes are summarised by length).
std::string describe(const Message& m);

struct Decoded {
  enum class Status { Message, NeedMore, NeedContiguous };
  Status status = Status::NeedMore;
  std::size_t need = 0;      // NeedMore: bytes still missing
  std::size_t total = 0;     // Message, and NeedMore once the length is known: prefix included
  Message message;
};

// Decodes one message from the unread bytes `first` then `second`. Throws
// WireError when the bytes are no valid message.
Decoded decode_message(Bytes first, Bytes second = {});

// Serialises into `out` (cleared first); throws WireError when the message
// cannot be written: its encoded size is above `max_len`, or an extension
// message needs an id the peer has not given us.
void serialize_message(const Message& m, const std::optional<PeerExtendedMessageIds>& peer_ids,
                       std::vector<std::uint8_t>& out, std::size_t max_len);

// The client an Azureus-style peer id ("-XX1234-...") names, when known.
std::optional<std::string> decode_peer_id(const Id20& peer_id);

// A fresh peer id with our client prefix and random bytes.
Id20 generate_peer_id();

std::uint32_t read_be32(const std::uint8_t* p);
void write_be32(std::uint8_t* p, std::uint32_t v);

}  // namespace hv::engine::wire
