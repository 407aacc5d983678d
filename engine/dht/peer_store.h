#pragma once
// The node's memory of the announce exchange: tokens handed out with
// get_peers answers, and the peers announced with them. Synchronises itself.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/dht/bprotocol.h"
#include "engine/dht/state_json.h"
#include "engine/dht/types.h"

namespace hv::dht {

using SystemTime = std::chrono::system_clock::time_point;

struct StoredToken {
  std::array<std::uint8_t, 4> token{};
  Id20 node_id;
  SocketAddr addr;
};

struct StoredPeer {
  SocketAddr addr;
  SystemTime time;
};

class PeerStore {
 public:
  explicit PeerStore(const Id20& self_id);

  const Id20& self_id() const { return self_id_; }
  std::uint32_t max_remembered_tokens() const { return max_tokens_; }
  std::uint32_t max_remembered_peers() const { return max_peers_; }
  const Id20& max_distance() const { return max_distance_; }
  std::uint32_t peers_len() const;
  std::size_t tokens_len() const;

  // A fresh 4-byte token for (node id, source address), as sent on the wire.
  std::string issue_token(const Id20& node_id, const SocketAddr& addr);
  // True when the announced peer was stored or refreshed.
  // The token was issued by us to this node id at this address.
  bool token_valid(const AnnouncePeer& a, const SocketAddr& src) const;
  bool store_peer(const AnnouncePeer& a, const SocketAddr& src,
                  SystemTime now = std::chrono::system_clock::now());
  // Stored peers of `info_hash` of the chosen families; at most `limit`,
  // starting at a random place when there are more.
  std::vector<SocketAddr> get_peers(const Id20& info_hash, Want want,
                                    std::size_t limit = SIZE_MAX) const;

  void write_json(std::string& out) const;
  // Throws state_json::ReadError; refuses absurd limits and contents beyond them.
  static std::unique_ptr<PeerStore> from_json(state_json::View v);

 private:
  Id20 self_id_;
  std::uint32_t max_tokens_ = 1000;
  std::uint32_t max_peers_ = 1000;
  Id20 max_distance_;

  mutable std::shared_mutex tokens_mu_;
  std::deque<StoredToken> tokens_;

  mutable std::mutex peers_mu_;
  std::map<Id20, std::vector<StoredPeer>> peers_;
  std::uint32_t peers_len_ = 0;
};

// Limits beyond these in a loaded store are refused as absurd.
inline constexpr std::uint64_t kMaxLoadedTokens = 100000;
inline constexpr std::uint64_t kMaxLoadedPeers = 100000;

std::string format_rfc3339(SystemTime t);
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace hv::dht
