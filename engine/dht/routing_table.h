#pragma once
// The routing table of one address family: a binary tree of id ranges kept
// in one flat array; leaves hold at most 8 nodes; a full leaf splits only
// while it covers the table's own id. No lock of its own: the node guards
// each table with a reader-writer lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/dht/state_json.h"
#include "engine/dht/types.h"

namespace hv::dht {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::size_t kBucketSize = 8;
inline constexpr std::uint64_t kDefaultMaxTableSize = 512;

enum class NodeStatus { Good, Questionable, Bad, Unknown };
const char* status_name(NodeStatus s);

struct RoutingTableNode {
  Id20 id;
  SocketAddr addr;
  std::optional<Instant> last_request;
  std::optional<Instant> last_response;
  std::optional<Instant> last_query;
  std::uint64_t errors_in_a_row = 0;

  NodeStatus status(Instant now) const;
  // Bookkeeping of a request's outcome.
  void mark_response(Instant now);
  void mark_error() { ++errors_in_a_row; }
};

struct Leaf {
  std::vector<RoutingTableNode> nodes;  // sorted by id
  Instant last_refreshed;
};

struct LeftRight {
  std::size_t left = 0;
  std::size_t right = 0;
};

struct BucketTreeNode {
  std::uint8_t bits = 160;
  Id20 start;
  Id20 end_inclusive;
  std::variant<Leaf, LeftRight> data;

  bool contains(const Id20& id) const { return start <= id && id <= end_inclusive; }
  bool is_leaf() const { return std::holds_alternative<Leaf>(data); }
};

struct BucketTree {
  std::vector<BucketTreeNode> data;
  std::uint64_t size = 0;
  std::uint64_t max_size = kDefaultMaxTableSize;
};

enum class InsertOutcome { AlreadyPresent, ReplacedBadNode, Added, Rejected };

struct InsertResult {
  InsertOutcome outcome;
  std::optional<RoutingTableNode> replaced;
};

class RoutingTable {
 public:
  explicit RoutingTable(const Id20& own_id, Instant now = Clock::now());

  const Id20& id() const { return id_; }
  std::uint64_t size() const { return size_; }
  const BucketTree& buckets() const { return buckets_; }
  // Nodes held in all leaves.
  std::uint64_t node_count() const { return buckets_.size; }

  InsertResult add_node(const Id20& id, const SocketAddr& addr, Instant now = Clock::now());
  // The node with `id` for change, or nullptr; with `refresh` set, its leaf's
  // last_refreshed becomes that instant.
  RoutingTableNode* find_node(const Id20& id, std::optional<Instant> refresh = std::nullopt);

  // Every node, best first: by status (Good, Questionable, Unknown, Bad), then
  // by XOR distance to `target`.
  std::vector<const RoutingTableNode*> sorted_by_distance(const Id20& target, Instant now) const;

  // Calls f(const BucketTreeNode&, const Leaf&) for every leaf, left before right.
  template <class F>
  void for_each_leaf(F&& f) const {
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
      std::size_t i = stack.back();
      stack.pop_back();
      const auto& n = buckets_.data[i];
      if (auto* lr = std::get_if<LeftRight>(&n.data)) {
        stack.push_back(lr->right);
        stack.push_back(lr->left);
      } else {
        f(n, std::get<Leaf>(n.data));
      }
    }
  }

  // JSON form inside the state file (no white space).
  void write_json(std::string& out, Instant now) const;
  // Reads the JSON form and checks the tree's consistency; throws
  // state_json::ReadError on any fault.
  static RoutingTable from_json(state_json::View v, Instant now = Clock::now());

 private:
  RoutingTable() = default;
  std::size_t leaf_index(const Id20& id) const;
  void check_consistent() const;

  Id20 id_;
  std::uint64_t size_ = 0;
  BucketTree buckets_;
};

// A random id inside the bucket's range: the first 160 - bits bits of start.
Id20 bucket_random_id(const BucketTreeNode& bucket);

// Id and address texts of the state file.
Id20 json_read_id(state_json::View v);
SocketAddr json_read_addr(state_json::View v);

// Limits on a loaded table: anything larger is refused as absurd.
inline constexpr std::uint64_t kMaxLoadedTableSize = 8192;

}  // namespace hv::dht
