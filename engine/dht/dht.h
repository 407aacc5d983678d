#pragma once
// The mainline DHT node: one UDP socket, two routing tables, a peer store,
// background upkeep (bootstrap, pings, bucket refresh) and get_peers
// searches that stream the peers they find.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/async/cancel.h"
#include "engine/async/channel.h"
#include "engine/dht/peer_store.h"
#include "engine/dht/routing_table.h"
#include "engine/dht/types.h"
#include "engine/errors/dht_error.h"

namespace hv::dht {

using hv::engine::DhtError;

struct DhtConfig {
  std::optional<Id20> peer_id;
  // "host:port" texts; the built-in routers when absent.
  std::optional<std::vector<std::string>> bootstrap_addrs;
  std::optional<RoutingTable> routing_table;
  std::optional<RoutingTable> routing_table_v6;
  // [::]:0 when absent: IPv4 and IPv6 on one socket, a port the system picks.
  std::optional<SocketAddr> listen_addr;
  std::shared_ptr<PeerStore> peer_store;
  std::optional<hv::engine::CancellationToken> cancellation_token;
  std::optional<std::string> bind_device;

  // Loopback peers and nodes are dropped from answers unless this is set
  // (tests on 127.0.0.0/8).
  bool allow_loopback = false;
  // Answers to other nodes, per source address: a burst, then this many a second.
  double answers_per_second_per_source = 10;
  double answer_burst_per_source = 40;
  // Stored peers sent in one get_peers answer.
  std::size_t max_values_per_answer = 32;
  // What one answer may add to a search.
  std::size_t max_values_taken = 64;
  std::size_t max_nodes_taken = 16;
  // Queries of one lookup in flight at once.
  std::size_t max_inflight_per_lookup = 8;
  // How long one router is retried (the waits between its attempts added
  // up) before it is given up; when every router gives up, the node ends.
  std::chrono::steady_clock::duration bootstrap_give_up_after = std::chrono::hours(24);
};

struct DhtState;
class TaskSet;

// Peer addresses found by one dht_get_peers call, both families mixed.
// Dropping it stops its searches.
class PeerStream {
 public:
  PeerStream(PeerStream&&) noexcept = default;
  PeerStream& operator=(PeerStream&&) noexcept = default;
  ~PeerStream();

  // The next peer. Throws DhtError (DhtDead) once the node has stopped.
  boost::asio::awaitable<SocketAddr> next();

 private:
  friend class Dht;
  PeerStream() = default;
  hv::engine::UnboundedReceiver<SocketAddr> rx_;
  std::shared_ptr<TaskSet> searches_;
};

struct TableCounts {
  std::uint64_t v4 = 0;
  std::uint64_t v6 = 0;
};

// Handle on a running node; copies share the node.
class Dht {
 public:
  Dht() = default;  // an empty handle, until assigned
  // Binds the socket and starts the node's background task on `ex`.
  // Throws DhtError (Bind) when the socket cannot be bound.
  static Dht start(const boost::asio::any_io_executor& ex, DhtConfig config);

  const Id20& id() const;
  SocketAddr local_addr() const;
  hv::engine::CancellationToken cancellation_token() const;
  // Stops the node and every search.
  void stop() const;
  bool is_dead() const;

  PeerStream get_peers(const Id20& info_hash, std::optional<std::uint16_t> announce_port) const;

  // The state document, written under the tables' read locks.
  std::string snapshot() const;
  TableCounts node_counts() const;
  std::vector<SocketAddr> table_addrs(bool v6) const;
  // Runs `task` on the node's strand until the node stops.
  void spawn(boost::asio::awaitable<void> task) const;

  const std::shared_ptr<DhtState>& state() const { return s_; }

 private:
  explicit Dht(std::shared_ptr<DhtState> s) : s_(std::move(s)) {}
  std::shared_ptr<DhtState> s_;
};

// The awaitable form of Dht::start.
boost::asio::awaitable<Dht> dht_with_config(boost::asio::any_io_executor ex, DhtConfig config);

// Queries the node's rate limit allows per second: DHT_QUERIES_PER_SECOND
// (an unsigned decimal, one leading "+" allowed), 250 when unset or invalid.
unsigned queries_per_second_from_env();

}  // namespace hv::dht
