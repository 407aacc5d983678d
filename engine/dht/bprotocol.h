#pragma once
// KRPC messages of the mainline DHT (with the IPv6 "want"/"nodes6"
// additions): the in-memory model, the encoder and the datagram decoder.
// Stateless; safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/dht/types.h"

namespace hv::dht {

enum class Want { V4, V6, Both, None };

struct PingRequest {
  Id20 id;
  bool operator==(const PingRequest&) const = default;
};

struct FindNodeRequest {
  Id20 id;
  Id20 target;
  std::optional<Want> want;
  bool operator==(const FindNodeRequest&) const = default;
};

struct GetPeersRequest {
  Id20 id;
  Id20 info_hash;
  std::optional<Want> want;
  bool operator==(const GetPeersRequest&) const = default;
};

struct AnnouncePeer {
  Id20 id;
  std::uint8_t implied_port = 0;
  Id20 info_hash;
  std::uint16_t port = 0;
  std::string token;
  bool operator==(const AnnouncePeer&) const = default;
};

struct Response {
  std::optional<std::vector<SocketAddr>> values;
  Id20 id;
  // Compact node lists kept as received: 26-byte (IPv4) or 38-byte (IPv6) entries.
  std::optional<std::string> nodes;
  std::optional<std::string> nodes6;
  std::optional<std::string> token;
  bool operator==(const Response&) const = default;
};

struct ErrorDescription {
  std::int32_t code = 0;
  std::string description;
  bool operator==(const ErrorDescription&) const = default;
};

using MessageKind = std::variant<ErrorDescription, GetPeersRequest, FindNodeRequest, Response,
                                 PingRequest, AnnouncePeer>;

struct Message {
  MessageKind kind;
  std::string transaction_id;
  std::optional<std::string> version;
  std::optional<SocketAddr> ip;
  bool operator==(const Message&) const = default;
};

bool is_query(const Message& m);

// One node entry of a compact node list.
struct CompactNode {
  Id20 id;
  SocketAddr addr;
  bool operator==(const CompactNode&) const = default;
};
// Splits "nodes" (v6 = false) or "nodes6" (v6 = true); a short tail is ignored.
std::vector<CompactNode> split_nodes(std::string_view list, bool v6);
void append_node(std::string& list, const Id20& id, const SocketAddr& addr);

// Appends the bencoded message to `out`. Unset optional fields are left out.
void serialize_message(const Message& m, std::string& out);

// Decodes one datagram. On failure returns nothing and sets `error`.
std::optional<Message> deserialize_message(std::string_view datagram, std::string* error = nullptr);
// The transaction id of a well-formed query whose method we do not know
// (it gets a "Method Unknown" error); none for anything else.
std::optional<std::string> unknown_method_query(std::string_view datagram);

// KRPC error codes we answer with.
inline constexpr std::int32_t kKrpcProtocolError = 203;
inline constexpr std::int32_t kKrpcMethodUnknown = 204;

// Nesting allowed inside skipped values; deeper input fails the decode.
inline constexpr std::size_t kMaxSkipDepth = 32;

// Debug forms used in log lines.
std::string debug_string(const Message& m);
std::string debug_string(const MessageKind& k);
std::string debug_string(const Response& r);
std::string debug_string(const ErrorDescription& e);
std::string debug_string(const AnnouncePeer& a);
std::string debug_bytes(std::string_view bytes);

}  // namespace hv::dht
