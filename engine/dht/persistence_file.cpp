#include <cstdlib>
#include <sstream>

#include "engine/dht/persistence.h"

namespace hv::dht {

DhtSerialize dht_state_read(std::istream& in) {
  if (in.peek() == 0xEF) throw json::ReadError("expected value at line 1 column 1");
  json::Value doc = json::parse(in);
  json::Record r(doc, "struct DhtSerialize", {"addr", "table", "table_v6", "peer_store"},
                 "struct DhtSerialize with 4 elements");
  const json::Value& addr = r.required(0);
  const json::Value& table = r.required(1);
  DhtSerialize s{json_read_addr(addr), RoutingTable::from_json(table), std::nullopt, nullptr};
  if (auto* v6 = r.optional(2)) s.table_v6 = RoutingTable::from_json(*v6);
  if (auto* ps = r.optional(3)) s.peer_store = PeerStore::from_json(*ps);
  return s;
}

DhtSerialize dht_state_read(std::string_view text) {
  std::istringstream in{std::string(text)};
  return dht_state_read(in);
}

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
