#include "engine/dht/bprotocol.h"

#include <algorithm>
#include <bitset>
#include <stdexcept>

namespace hv::dht {
namespace {

// ---------------------------------------------------------------- encoding

void put_bytes(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out.append(s.data(), s.size());
}

void put_int(std::string& out, long long v) {
  out += 'i';
  out += std::to_string(v);
  out += 'e';
}

void put_want(std::string& out, const std::optional<Want>& w) {
  if (!w) return;
  put_bytes(out, "want");
  out += 'l';
  if (*w == Want::V4 || *w == Want::Both) put_bytes(out, "n4");
  if (*w == Want::V6 || *w == Want::Both) put_bytes(out, "n6");
  out += 'e';
}

const char* method_name(const MessageKind& k) {
  switch (k.index()) {
    case 1: return "get_peers";
    case 2: return "find_node";
    case 4: return "ping";
    case 5: return "announce_peer";
    default: return nullptr;
  }
}

void put_arguments(std::string& out, const MessageKind& k) {
  out += 'd';
  if (auto* p = std::get_if<PingRequest>(&k)) {
    put_bytes(out, "id");
    put_bytes(out, p->id.bytes());
  } else if (auto* f = std::get_if<FindNodeRequest>(&k)) {
    put_bytes(out, "id");
    put_bytes(out, f->id.bytes());
    put_bytes(out, "target");
    put_bytes(out, f->target.bytes());
    put_want(out, f->want);
  } else if (auto* g = std::get_if<GetPeersRequest>(&k)) {
    put_bytes(out, "id");
    put_bytes(out, g->id.bytes());
    put_bytes(out, "info_hash");
    put_bytes(out, g->info_hash.bytes());
    put_want(out, g->want);
  } else if (auto* a = std::get_if<AnnouncePeer>(&k)) {
    put_bytes(out, "id");
    put_bytes(out, a->id.bytes());
    put_bytes(out, "implied_port");
    put_int(out, a->implied_port);
    put_bytes(out, "info_hash");
    put_bytes(out, a->info_hash.bytes());
    put_bytes(out, "port");
    put_int(out, a->port);
    put_bytes(out, "token");
    put_bytes(out, a->token);
  }
  out += 'e';
}

void put_response(std::string& out, const Response& r) {
  out += 'd';
  put_bytes(out, "id");
  put_bytes(out, r.id.bytes());
  if (r.nodes) {
    put_bytes(out, "nodes");
    put_bytes(out, *r.nodes);
  }
  if (r.nodes6) {
    put_bytes(out, "nodes6");
    put_bytes(out, *r.nodes6);
  }
  if (r.token) {
    put_bytes(out, "token");
    put_bytes(out, *r.token);
  }
  if (r.values) {
    put_bytes(out, "values");
    out += 'l';
    for (const auto& v : *r.values) put_bytes(out, v.compact());
    out += 'e';
  }
  out += 'e';
}

// ---------------------------------------------------------------- decoding

struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string text) { throw DecodeFailure(std::move(text)); }

enum class MessageType { Request, Response, Error };

const char* type_name(MessageType t) {
  switch (t) {
    case MessageType::Request: return "Request";
    case MessageType::Response: return "Response";
    default: return "Error";
  }
}

struct Cursor {
  const char* p;
  const char* end;

  bool empty() const { return p >= end; }
  char peek() const {
    if (p >= end) fail("unexpected end of input");
    return *p;
  }
};

std::string found_text(const Cursor& c) {
  if (c.empty()) return "unexpected end of input";
  char ch = *c.p;
  if (ch == 'i') return "integer";
  if (ch == 'l') return "sequence";
  if (ch == 'd') return "map";
  if (ch >= '0' && ch <= '9') return "byte array";
  return std::string("invalid byte ") + debug_bytes(std::string_view(c.p, 1));
}

[[noreturn]] void fail_type(const Cursor& c, std::string_view expected) {
  if (c.empty()) fail("unexpected end of input");
  fail("invalid type: " + found_text(c) + ", expected " + std::string(expected));
}

std::string_view read_bytes(Cursor& c, std::string_view expected = "a byte string") {
  char ch = c.peek();
  if (ch < '0' || ch > '9') fail_type(c, expected);
  std::size_t len = 0;
  while (true) {
    ch = c.peek();
    if (ch == ':') break;
    if (ch < '0' || ch > '9') fail("invalid byte string length");
    if (len > static_cast<std::size_t>(c.end - c.p)) fail("unexpected end of input");
    len = len * 10 + static_cast<std::size_t>(ch - '0');
    ++c.p;
  }
  ++c.p;  // ':'
  if (len > static_cast<std::size_t>(c.end - c.p)) fail("unexpected end of input");
  std::string_view s(c.p, len);
  c.p += len;
  return s;
}

// An unsigned integer "i<digits>e" no larger than `max`; larger values are
// refused rather than wrapped.
std::uint64_t read_unsigned(Cursor& c, std::uint64_t max, std::string_view what) {
  if (c.peek() != 'i') fail_type(c, what);
  ++c.p;
  std::uint64_t v = 0;
  int digits = 0;
  while (true) {
    char ch = c.peek();
    if (ch == 'e') break;
    if (ch < '0' || ch > '9') fail("invalid integer, expected " + std::string(what));
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    if (v > max) fail("invalid value: integer out of range, expected " + std::string(what));
    ++digits;
    ++c.p;
  }
  if (digits == 0) fail("invalid integer, expected " + std::string(what));
  ++c.p;
  return v;
}

std::int32_t read_i32(Cursor& c, std::string_view what) {
  if (c.peek() != 'i') fail_type(c, what);
  ++c.p;
  bool neg = false;
  if (c.peek() == '-' || c.peek() == '+') {
    neg = *c.p == '-';
    ++c.p;
  }
  long long v = 0;
  int digits = 0;
  while (true) {
    char ch = c.peek();
    if (ch == 'e') break;
    if (ch < '0' || ch > '9') fail("invalid integer, expected " + std::string(what));
    v = v * 10 + (ch - '0');
    if (v > 2147483648LL) fail("invalid value: integer out of range, expected " + std::string(what));
    ++digits;
    ++c.p;
  }
  if (digits == 0) fail("invalid integer, expected " + std::string(what));
  ++c.p;
  if (neg) v = -v;
  if (v > 2147483647LL) fail("invalid value: integer out of range, expected " + std::string(what));
  return static_cast<std::int32_t>(v);
}

void skip_value(Cursor& c, int depth) {
  if (depth > kMaxSkipDepth) fail("nesting too deep");
  char ch = c.peek();
  if (ch == 'i') {
    ++c.p;
    if (c.peek() == '-') ++c.p;
    int digits = 0;
    while (c.peek() != 'e') {
      if (*c.p < '0' || *c.p > '9') fail("invalid integer");
      ++c.p;
      ++digits;
    }
    if (digits == 0) fail("invalid integer");
    ++c.p;
  } else if (ch == 'l') {
    ++c.p;
    while (c.peek() != 'e') skip_value(c, depth + 1);
    ++c.p;
  } else if (ch == 'd') {
    ++c.p;
    while (c.peek() != 'e') {
      read_bytes(c, "a byte string key");
      skip_value(c, depth + 1);
    }
    ++c.p;
  } else if (ch >= '0' && ch <= '9') {
    read_bytes(c);
  } else {
    fail("invalid bencode value");
  }
}

// Walks one dictionary; `on_key(key, slot)` returns the index of a known key
// (for the duplicate check) after decoding its value, or -1 after which the
// value is skipped.
template <class F>
std::bitset<16> walk_dict(Cursor& c, std::string_view record, F&& on_key) {
  if (c.empty()) fail("unexpected end of input");
  if (*c.p != 'd') fail_type(c, record);
  ++c.p;
  std::bitset<16> seen;
  while (c.peek() != 'e') {
    std::string_view key = read_bytes(c, "a byte string key");
    int idx = on_key(key, seen);
    if (idx < 0) skip_value(c, 1);
  }
  ++c.p;
  return seen;
}

[[noreturn]] void duplicate(std::string_view key) {
  fail("duplicate field `" + std::string(key) + "`");
}
[[noreturn]] void missing(std::string_view key) {
  fail("missing field `" + std::string(key) + "`");
}

// Marks key `idx` seen, failing on a repeat.
void claim(std::bitset<16>& seen, int idx, std::string_view key) {
  if (seen.test(static_cast<std::size_t>(idx))) duplicate(key);
  seen.set(static_cast<std::size_t>(idx));
}

Id20 read_id(Cursor& c) {
  std::string_view s = read_bytes(c, "a byte array of length 20");
  if (s.size() != 20)
    fail("invalid length " + std::to_string(s.size()) + ", expected a byte array of length 20");
  return Id20::from_bytes(s);
}

const char* kAddrExpect = "18 bytes for SocketAddrV6 or 6 bytes for SocketAddrV4";

SocketAddr read_compact_addr(Cursor& c) {
  std::string_view s = read_bytes(c, kAddrExpect);
  auto a = SocketAddr::from_compact(s);
  if (!a) fail("invalid length " + std::to_string(s.size()) + ", expected " + kAddrExpect);
  return *a;
}

Want read_want(Cursor& c) {
  if (c.peek() != 'l') fail_type(c, "a list of byte strings");
  ++c.p;
  bool v4 = false, v6 = false;
  while (c.peek() != 'e') {
    std::string_view s = read_bytes(c, "a byte string");
    if (s == "n4") v4 = true;
    if (s == "n6") v6 = true;
  }
  ++c.p;
  if (v4 && v6) return Want::Both;
  if (v4) return Want::V4;
  if (v6) return Want::V6;
  return Want::None;
}

const char* kErrorListExpect = "a list of a 32-bit integer and a string";

ErrorDescription read_error(Cursor& c) {
  if (c.peek() != 'l') fail_type(c, kErrorListExpect);
  ++c.p;
  ErrorDescription e;
  if (c.peek() == 'e') fail(std::string("invalid length 0, expected ") + kErrorListExpect);
  e.code = read_i32(c, kErrorListExpect);
  if (c.peek() == 'e') fail(std::string("invalid length 1, expected ") + kErrorListExpect);
  e.description = std::string(read_bytes(c, kErrorListExpect));
  if (c.peek() != 'e') fail(std::string("invalid length 3, expected ") + kErrorListExpect);
  ++c.p;
  return e;
}

std::string read_node_list(Cursor& c, std::size_t entry) {
  std::string_view s = read_bytes(c);
  if (s.size() % entry != 0)
    fail("invalid length " + std::to_string(s.size()) + ", expected " + std::to_string(entry) +
         " bytes");
  return std::string(s);
}

const char* kPortExpect = "a port from 1 to 65535";

// ---- argument and response records

PingRequest read_ping(Cursor& c) {
  PingRequest r;
  bool have = false;
  walk_dict(c, "struct PingRequest", [&](std::string_view k, std::bitset<16>& seen) {
    if (k == "id") {
      claim(seen, 0, k);
      r.id = read_id(c);
      have = true;
      return 0;
    }
    return -1;
  });
  if (!have) missing("id");
  return r;
}

template <class R>
R read_search(Cursor& c, std::string_view record, std::string_view target_key) {
  R r;
  bool have_id = false, have_target = false;
  walk_dict(c, record, [&](std::string_view k, std::bitset<16>& seen) {
    if (k == "id") {
      claim(seen, 0, k);
      r.id = read_id(c);
      have_id = true;
      return 0;
    }
    if (k == target_key) {
      claim(seen, 1, k);
      Id20 t = read_id(c);
      if constexpr (std::is_same_v<R, FindNodeRequest>)
        r.target = t;
      else
        r.info_hash = t;
      have_target = true;
      return 1;
    }
    if (k == "want") {
      claim(seen, 2, k);
      r.want = read_want(c);
      return 2;
    }
    return -1;
  });
  if (!have_id) missing("id");
  if (!have_target) missing(target_key);
  return r;
}

AnnouncePeer read_announce(Cursor& c) {
  AnnouncePeer r;
  auto present = walk_dict(c, "struct AnnouncePeer", [&](std::string_view k, std::bitset<16>& seen) {
    if (k == "id") {
      claim(seen, 0, k);
      r.id = read_id(c);
      return 0;
    }
    if (k == "implied_port") {
      claim(seen, 1, k);
      r.implied_port = static_cast<std::uint8_t>(read_unsigned(c, 255, "u8"));
      return 1;
    }
    if (k == "info_hash") {
      claim(seen, 2, k);
      r.info_hash = read_id(c);
      return 2;
    }
    if (k == "port") {
      claim(seen, 3, k);
      auto v = read_unsigned(c, 65535, kPortExpect);
      if (v == 0) fail(std::string("invalid value: integer `0`, expected ") + kPortExpect);
      r.port = static_cast<std::uint16_t>(v);
      return 3;
    }
    if (k == "token") {
      claim(seen, 4, k);
      r.token = std::string(read_bytes(c));
      return 4;
    }
    return -1;
  });
  static const char* keys[] = {"id", "implied_port", "info_hash", "port", "token"};
  for (int i = 0; i < 5; ++i)
    if (!present.test(static_cast<std::size_t>(i))) missing(keys[i]);
  return r;
}

Response read_response(Cursor& c) {
  Response r;
  bool have_id = false;
  walk_dict(c, "struct Response", [&](std::string_view k, std::bitset<16>& seen) {
    if (k == "values") {
      claim(seen, 0, k);
      if (c.peek() != 'l') fail_type(c, "a list of compact socket addresses");
      ++c.p;
      std::vector<SocketAddr> v;
      while (c.peek() != 'e') v.push_back(read_compact_addr(c));
      ++c.p;
      r.values = std::move(v);
      return 0;
    }
    if (k == "id") {
      claim(seen, 1, k);
      r.id = read_id(c);
      have_id = true;
      return 1;
    }
    if (k == "nodes") {
      claim(seen, 2, k);
      r.nodes = read_node_list(c, 26);
      return 2;
    }
    if (k == "nodes6") {
      claim(seen, 3, k);
      r.nodes6 = read_node_list(c, 38);
      return 3;
    }
    if (k == "token") {
      claim(seen, 4, k);
      r.token = std::string(read_bytes(c));
      return 4;
    }
    return -1;
  });
  if (!have_id) missing("id");
  return r;
}

// ---- the envelope

enum class Pass { Envelope, Query, Reply };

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

void read_envelope(Cursor& c, Pass pass, std::string_view method, Raw& r) {
  walk_dict(c, "struct RawMessage", [&](std::string_view k, std::bitset<16>& seen) {
    if (k == "y") {
      claim(seen, 0, k);
      std::string_view y = read_bytes(c, kTypeExpect);
      if (y == "q")
        r.message_type = MessageType::Request;
      else if (y == "r")
        r.message_type = MessageType::Response;
      else if (y == "e")
        r.message_type = MessageType::Error;
      else
        fail(std::string("invalid value: byte array, expected ") + kTypeExpect);
      return 0;
    }
    if (k == "t") {
      claim(seen, 1, k);
      r.transaction_id = read_bytes(c);
      return 1;
    }
    if (k == "e") {
      claim(seen, 2, k);
      r.error = read_error(c);
      return 2;
    }
    if (k == "r") {
      claim(seen, 3, k);
      r.response = true;
      if (pass == Pass::Reply)
        r.body = read_response(c);
      else
        skip_value(c, 1);
      return 3;
    }
    if (k == "q") {
      claim(seen, 4, k);
      r.method_name = read_bytes(c);
      return 4;
    }
    if (k == "a") {
      claim(seen, 5, k);
      r.arguments = true;
      if (pass == Pass::Query) {
        if (method == "ping")
          r.body = read_ping(c);
        else if (method == "find_node")
          r.body = read_search<FindNodeRequest>(c, "struct FindNodeRequest", "target");
        else if (method == "get_peers")
          r.body = read_search<GetPeersRequest>(c, "struct GetPeersRequest", "info_hash");
        else
          r.body = read_announce(c);
      } else {
        skip_value(c, 1);
      }
      return 5;
    }
    if (k == "v") {
      claim(seen, 6, k);
      r.version = read_bytes(c);
      return 6;
    }
    if (k == "ip") {
      claim(seen, 7, k);
      r.ip = read_compact_addr(c);
      return 7;
    }
    return -1;
  });
  if (!r.message_type) missing("y");
  if (!r.transaction_id) missing("t");
}

Raw run_pass(std::string_view datagram, Pass pass, std::string_view method) {
  Cursor c{datagram.data(), datagram.data() + datagram.size()};
  Raw r;
  read_envelope(c, pass, method, r);
  if (!c.empty()) fail("trailing bytes after the message");
  return r;
}

}  // namespace

bool is_query(const Message& m) {
  return !std::holds_alternative<Response>(m.kind) && !std::holds_alternative<ErrorDescription>(m.kind);
}

std::vector<CompactNode> split_nodes(std::string_view list, bool v6) {
  std::size_t entry = v6 ? 38 : 26;
  std::vector<CompactNode> out;
  out.reserve(list.size() / entry);
  for (std::size_t off = 0; off + entry <= list.size(); off += entry) {
    CompactNode n;
    n.id = Id20::from_bytes(list.substr(off, 20));
    n.addr = *SocketAddr::from_compact(list.substr(off + 20, entry - 20));
    out.push_back(n);
  }
  return out;
}

void append_node(std::string& list, const Id20& id, const SocketAddr& addr) {
  list.append(id.bytes());
  list += addr.compact();
}

void serialize_message(const Message& m, std::string& out) {
  out += 'd';
  const char* method = method_name(m.kind);
  if (method) {
    put_bytes(out, "a");
    put_arguments(out, m.kind);
  }
  if (auto* e = std::get_if<ErrorDescription>(&m.kind)) {
    put_bytes(out, "e");
    out += 'l';
    put_int(out, e->code);
    put_bytes(out, e->description);
    out += 'e';
  }
  if (m.ip) {
    put_bytes(out, "ip");
    put_bytes(out, m.ip->compact());
  }
  if (method) {
    put_bytes(out, "q");
    put_bytes(out, method);
  }
  if (auto* r = std::get_if<Response>(&m.kind)) {
    put_bytes(out, "r");
    put_response(out, *r);
  }
  put_bytes(out, "t");
  put_bytes(out, m.transaction_id);
  if (m.version) {
    put_bytes(out, "v");
    put_bytes(out, *m.version);
  }
  put_bytes(out, "y");
  put_bytes(out, method ? "q" : std::holds_alternative<Response>(m.kind) ? "r" : "e");
  out += 'e';
}

std::optional<Message> deserialize_message(std::string_view datagram, std::string* error) {
  try {
    Raw first = run_pass(datagram, Pass::Envelope, {});
    Raw second;
    switch (*first.message_type) {
      case MessageType::Request: {
        if (!first.arguments || !first.method_name || first.response || first.error)
          fail("cannot deserialize message as request, expected exactly \"a\" and \"q\" to be "
               "set. Message: " +
               raw_debug(first));
        std::string_view m = *first.method_name;
        if (m != "ping" && m != "find_node" && m != "get_peers" && m != "announce_peer")
          {
          std::string shown = debug_bytes(m);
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
        second.body = *second.error;
        break;
    }
    Message m{std::move(*second.body), std::string(*second.transaction_id),
              second.version ? std::optional<std::string>(std::string(*second.version))
                             : std::nullopt,
              second.ip};
    return m;
  } catch (const DecodeFailure& f) {
    if (error) *error = f.what();
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- debug forms

std::string debug_bytes(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s = "b\"";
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
  for (const auto& n : split_nodes(*list, v6)) {
    if (!first) s += ", ";
    first = false;
    s += n.addr.to_string() + "=" + n.id.hex();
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
  s += ", id: " + r.id.hex();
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
  return "AnnouncePeer { id: " + a.id.hex() + ", implied_port: " + std::to_string(a.implied_port) +
         ", info_hash: " + a.info_hash.hex() + ", port: " + std::to_string(a.port) +
         ", token: " + debug_bytes(a.token) + " }";
}

std::string debug_string(const MessageKind& k) {
  return std::visit(
      [](const auto& body) -> std::string {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, PingRequest>) {
          return "PingRequest { id: " + body.id.hex() + " }";
        } else if constexpr (std::is_same_v<T, FindNodeRequest>) {
          return "FindNodeRequest { id: " + body.id.hex() + ", target: " + body.target.hex() +
                 ", want: " + want_text(body.want) + " }";
        } else if constexpr (std::is_same_v<T, GetPeersRequest>) {
          return "GetPeersRequest { id: " + body.id.hex() + ", info_hash: " +
                 body.info_hash.hex() + ", want: " + want_text(body.want) + " }";
        } else {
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
