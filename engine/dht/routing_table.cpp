/*
 * Stores DHT nodes by id in a binary tree of id ranges and ranks them for lookups by how recently
 * they were heard from. leaf_index walks from element 0, the root, down to the one leaf whose
 * range holds an id, and add_node and find_node work on that leaf. A bucket's `bits` counts the
 * low id bits that vary inside it, so its first 160 - bits bits are shared. Children are named by
 * index into the flat array, so buckets are only appended and keep their index. write_json saves
 * the tree; from_json rebuilds it and returns it only after check_consistent passes.
 */
#include "engine/dht/routing_table.h"

#include <algorithm>
#include <set>

#include "engine/dht/log.h"
#include "engine/errors/dht_error.h"

namespace hv::dht {
namespace {

constexpr auto kStatusAge = std::chrono::seconds(900);

// A `t` later than `now` gives zero instead of a negative age, so such a timestamp counts as
// recent and put_duration gets no negative value.
std::chrono::nanoseconds age(Instant now, Instant t) {
  return now > t ? now - t : std::chrono::nanoseconds(0);
}
// An unset time is neither under nor over, and neither is an age of exactly 900 s, so !under does
// not imply over.
bool under(Instant now, const std::optional<Instant>& t) { return t && age(now, *t) < kStatusAge; }
bool over(Instant now, const std::optional<Instant>& t) { return t && age(now, *t) > kStatusAge; }

// The enum declares Bad before Unknown, so its own values can't serve as the sort key: here an
// untested node ranks ahead of a failing one.
int status_rank(NodeStatus s) {
  switch (s) {
    case NodeStatus::Good: return 0;
    case NodeStatus::Questionable: return 1;
    case NodeStatus::Unknown: return 2;
    default: return 3;
  }
}

// Must run after a node is put into a leaf: check_consistent refuses a loaded leaf that is out of
// order, so an unsorted one would make the saved state unreadable.
void sort_leaf(Leaf& leaf) {
  std::sort(leaf.nodes.begin(), leaf.nodes.end(),
            [](const RoutingTableNode& a, const RoutingTableNode& b) { return a.id < b.id; });
}

// Whole seconds and the rest in nanoseconds: 1.5 s becomes {"secs":1,"nanos":500000000}.
void put_duration(std::string& out, std::chrono::nanoseconds d) {
  auto ns = d.count();
  out += "{\"secs\":" + std::to_string(ns / 1'000'000'000) +
         ",\"nanos\":" + std::to_string(ns % 1'000'000'000) + "}";
}

}  // namespace

const char* status_name(NodeStatus s) {
  switch (s) {
    case NodeStatus::Good: return "Good";
    case NodeStatus::Questionable: return "Questionable";
    case NodeStatus::Bad: return "Bad";
    default: return "Unknown";
  }
}

// The first matching rule wins, so the order matters. Example: with an answer 2000 s ago, a
// request 1000 s ago and no query, the node is Questionable; a new request makes it Unknown until
// it is answered or fails twice.
NodeStatus RoutingTableNode::status(Instant now) const {
  const auto& R = last_request;
  const auto& S = last_response;
  const auto& Q = last_query;
  // Tested first, so two failures in a row outweigh even a recent answer. mark_response resets the
  // count.
  if (R && errors_in_a_row >= 2) return NodeStatus::Bad;
  if (R && under(now, S)) return NodeStatus::Good;
  // A node that has ever answered stays Good as long as its own queries keep arriving.
  if (R && S && under(now, Q)) return NodeStatus::Good;
  // An old query alone is not enough: a request sent within the last 900 s is still being waited
  // on and keeps the node from turning Questionable.
  if (over(now, Q) && (!R || over(now, R))) return NodeStatus::Questionable;
  if (!S) return NodeStatus::Unknown;
  if (over(now, S) && (!R || over(now, R))) return NodeStatus::Questionable;
  return NodeStatus::Unknown;
}

void RoutingTableNode::mark_response(Instant now) {
  last_response = now;
  // status() gives Good only when last_request is set, so an answer with no recorded request fills
  // it in.
  if (!last_request) last_request = now;
  errors_in_a_row = 0;
}

// Starts with a single empty leaf over the whole id space; its index 0 stays the root for the
// table's lifetime.
RoutingTable::RoutingTable(const Id20& own_id, Instant now) : id_(own_id) {
  BucketTreeNode root;
  root.bits = 160;
  root.start = Id20{};
  root.end_inclusive = Id20::max();
  root.data = Leaf{{}, now};
  buckets_.data.push_back(std::move(root));
}

// The children of a bucket cover its range exactly, so an id outside the left child must lie in
// the right one. Needs at least the root in the array.
std::size_t RoutingTable::leaf_index(const Id20& id) const {
  std::size_t i = 0;
  while (auto* lr = std::get_if<LeftRight>(&buckets_.data[i].data))
    i = buckets_.data[lr->left].contains(id) ? lr->left : lr->right;
  return i;
}

// Each turn either returns or splits the full leaf and goes on in the child that covers `id`. A
// split lowers bits by one, so the loop ends. A node already present keeps its old address and its
// leaf's refresh time.
InsertResult RoutingTable::add_node(const Id20& id, const SocketAddr& addr, Instant now) {
  std::size_t idx = leaf_index(id);
  while (true) {
    Leaf& leaf = std::get<Leaf>(buckets_.data[idx].data);
    for (const auto& n : leaf.nodes)
      if (n.id == id) return {InsertOutcome::AlreadyPresent, std::nullopt};
    RoutingTableNode fresh;
    fresh.id = id;
    fresh.addr = addr;
    for (auto& n : leaf.nodes) {
      if (n.status(now) == NodeStatus::Bad) {
        // Copied before the slot is overwritten, because the caller gets the evicted node back and
        // the log line names it.
        RoutingTableNode old = n;
        n = fresh;
        sort_leaf(leaf);
        leaf.last_refreshed = now;
        log_debug("routing_table", "replaced bad node " + id20_fmt_hex(old.id) + " " + old.addr.to_string());
        // buckets_.size stays as it was, since one node took another's place; size_ goes up on
        // every insertion, replacements included.
        ++size_;
        return {InsertOutcome::ReplacedBadNode, old};
      }
    }
    // Comes after the search for a bad node, so a table at its limit can still swap one out, and
    // before the split, so no leaf is divided for a node that can't be stored.
    if (buckets_.size >= buckets_.max_size) {
      log_trace("routing_table", "can't add node to routing table, max size of " +
                                     std::to_string(buckets_.max_size) + " reached");
      return {InsertOutcome::Rejected, std::nullopt};
    }
    if (leaf.nodes.size() < kBucketSize) {
      leaf.nodes.push_back(fresh);
      sort_leaf(leaf);
      leaf.last_refreshed = now;
      ++buckets_.size;
      ++size_;
      return {InsertOutcome::Added, std::nullopt};
    }
    const BucketTreeNode& full = buckets_.data[idx];
    // Only the leaf around the table's own id may split, which keeps detail near that id and far
    // ranges at 8 nodes. With bits at 0 the range is a single id and has no bit left to split on.
    if (!full.contains(id_) || full.bits == 0) return {InsertOutcome::Rejected, std::nullopt};

    // Split on the first bit the whole range does not share.
    unsigned p = 160u - full.bits;
    // Example: the root has bits 160, so p is 0; left then runs from 00…00 to 7f…ff and right from
    // 80…00 to ff…ff, both with bits 159.
    BucketTreeNode left, right;
    left.bits = right.bits = static_cast<std::uint8_t>(full.bits - 1);
    left.start = full.start;
    left.end_inclusive = full.end_inclusive;
    left.end_inclusive.set_bit(p, false);
    right.start = full.start;
    right.start.set_bit(p, true);
    right.end_inclusive = full.end_inclusive;
    Leaf l{{}, now}, r{{}, now};
    // Nodes are taken in sorted order, so both halves come out sorted without another sort.
    for (auto& n : std::get<Leaf>(full.data).nodes) (n.id < right.start ? l : r).nodes.push_back(n);
    left.data = std::move(l);
    right.data = std::move(r);
    // push_back may reallocate the array and leave `leaf` and `full` dangling, so both children
    // are complete by now and the parent is reached through idx from here on.
    std::size_t li = buckets_.data.size();
    buckets_.data.push_back(std::move(left));
    buckets_.data.push_back(std::move(right));
    // The parent becomes an inner node in place, so the index its own parent holds stays right.
    // Its old leaf is destroyed here, after the nodes were copied out.
    buckets_.data[idx].data = LeftRight{li, li + 1};
    // The chosen child can be full again when all 8 nodes fell on the same side; the next turn
    // then repeats the checks on it.
    idx = id < buckets_.data[li + 1].start ? li : li + 1;
  }
}

// The pointer leads into the leaf's vector, so a later add_node may invalidate it or put another
// node there. Callers must not change the id, which decides the node's leaf and position. A miss
// leaves last_refreshed alone.
RoutingTableNode* RoutingTable::find_node(const Id20& id, std::optional<Instant> refresh) {
  Leaf& leaf = std::get<Leaf>(buckets_.data[leaf_index(id)].data);
  for (auto& n : leaf.nodes) {
    if (n.id == id) {
      if (refresh) leaf.last_refreshed = *refresh;
      return &n;
    }
  }
  return nullptr;
}

// Status is worked out once per node and weighs more than distance: a distant Good node comes
// before a near Questionable one. The returned pointers lead into the leaves and hold only until
// the table is next modified.
std::vector<const RoutingTableNode*> RoutingTable::sorted_by_distance(const Id20& target,
                                                                       Instant now) const {
  std::vector<std::pair<int, const RoutingTableNode*>> all;
  for_each_leaf([&](const BucketTreeNode&, const Leaf& leaf) {
    for (const auto& n : leaf.nodes) all.emplace_back(status_rank(n.status(now)), &n);
  });
  std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return (a.second->id ^ target) < (b.second->id ^ target);
  });
  std::vector<const RoutingTableNode*> out;
  out.reserve(all.size());
  for (auto& [rank, n] : all) out.push_back(n);
  return out;
}

// Draws a full random id, then overwrites the shared prefix. With bits 158, the first 2 bits come
// from start and the other 158 stay random.
Id20 bucket_random_id(const BucketTreeNode& bucket) {
  Id20 id = random_id();
  // bits is a byte and can hold up to 255; without the cap the unsigned subtraction would wrap to
  // a huge count.
  unsigned fixed = 160u - std::min<unsigned>(bucket.bits, 160);
  for (unsigned i = 0; i < fixed; ++i) id.set_bit(i, bucket.start.bit(i));
  return id;
}

// Buckets are written in array order because LeftRight refers to them by position. Times go out as
// ages, since steady_clock instants mean nothing to another process.
void RoutingTable::write_json(std::string& out, Instant now) const {
  out += "{\"id\":\"" + id20_fmt_hex(id_) + "\",\"size\":" + std::to_string(size_) +
         ",\"buckets\":{\"data\":[";
  for (std::size_t i = 0; i < buckets_.data.size(); ++i) {
    const auto& b = buckets_.data[i];
    if (i) out += ',';
    out += "{\"bits\":" + std::to_string(b.bits) + ",\"start\":\"" + id20_fmt_hex(b.start) +
           "\",\"end_inclusive\":\"" + id20_fmt_hex(b.end_inclusive) + "\",\"data\":";
    if (auto* lr = std::get_if<LeftRight>(&b.data)) {
      out += "{\"LeftRight\":[" + std::to_string(lr->left) + "," + std::to_string(lr->right) + "]}}";
      continue;
    }
    const Leaf& leaf = std::get<Leaf>(b.data);
    out += "{\"Leaf\":{\"nodes\":[";
    for (std::size_t j = 0; j < leaf.nodes.size(); ++j) {
      const auto& n = leaf.nodes[j];
      if (j) out += ',';
      out += "{\"id\":\"" + id20_fmt_hex(n.id) + "\",\"addr\":\"" + n.addr.to_string() +
             "\",\"status\":\"" + status_name(n.status(now)) + "\"";
      if (n.last_request) {
        out += ",\"last_request_ago\":";
        put_duration(out, age(now, *n.last_request));
      }
      if (n.last_response) {
        out += ",\"last_response_ago\":";
        put_duration(out, age(now, *n.last_response));
      }
      if (n.last_query) {
        out += ",\"last_query_ago\":";
        put_duration(out, age(now, *n.last_query));
      }
      out += ",\"errors_in_a_row\":" + std::to_string(n.errors_in_a_row) + "}";
    }
    out += "],\"last_refreshed\":\"" + hv::engine::format_duration_short(age(now, leaf.last_refreshed)) + "\"}}}";
  }
  out += "],\"size\":" + std::to_string(buckets_.size) +
         ",\"max_size\":" + std::to_string(buckets_.max_size) + "}}";
}

namespace {

namespace sj = state_json;

Id20 read_id(sj::View v) {
  std::string_view s = sj::as_string(v, "a 40-digit hex id");
  auto id = Id20::from_hex(s);
  if (!id)
    throw sj::ReadError("invalid value: string \"" + std::string(s.substr(0, 64)) +
                        "\", expected a 40-digit hex id");
  return *id;
}

SocketAddr read_addr(sj::View v) {
  auto a = SocketAddr::parse(sj::as_string(v, "socket address"));
  if (!a) throw sj::ReadError("invalid socket address syntax");
  return *a;
}

}  // namespace

Id20 json_read_id(state_json::View v) { return read_id(v); }
SocketAddr json_read_addr(state_json::View v) { return read_addr(v); }

// Only the tree shape, ids, addresses and counters come back. Saved ages, statuses and error
// counts are skipped as unknown keys, so loaded nodes start out as Unknown.
RoutingTable RoutingTable::from_json(state_json::View v, Instant now) {
  using hv::json::Kind;
  sj::Record rt(v, "struct RoutingTable", {"id", "size", "buckets"},
                "struct RoutingTable with 3 elements");
  RoutingTable t;
  t.id_ = read_id(rt.required(0));
  t.size_ = sj::as_uint(rt.required(1), UINT64_MAX, "u64");
  sj::Record bt(rt.required(2), "struct BucketTree", {"data", "size", "max_size"},
                "struct BucketTree with 3 elements");
  t.buckets_.size = sj::as_uint(bt.required(1), UINT64_MAX, "u64");
  t.buckets_.max_size = sj::as_uint(bt.required(2), UINT64_MAX, "u64");
  // File order becomes the array index. Child indices can point at buckets not read yet, so they
  // are checked only once the whole array is loaded.
  for (sj::View item : sj::as_array(bt.required(0), "a sequence of BucketTreeNode").elements()) {
    sj::Record bn(item, "struct BucketTreeNode", {"bits", "start", "end_inclusive", "data"},
                  "struct BucketTreeNode with 4 elements");
    BucketTreeNode n;
    n.bits = static_cast<std::uint8_t>(sj::as_uint(bn.required(0), 255, "u8"));
    n.start = read_id(bn.required(1));
    n.end_inclusive = read_id(bn.required(2));
    sj::View d = bn.required(3);
    // A bucket's data is an object whose single key names the variant, as in {"LeftRight":[1,2]}.
    // The size test also makes it valid to dereference begin() below.
    if (d.kind() != Kind::Object) sj::type_error(d, "enum BucketTreeNodeData");
    if (d.size() != 1) throw sj::ReadError("invalid type: map, expected a map with a single key");
    auto member = *d.members().begin();
    std::string variant(member.key);
    sj::View body = member.value;
    if (variant == "Leaf") {
      sj::View nodes_v;
      // The leaf body may also be an array whose single element is the node list.
      if (body.kind() == Kind::Array) {
        if (body.size() != 1)
          throw sj::ReadError("invalid length " + std::to_string(body.size()) +
                              ", expected struct Tmp with 1 element");
        nodes_v = *body.elements().begin();
      } else {
        sj::Record tmp(body, "struct Tmp", {"nodes"}, "struct Tmp with 1 element");
        nodes_v = tmp.required(0);
      }
      // The saved refresh age is not read, so a loaded leaf counts as refreshed at load time.
      Leaf leaf{{}, now};
      for (sj::View nv : sj::as_array(nodes_v, "a sequence of RoutingTableNode").elements()) {
        sj::Record rn(nv, "struct RoutingTableNode", {"id", "addr"},
                      "struct RoutingTableNode with 2 elements");
        RoutingTableNode node;
        node.id = read_id(rn.required(0));
        node.addr = read_addr(rn.required(1));
        leaf.nodes.push_back(node);
      }
      n.data = std::move(leaf);
    } else if (variant == "LeftRight") {
      const char* text = "tuple variant BucketTreeNodeData::LeftRight with 2 elements";
      sj::View pair = sj::as_array(body, text);
      // Must come before the loop below, which writes into an array of two without a bounds test.
      if (pair.size() != 2)
        throw sj::ReadError("invalid length " + std::to_string(pair.size()) + ", expected " + text);
      std::size_t idx[2], k = 0;
      for (sj::View e : pair.elements()) idx[k++] = static_cast<std::size_t>(sj::as_uint(e, UINT64_MAX, "u64"));
      n.data = LeftRight{idx[0], idx[1]};
    } else {
      throw sj::ReadError("unknown variant `" + variant + "`, expected `Leaf` or `LeftRight`");
    }
    t.buckets_.data.push_back(std::move(n));
  }
  t.check_consistent();
  return t;
}

// A loaded tree must be one the add and lookup code can walk safely: every
// index in range and visited once from the root, children halving their
// parent's range, leaves small and sorted, each id in its own leaf, counts
// that match, and limits within reason.
void RoutingTable::check_consistent() const {
  // Throws, so the checks below may rely on the earlier ones having passed.
  auto bad = [](const std::string& why) { throw state_json::ReadError("inconsistent routing table: " + why); };
  const auto& d = buckets_.data;
  if (d.empty()) bad("no buckets");
  if (buckets_.max_size == 0 || buckets_.max_size > kMaxLoadedTableSize) bad("absurd max_size");
  const auto& root = d[0];
  if (root.bits != 160 || root.start != Id20{} || root.end_inclusive != Id20::max())
    bad("root does not cover the id space");
  std::vector<bool> visited(d.size(), false);
  std::vector<std::size_t> stack{0};
  std::uint64_t held = 0;
  std::set<Id20> ids;
  while (!stack.empty()) {
    std::size_t i = stack.back();
    stack.pop_back();
    // Stops cycles and shared children: a bucket is expanded at most once, so the walk ends
    // whatever the indices say.
    if (visited[i]) bad("bucket reached twice");
    visited[i] = true;
    const auto& n = d[i];
    // Keeps 160 - bits from wrapping below zero, as bits can be up to 255 in the file.
    if (n.bits > 160) bad("bits beyond the id width");
    unsigned fixed = 160u - n.bits;
    // The varying low bits must be all 0 in start and all 1 in end_inclusive, and the prefix must
    // be equal in both.
    for (unsigned b = fixed; b < 160; ++b)
      if (n.start.bit(b) || !n.end_inclusive.bit(b)) bad("range does not match bits");
    for (unsigned b = 0; b < fixed; ++b)
      if (n.start.bit(b) != n.end_inclusive.bit(b)) bad("range does not match bits");
    if (auto* lr = std::get_if<LeftRight>(&n.data)) {
      // Must precede the d[] lookups below. Index 0 is refused because the root is nobody's child.
      if (lr->left >= d.size() || lr->right >= d.size() || lr->left == 0 || lr->right == 0)
        bad("child index out of range");
      // With bits at 0, `fixed` is 160, one past the last bit, so set_bit below would be out of
      // range.
      if (n.bits == 0) bad("single-id bucket has children");
      const auto& l = d[lr->left];
      const auto& r = d[lr->right];
      // The same halving as the split in add_node: a left child ends with this bit clear, a right
      // child starts with it set.
      Id20 mid = n.start;
      mid.set_bit(fixed, true);
      Id20 lend = n.end_inclusive;
      lend.set_bit(fixed, false);
      if (l.bits + 1 != n.bits || r.bits + 1 != n.bits || l.start != n.start ||
          l.end_inclusive != lend || r.start != mid || r.end_inclusive != n.end_inclusive)
        bad("children do not halve their parent");
      stack.push_back(lr->left);
      stack.push_back(lr->right);
    } else {
      const auto& leaf = std::get<Leaf>(n.data);
      if (leaf.nodes.size() > kBucketSize) bad("leaf with more than 8 nodes");
      for (std::size_t k = 0; k < leaf.nodes.size(); ++k) {
        const auto& node = leaf.nodes[k];
        if (!n.contains(node.id)) bad("node outside its bucket");
        // Strictly less, so equal neighbours fail as well as wrong order.
        if (k && !(leaf.nodes[k - 1].id < node.id)) bad("leaf not sorted or has repeats");
        if (!ids.insert(node.id).second) bad("node id held twice");
      }
      held += leaf.nodes.size();
    }
  }
  // Catches buckets in the array that no parent refers to.
  for (bool v : visited)
    if (!v) bad("bucket not reachable from the root");
  // add_node tests its limit against buckets_.size, so a wrong count would let the table outgrow
  // max_size or refuse nodes too early.
  if (held != buckets_.size) bad("size does not match the nodes held");
  if (held > buckets_.max_size) bad("more nodes than max_size");
}

}  // namespace hv::dht
