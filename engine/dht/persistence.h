#pragma once
// The state file dht.json: the node's address, its two routing tables and
// its peer store, kept across runs.
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "engine/dht/dht.h"
#include "engine/dht/peer_store.h"
#include "engine/dht/routing_table.h"
#include "engine/dht/types.h"

namespace hv::dht {

struct DhtSerialize {
  SocketAddr addr;
  RoutingTable table;
  std::optional<RoutingTable> table_v6;
  std::unique_ptr<PeerStore> peer_store;
};

// Reads one state document to the end of the stream. Throws
// state_json::ReadError for bad JSON, wrong shapes, inconsistent trees and absurd
// limits alike.
DhtSerialize dht_state_read(std::istream& in);
DhtSerialize dht_state_read(std::string_view text);

// Writes the document (no white space). The caller holds the tables' read
// locks; the peer store locks itself.
void dht_state_write(std::string& out, const SocketAddr& addr, const RoutingTable& table,
                     const RoutingTable* table_v6, const PeerStore* peer_store,
                     Instant now = Clock::now());

// Where the state file lives when none is given: the cache folder's
// "dht/dht.json" (XDG_CACHE_HOME, else ~/.cache, under app.halvane).
std::optional<std::filesystem::path> default_state_file();

struct PersistentDhtOptions {
  std::optional<std::filesystem::path> state_file;  // default_state_file() when absent
  std::optional<std::chrono::steady_clock::duration> dump_interval;  // 60 s when absent
};

// Starts a node from the state file (when it is there and sound) and keeps
// the file up to date from then on. A file that cannot be read as a state
// document is logged and the node starts fresh. The listen port is `port`,
// else the stored one, else one the system picks; `ipv4_only` binds
// 0.0.0.0 instead of [::]. Throws engine errors for folders or files that
// cannot be used, and DhtError (Bind).
boost::asio::awaitable<Dht> persistent_dht_create(boost::asio::any_io_executor ex,
                                                  PersistentDhtOptions options,
                                                  std::optional<std::uint16_t> port, bool ipv4_only,
                                                  DhtConfig config);

}  // namespace hv::dht
