/*
 * Turns the state document into a DhtSerialize and back, and finds its default path. The stream
 * reader collects the bytes and hands them to the text reader, which checks the size, parses, and
 * lets the routing table and peer store read their own parts. Writing follows the same order of
 * keys.
 */
#include <cstdlib>
#include <sstream>

#include "engine/dht/persistence.h"

namespace hv::dht {

// State files are small (512 nodes per table, a bounded peer store); a file
// far beyond that is refused before it is parsed.
constexpr std::size_t kMaxStateFileBytes = 32u << 20;

DhtSerialize dht_state_read(std::string_view text) {
  namespace sj = state_json;
  if (text.size() > kMaxStateFileBytes) throw sj::ReadError("state file too large");
  // A UTF-8 byte order mark is refused here, before the parser sees the text.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    throw sj::ReadError("expected value at line 1 column 1");
  auto doc = hv::json::Doc::parse(text);
  if (!doc) throw sj::ReadError(doc.error());
  sj::Record r(doc->root(), "struct DhtSerialize", {"addr", "table", "table_v6", "peer_store"},
               "struct DhtSerialize with 4 elements");
  // Braces evaluate from left to right, so a bad address is reported before a bad table.
  DhtSerialize s{json_read_addr(r.required(0)), RoutingTable::from_json(r.required(1)),
                 std::nullopt, nullptr};
  sj::View v;
  if (r.optional(2, v)) s.table_v6 = RoutingTable::from_json(v);
  if (r.optional(3, v)) s.peer_store = PeerStore::from_json(v);
  return s;
}

DhtSerialize dht_state_read(std::istream& in) {
  // One byte more than allowed, so a stream over the limit yields 33554433 bytes and the size
  // check refuses it instead of parsing a cut-off document.
  std::string text(kMaxStateFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return dht_state_read(text);
}

// Appends to out without clearing it. Both tables get the same now, and an absent part is written
// as null.
void dht_state_write(std::string& out, const SocketAddr& addr, const RoutingTable& table,
                     const RoutingTable* table_v6, const PeerStore* peer_store, Instant now) {
  out += "{\"addr\":\"" + addr.to_string() + "\",\"table\":";
  table.write_json(out, now);
  out += ",\"table_v6\":";
  if (table_v6)
    table_v6->write_json(out, now);
  else
    out += "null";
  out += ",\"peer_store\":";
  if (peer_store)
    peer_store->write_json(out);
  else
    out += "null";
  out += "}";
}

std::optional<std::filesystem::path> default_state_file() {
  std::filesystem::path base;
  // An empty or relative value counts as unset: XDG_CACHE_HOME "cache" with HOME "/home/u" gives
  // the base "/home/u/.cache".
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h == '/') {
    base = std::filesystem::path(h) / ".cache";
  } else {
    return std::nullopt;
  }
  return base / "app.halvane" / "dht" / "dht.json";
}

}  // namespace hv::dht
