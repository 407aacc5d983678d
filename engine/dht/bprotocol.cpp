/*
 * Converts DHT messages between typed records and bencoded datagrams, and renders them as text for
 * diagnostics. Decoding reads the same datagram twice: the first pass checks the envelope and
 * notes which parts are present while skipping the query and response bodies, and the second
 * decodes the body once the message type and method are known. Inner readers report bad input by
 * throwing, and the public decoding functions turn that into an empty result. Raw envelope fields
 * are views into the datagram, which must outlive them; the finished message owns copies.
 */
#include "engine/dht/bprotocol.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <stdexcept>

#include "engine/bencode/bencode.h"

namespace hv::dht {
namespace {

// ---------------------------------------------------------------- encoding
// Members are written in sorted key order, unset fields left out.

using bencode::Writer;

// Want::None writes an empty list, which differs from leaving the key out, and read_want turns it
// back into None. Both gives 4:wantl2:n42:n6e.
void put_want(Writer& w, const std::optional<Want>& want) {
  if (!want) return;
  w.string("want").list();
  if (*want == Want::V4 || *want == Want::Both) w.string("n4");
  if (*want == Want::V6 || *want == Want::Both) w.string("n6");
  w.end();
}

// The numbers are positions in the MessageKind variant, so reordering its alternatives would send
// wrong method names. A null name marks a response or an error, and serialize_message relies on
// that to leave out the query keys.
const char* method_name(const MessageKind& k) {
  switch (k.index()) {
    case 1: return "get_peers";
    case 2: return "find_node";
    case 4: return "ping";
    case 5: return "announce_peer";
    default: return nullptr;
  }
}

// A kind without a branch here would produce an empty dictionary; serialize_message calls this
// only for kinds that have a method name.
void put_arguments(Writer& w, const MessageKind& k) {
  w.dict();
  if (auto* p = std::get_if<PingRequest>(&k)) {
    w.string("id").string(p->id.as_view());
  } else if (auto* f = std::get_if<FindNodeRequest>(&k)) {
    w.string("id").string(f->id.as_view());
    w.string("target").string(f->target.as_view());
    put_want(w, f->want);
  } else if (auto* g = std::get_if<GetPeersRequest>(&k)) {
    w.string("id").string(g->id.as_view());
    w.string("info_hash").string(g->info_hash.as_view());
    put_want(w, g->want);
  } else if (auto* a = std::get_if<AnnouncePeer>(&k)) {
    w.string("id").string(a->id.as_view());
    w.string("implied_port").integer(a->implied_port);
    w.string("info_hash").string(a->info_hash.as_view());
    w.string("port").integer(a->port);
    w.string("token").string(a->token);
  }
  w.end();
}

void put_optional(Writer& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.string(key).string(*value);
}

void put_response(Writer& w, const Response& r) {
  w.dict();
  w.string("id").string(r.id.as_view());
  put_optional(w, "nodes", r.nodes);
  put_optional(w, "nodes6", r.nodes6);
  put_optional(w, "token", r.token);
  // An engaged but empty list is still written, so a reader can tell it from no values at all.
  if (r.values) {
    w.string("values").list();
    for (const auto& v : *r.values) w.string(v.compact());
    w.end();
  }
  w.end();
}

// ---------------------------------------------------------------- decoding

struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Takes the one way out for a broken record rule; the thrown type stays inside this source and is
// caught by the public decoding functions.
[[noreturn]] void fail(std::string text) { throw DecodeFailure(std::move(text)); }

enum class MessageType { Request, Response, Error };

const char* type_name(MessageType t) {
  switch (t) {
    case MessageType::Request: return "Request";
    case MessageType::Response: return "Response";
    default: return "Error";
  }
}

// Tokens come from the engine's lenient reader; what follows are the record
// rules: which keys, types, lengths and ranges a datagram may have.
using bencode::Reader;
using Token = bencode::Reader::Token;

// Peeking at a token doesn't consume it, so asking again here names the same token that the failed
// check saw.
std::string found_text(const Reader& r) {
  switch (r.next()) {
    case Token::Eof: return "unexpected end of input";
    case Token::Integer: return "integer";
    case Token::List: return "sequence";
    case Token::Dict: return "map";
    case Token::String: return "byte array";
    default: return "invalid byte " + debug_bytes(r.input().substr(r.pos(), 1));
  }
}

[[noreturn]] void fail_type(const Reader& r, std::string_view expected) {
  // Input that ends early gets its own message, not one about a wrong type.
  if (r.at_eof()) fail("unexpected end of input");
  fail("invalid type: " + found_text(r) + ", expected " + std::string(expected));
}

std::string_view read_bytes(Reader& r, std::string_view expected = "a byte string") {
  if (r.next() != Token::String) fail_type(r, expected);
  return r.string();
}

// Steps inside a list or dictionary; the caller must then read until end() reports the closing
// mark.
void enter(Reader& r, Token kind, std::string_view expected) {
  if (r.next() != kind) fail_type(r, expected);
  r.enter();
}

// An unsigned integer no larger than `max`, leading zeros allowed; larger
// values are refused rather than wrapped.
std::uint64_t read_unsigned(Reader& r, std::uint64_t max, std::string_view what) {
  if (r.next() != Token::Integer) fail_type(r, what);
  std::string_view text = r.integer_text();
  if (text.empty()) fail("invalid integer, expected " + std::string(what));
  std::uint64_t v = 0;
  for (char ch : text) {
    // A sign is not a digit, so "-1" is refused here.
    if (ch < '0' || ch > '9') fail("invalid integer, expected " + std::string(what));
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    // Checked after every digit, so v never exceeds max before the next multiplication and can't
    // overflow. With max 65535, the text 65536 fails at its last digit, and a long run of nines
    // fails at its fifth.
    if (v > max) fail("invalid value: integer out of range, expected " + std::string(what));
  }
  return v;
}

// A 32-bit integer with an optional sign, either '-' or '+'.
std::int32_t read_i32(Reader& r, std::string_view what) {
  if (r.next() != Token::Integer) fail_type(r, what);
  std::string_view text = r.integer_text();
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    // The sign is kept aside and applied after the digits; a sign with no digits behind it is
    // refused below.
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) fail("invalid integer, expected " + std::string(what));
  long long v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') fail("invalid integer, expected " + std::string(what));
    v = v * 10 + (ch - '0');
    // Allows one more than the largest positive value, because -2147483648 is valid. The unsigned
    // form 2147483648 passes here and is refused once the sign is known.
    if (v > 2147483648LL) fail("invalid value: integer out of range, expected " + std::string(what));
  }
  if (neg) v = -v;
  if (v > 2147483647LL) fail("invalid value: integer out of range, expected " + std::string(what));
  return static_cast<std::int32_t>(v);
}

// Bounds the nesting of ignored values, so a deeply nested unknown key can't drive the reader
// arbitrarily deep.
void skip_value(Reader& r) { r.skip(kMaxSkipDepth); }

[[noreturn]] void missing(std::string_view key) {
  fail("missing field `" + std::string(key) + "`");
}

// Walks one dictionary whose known keys are `keys`: each may stand once, and
// `read(i)` decodes the value of keys[i] (the repeat is refused before its
// value is read); the values of other keys are skipped. Returns the keys seen.
template <std::size_t N, class F>
std::bitset<N> walk_dict(Reader& r, std::string_view record, const std::array<std::string_view, N>& keys,
                         F&& read) {
  // Keys may come in any order, unlike in the encoder. The callback must consume exactly one
  // value, or the next read would take the rest of that value for a key.
  enter(r, Token::Dict, record);
  std::bitset<N> seen;
  while (!r.end()) {
    std::string_view key = read_bytes(r, "a byte string key");
    auto known = std::find(keys.begin(), keys.end(), key);
    if (known == keys.end()) {
      skip_value(r);
      continue;
    }
    const auto i = static_cast<std::size_t>(known - keys.begin());
    if (seen.test(i)) fail("duplicate field `" + std::string(key) + "`");
    seen.set(i);
    read(i);
  }
  // Required keys aren't checked here; the caller tests the returned bits and knows which may be
  // absent.
  return seen;
}

Id20 read_id(Reader& c) {
  std::string_view s = read_bytes(c, "a byte array of length 20");
  // The length is settled before the id is built, so from_bytes gets exactly 20 bytes.
  if (s.size() != 20)
    fail("invalid length " + std::to_string(s.size()) + ", expected a byte array of length 20");
  return Id20::from_bytes(s);
}

const char* kAddrExpect = "18 bytes for SocketAddrV6 or 6 bytes for SocketAddrV4";

SocketAddr read_compact_addr(Reader& c) {
  std::string_view s = read_bytes(c, kAddrExpect);
  // The byte length alone picks the address family: 6 bytes is IPv4, 18 is IPv6, anything else is
  // refused.
  auto a = SocketAddr::from_compact(s);
  if (!a) fail("invalid length " + std::to_string(s.size()) + ", expected " + kAddrExpect);
  return *a;
}

Want read_want(Reader& r) {
  enter(r, Token::List, "a list of byte strings");
  bool v4 = false, v6 = false;
  while (!r.end()) {
    std::string_view s = read_bytes(r, "a byte string");
    // Strings other than n4 and n6 are ignored, so a list holding only unknown ones yields
    // Want::None, not an error.
    if (s == "n4") v4 = true;
    if (s == "n6") v6 = true;
  }
  if (v4 && v6) return Want::Both;
  if (v4) return Want::V4;
  if (v6) return Want::V6;
  return Want::None;
}

const char* kErrorListExpect = "a list of a 32-bit integer and a string";

ErrorDescription read_error(Reader& r) {
  enter(r, Token::List, kErrorListExpect);
  ErrorDescription e;
  // The closing mark is peeked at before each element, so a short list is reported by its length
  // and not as a wrong type.
  if (r.next() == Token::End) fail(std::string("invalid length 0, expected ") + kErrorListExpect);
  e.code = read_i32(r, kErrorListExpect);
  if (r.next() == Token::End) fail(std::string("invalid length 1, expected ") + kErrorListExpect);
  e.description = std::string(read_bytes(r, kErrorListExpect));
  // Any further element is refused and reported as length 3, however many follow.
  if (!r.end()) fail(std::string("invalid length 3, expected ") + kErrorListExpect);
  return e;
}

// An entry is a 20-byte id plus a compact address: 26 bytes for IPv4, 38 for IPv6. At 26, a string
// of 52 bytes holds two nodes, one of 50 is refused, and an empty one is accepted. The string
// stays packed until split_nodes takes it apart.
std::string read_node_list(Reader& c, std::size_t entry) {
  std::string_view s = read_bytes(c);
  if (s.size() % entry != 0)
    fail("invalid length " + std::to_string(s.size()) + ", expected " + std::to_string(entry) +
         " bytes");
  return std::string(s);
}

const char* kPortExpect = "a port from 1 to 65535";

// ---- argument and response records

PingRequest read_ping(Reader& c) {
  PingRequest r;
  static constexpr std::array<std::string_view, 1> keys = {"id"};
  auto seen = walk_dict(c, "struct PingRequest", keys, [&](std::size_t) { r.id = read_id(c); });
  if (!seen.test(0)) missing("id");
  return r;
}

// find_node and get_peers share one layout and differ only in the name of the second key and the
// field it fills. The key array can't be static, since the name varies by call.
template <class R>
R read_search(Reader& c, std::string_view record, std::string_view target_key) {
  R r;
  const std::array<std::string_view, 3> keys = {"id", target_key, "want"};
  auto seen = walk_dict(c, record, keys, [&](std::size_t i) {
    switch (i) {
      case 0: r.id = read_id(c); break;
      case 1:
        if constexpr (std::is_same_v<R, FindNodeRequest>)
          r.target = read_id(c);
        else
          r.info_hash = read_id(c);
        break;
      default: r.want = read_want(c); break;
    }
  });
  if (!seen.test(0)) missing("id");
  if (!seen.test(1)) missing(target_key);
  return r;
}

AnnouncePeer read_announce(Reader& c) {
  AnnouncePeer r;
  static constexpr std::array<std::string_view, 5> keys = {"id", "implied_port", "info_hash", "port", "token"};
  auto seen = walk_dict(c, "struct AnnouncePeer", keys, [&](std::size_t i) {
    switch (i) {
      case 0: r.id = read_id(c); break;
      // The limit of 255 makes the narrowing cast exact.
      case 1: r.implied_port = static_cast<std::uint8_t>(read_unsigned(c, 255, "u8")); break;
      case 2: r.info_hash = read_id(c); break;
      case 3: {
        auto v = read_unsigned(c, 65535, kPortExpect);
        // Port 0 is refused even when implied_port is set, whichever of the two comes first.
        if (v == 0) fail(std::string("invalid value: integer `0`, expected ") + kPortExpect);
        r.port = static_cast<std::uint16_t>(v);
        break;
      }
      default: r.token = std::string(read_bytes(c)); break;
    }
  });
  // implied_port is optional in the protocol: absent means 0.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (i != 1 && !seen.test(i)) missing(keys[i]);
  return r;
}

Response read_response(Reader& c) {
  Response r;
  // The order only fixes the indexes used below, so the required id is index 1; it says nothing
  // about the order in the datagram.
  static constexpr std::array<std::string_view, 5> keys = {"values", "id", "nodes", "nodes6", "token"};
  auto seen = walk_dict(c, "struct Response", keys, [&](std::size_t i) {
    switch (i) {
      case 0: {
        enter(c, Token::List, "a list of compact socket addresses");
        std::vector<SocketAddr> v;
        while (!c.end()) v.push_back(read_compact_addr(c));
        // Assigned even when the list was empty, which keeps an empty list distinct from an absent
        // one.
        r.values = std::move(v);
        break;
      }
      case 1: r.id = read_id(c); break;
      case 2: r.nodes = read_node_list(c, 26); break;
      case 3: r.nodes6 = read_node_list(c, 38); break;
      default: r.token = std::string(read_bytes(c)); break;
    }
  });
  if (!seen.test(1)) missing("id");
  return r;
}

// ---- the envelope

enum class Pass { Envelope, Query, Reply };

// Result of one pass. The two flags record that a body was present, even where its content was
// skipped; body is filled only by a pass that decodes it, or from error for error messages.
struct Raw {
  std::optional<MessageType> message_type;
  std::optional<std::string_view> transaction_id;
  std::optional<ErrorDescription> error;
  bool response = false;
  std::optional<std::string_view> method_name;
  bool arguments = false;
  std::optional<std::string_view> version;
  std::optional<SocketAddr> ip;
  // Typed bodies of the second pass.
  std::optional<MessageKind> body;
};

// Gives the text for envelope errors; bodies appear as Some(..) because the first pass hasn't
// decoded them.
std::string raw_debug(const Raw& r) {
  std::string s = "RawMessage { message_type: ";
  s += r.message_type ? type_name(*r.message_type) : "None";
  s += ", transaction_id: " + (r.transaction_id ? debug_bytes(*r.transaction_id) : "None");
  s += ", error: " + (r.error ? "Some(" + debug_string(*r.error) + ")" : std::string("None"));
  s += std::string(", response: ") + (r.response ? "Some(..)" : "None");
  s += ", method_name: " +
       (r.method_name ? "Some(" + debug_bytes(*r.method_name) + ")" : std::string("None"));
  s += std::string(", arguments: ") + (r.arguments ? "Some(..)" : "None");
  s += ", version: " +
       (r.version ? "Some(" + debug_bytes(*r.version) + ")" : std::string("None"));
  s += ", ip: " + (r.ip ? "Some(" + r.ip->to_string() + ")" : std::string("None"));
  s += " }";
  return s;
}

const char* kTypeExpect = "\"q\", \"e\" or \"r\" bencode string";

MessageType read_type(Reader& c) {
  std::string_view y = read_bytes(c, kTypeExpect);
  if (y == "q") return MessageType::Request;
  if (y == "r") return MessageType::Response;
  if (y == "e") return MessageType::Error;
  fail(std::string("invalid value: byte array, expected ") + kTypeExpect);
}

// The body of a query, by its method.
MessageKind read_arguments(Reader& c, std::string_view method) {
  // The method must already be known to be one of the four, since any other name would be read as
  // announce_peer.
  if (method == "ping") return read_ping(c);
  if (method == "find_node") return read_search<FindNodeRequest>(c, "struct FindNodeRequest", "target");
  if (method == "get_peers") return read_search<GetPeersRequest>(c, "struct GetPeersRequest", "info_hash");
  return read_announce(c);
}

// The pass decides which body is decoded: Query reads "a", Reply reads "r", and Envelope skips
// both. Skipping is needed because in sorted order "a" comes before "q" and "r" before "y", so the
// reader meets a body before it knows what it is.
void read_envelope(Reader& c, Pass pass, std::string_view method, Raw& r) {
  static constexpr std::array<std::string_view, 8> keys = {"y", "t", "e", "r", "q", "a", "v", "ip"};
  walk_dict(c, "struct RawMessage", keys, [&](std::size_t i) {
    switch (i) {
      case 0: r.message_type = read_type(c); break;
      case 1: r.transaction_id = read_bytes(c); break;
      case 2: r.error = read_error(c); break;
      case 3:
        r.response = true;
        if (pass == Pass::Reply)
          r.body = read_response(c);
        else
          skip_value(c);
        break;
      case 4: r.method_name = read_bytes(c); break;
      case 5:
        r.arguments = true;
        if (pass == Pass::Query)
          r.body = read_arguments(c, method);
        else
          skip_value(c);
        break;
      case 6: r.version = read_bytes(c); break;
      default: r.ip = read_compact_addr(c); break;
    }
  });
  // Type and transaction id are required in every message, which is why callers may dereference
  // both unchecked.
  if (!r.message_type) missing("y");
  if (!r.transaction_id) missing("t");
}

Raw run_pass(std::string_view datagram, Pass pass, std::string_view method) {
  Reader r(datagram, bencode::Syntax::Lenient);
  Raw out;
  read_envelope(r, pass, method, out);
  // The datagram must be exactly one message; extra bytes after the closing mark make the whole of
  // it invalid.
  if (!r.at_eof()) fail("trailing bytes after the message");
  return out;
}

}  // namespace

bool is_query(const Message& m) {
  return !std::holds_alternative<Response>(m.kind) && !std::holds_alternative<ErrorDescription>(m.kind);
}

std::vector<CompactNode> split_nodes(std::string_view list, bool v6) {
  std::size_t entry = v6 ? 38 : 26;
  std::vector<CompactNode> out;
  out.reserve(list.size() / entry);
  // Takes whole entries only: an IPv4 list of 60 bytes gives nodes at offsets 0 and 26 and ignores
  // the last 8 bytes. The address part is thus 6 or 18 bytes, a length from_compact accepts, so
  // its result is dereferenced directly.
  for (std::size_t off = 0; off + entry <= list.size(); off += entry) {
    CompactNode n;
    n.id = Id20::from_bytes(list.substr(off, 20));
    n.addr = *SocketAddr::from_compact(list.substr(off + 20, entry - 20));
    out.push_back(n);
  }
  return out;
}

// Adds 26 bytes for an IPv4 address and 38 for an IPv6 one. The caller has to keep each list to
// one family, because split_nodes steps by a single entry size.
void append_node(std::string& list, const Id20& id, const SocketAddr& addr) {
  list.append(id.as_view());
  list += addr.compact();
}

// Top-level keys go out in the order a, e, ip, q, r, t, v, y, which bencode requires, so the body
// of a query precedes its method name.
void serialize_message(const Message& m, std::string& out) {
  Writer w(out);
  w.dict();
  const char* method = method_name(m.kind);
  if (method) {
    w.string("a");
    put_arguments(w, m.kind);
  }
  if (auto* e = std::get_if<ErrorDescription>(&m.kind)) w.string("e").list().integer(e->code).string(e->description).end();
  if (m.ip) w.string("ip").string(m.ip->compact());
  if (method) w.string("q").string(method);
  if (auto* r = std::get_if<Response>(&m.kind)) {
    w.string("r");
    put_response(w, *r);
  }
  w.string("t").string(m.transaction_id);
  put_optional(w, "v", m.version);
  w.string("y").string(method ? "q" : std::holds_alternative<Response>(m.kind) ? "r" : "e");
  w.end();
}

// Returns the transaction id of a well-formed query whose method is none of the four, enough to
// address an answer to it. Known methods, responses, errors and undecodable input give nothing.
// The arguments aren't needed or checked, only skipped.
std::optional<std::string> unknown_method_query(std::string_view datagram) {
  try {
    Raw first = run_pass(datagram, Pass::Envelope, {});
    if (*first.message_type != MessageType::Request || !first.method_name || !first.transaction_id) return std::nullopt;
    const std::string_view m = *first.method_name;
    if (m == "ping" || m == "find_node" || m == "get_peers" || m == "announce_peer") return std::nullopt;
    return std::string(*first.transaction_id);
  } catch (const DecodeFailure&) {
    return std::nullopt;
  } catch (const bencode::DecodeError&) {
    return std::nullopt;
  }
}

std::optional<Message> deserialize_message(std::string_view datagram, std::string* error) {
  try {
    Raw first = run_pass(datagram, Pass::Envelope, {});
    Raw second;
    switch (*first.message_type) {
      case MessageType::Request: {
        // Exactly the parts of the announced type may be present: a query that also carries "r" or
        // "e" is refused, not guessed at.
        if (!first.arguments || !first.method_name || first.response || first.error)
          fail("cannot deserialize message as request, expected exactly \"a\" and \"q\" to be "
               "set. Message: " +
               raw_debug(first));
        std::string_view m = *first.method_name;
        // Has to precede the second pass, as read_arguments takes every unlisted name for
        // announce_peer.
        if (m != "ping" && m != "find_node" && m != "get_peers" && m != "announce_peer")
          {
          std::string shown = debug_bytes(m);
          // Strips the b" in front and the quote behind: b"foo" has 6 characters, and 3 of them
          // from position 2 leave foo.
          fail("unsupported method " + shown.substr(2, shown.size() - 3));
        }
        second = run_pass(datagram, Pass::Query, m);
        break;
      }
      case MessageType::Response:
        if (!first.response || first.arguments || first.error)
          fail("cannot deserialize message as response, expected exactly \"r\" to be set. "
               "Message: " +
               raw_debug(first));
        second = run_pass(datagram, Pass::Reply, {});
        break;
      case MessageType::Error:
        if (!first.error || first.arguments || first.response)
          fail("cannot deserialize message as error, expected exactly \"e\" to be set. "
               "Message: " +
               raw_debug(first));
        second = run_pass(datagram, Pass::Reply, {});
        // No "r" is present here, so the second pass leaves the body empty and it is filled from
        // the error list.
        second.body = *second.error;
        break;
    }
    // The first pass proved that the body's key is present, and the second reads the same bytes,
    // so body is set. Views are copied into strings because the message may outlive the datagram.
    Message m{std::move(*second.body), std::string(*second.transaction_id),
              second.version ? std::optional<std::string>(std::string(*second.version))
                             : std::nullopt,
              second.ip};
    return m;
  } catch (const DecodeFailure& f) {
    // The error pointer is optional; callers that don't want the text may pass null.
    if (error) *error = f.what();
    return std::nullopt;
  } catch (const bencode::DecodeError& f) {
    if (error) *error = f.what();
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- debug forms

std::string debug_bytes(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s = "b\"";
  // Unsigned bytes matter for the hex digits: with a signed char, 0xFF would shift to a negative
  // index. A quote or backslash gets a backslash in front, and a newline becomes \x0a.
  for (unsigned char ch : bytes) {
    if (ch == '"' || ch == '\\') {
      s += '\\';
      s += static_cast<char>(ch);
    } else if (ch >= 0x20 && ch < 0x7F) {
      s += static_cast<char>(ch);
    } else {
      s += "\\x";
      s += digits[ch >> 4];
      s += digits[ch & 15];
    }
  }
  s += '"';
  return s;
}

namespace {

std::string want_text(const std::optional<Want>& w) {
  // None means the key was absent, Some(None) that it was present but named no known family.
  if (!w) return "None";
  switch (*w) {
    case Want::V4: return "Some(V4)";
    case Want::V6: return "Some(V6)";
    case Want::Both: return "Some(Both)";
    default: return "Some(None)";
  }
}

std::string nodes_text(const std::optional<std::string>& list, bool v6) {
  if (!list) return "None";
  std::string s = "Some([";
  bool first = true;
  // Unpacks the list again for display, so leftover bytes too few for an entry don't show up.
  for (const auto& n : split_nodes(*list, v6)) {
    if (!first) s += ", ";
    first = false;
    s += n.addr.to_string() + "=" + id20_fmt_hex(n.id);
  }
  return s + "])";
}

}  // namespace

std::string debug_string(const Response& r) {
  std::string s = "Response { values: ";
  if (r.values) {
    s += "Some([";
    for (std::size_t i = 0; i < r.values->size(); ++i) {
      if (i) s += ", ";
      s += (*r.values)[i].to_string();
    }
    s += "])";
  } else {
    s += "None";
  }
  s += ", id: " + id20_fmt_hex(r.id);
  s += ", nodes: " + nodes_text(r.nodes, false);
  s += ", nodes6: " + nodes_text(r.nodes6, true);
  s += ", token: " + (r.token ? "Some(" + debug_bytes(*r.token) + ")" : std::string("None"));
  return s + " }";
}

std::string debug_string(const ErrorDescription& e) {
  return "ErrorDescription { code: " + std::to_string(e.code) +
         ", description: " + debug_bytes(e.description) + " }";
}

std::string debug_string(const AnnouncePeer& a) {
  return "AnnouncePeer { id: " + id20_fmt_hex(a.id) + ", implied_port: " + std::to_string(a.implied_port) +
         ", info_hash: " + id20_fmt_hex(a.info_hash) + ", port: " + std::to_string(a.port) +
         ", token: " + debug_bytes(a.token) + " }";
}

std::string debug_string(const MessageKind& k) {
  return std::visit(
      [](const auto& body) -> std::string {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, PingRequest>) {
          return "PingRequest { id: " + id20_fmt_hex(body.id) + " }";
        } else if constexpr (std::is_same_v<T, FindNodeRequest>) {
          return "FindNodeRequest { id: " + id20_fmt_hex(body.id) + ", target: " + id20_fmt_hex(body.target) +
                 ", want: " + want_text(body.want) + " }";
        } else if constexpr (std::is_same_v<T, GetPeersRequest>) {
          return "GetPeersRequest { id: " + id20_fmt_hex(body.id) + ", info_hash: " +
                 id20_fmt_hex(body.info_hash) + ", want: " + want_text(body.want) + " }";
        } else {
          // The remaining alternatives need their own debug_string overload. A new one without it
          // would convert back to MessageKind and call this function again without end.
          return debug_string(body);
        }
      },
      k);
}

std::string debug_string(const Message& m) {
  return "Message { kind: " + debug_string(m.kind) +
         ", transaction_id: " + debug_bytes(m.transaction_id) + ", version: " +
         (m.version ? "Some(" + debug_bytes(*m.version) + ")" : std::string("None")) +
         ", ip: " + (m.ip ? "Some(" + m.ip->to_string() + ")" : std::string("None")) + " }";
}

}  // namespace hv::dht
