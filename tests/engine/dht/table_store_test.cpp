// Routing table, peer store and the state file's reader and writer.
#include <gtest/gtest.h>

#include "engine/dht/peer_store.h"
#include "engine/dht/persistence.h"
#include "engine/dht/routing_table.h"

using namespace hv::dht;
using namespace std::chrono_literals;

namespace {

// Only the first and last byte vary and the rest stay zero. The first byte picks the branch of the
// tree, since bit 0 is its top bit: 0x80 goes right, 0x01 left. The last byte tells apart ids that
// share a bucket.
Id20 id_with(std::uint8_t first, std::uint8_t last = 0) {
  Id20 id;
  id.bytes[0] = first;
  id.bytes[19] = last;
  return id;
}

SocketAddr addr(int n) { return SocketAddr::v4_addr(10, 0, static_cast<std::uint8_t>(n / 256), static_cast<std::uint8_t>(n % 256), 6881); }

}  // namespace

TEST(RoutingTable, StatusRules) {
  // An instant well ahead of the clock: even the oldest age below, 3000 s, still lands after the
  // real present when subtracted.
  Instant now = Clock::now() + 10000s;
  struct Case {
    // Ages of the last request, response and query, counted back from the test's instant. An empty
    // one leaves that time unset in the node.
    std::optional<std::chrono::seconds> r, s, q;
    std::uint64_t errors;
    NodeStatus want;
  };
  // The 900 s limit is approached from both sides: a response 899 s old is Good, while one 901 s
  // old with a single error is Questionable. A response as old as 3000 s still gives Good when the
  // node queried us 10 s ago.
  std::vector<Case> cases = {
      {1s, std::nullopt, std::nullopt, 2, NodeStatus::Bad},
      {std::nullopt, std::nullopt, std::nullopt, 5, NodeStatus::Unknown},  // errors without a request
      {1s, 899s, std::nullopt, 0, NodeStatus::Good},
      {1s, 3000s, 10s, 0, NodeStatus::Good},
      {std::nullopt, std::nullopt, 901s, 0, NodeStatus::Questionable},
      {std::nullopt, std::nullopt, std::nullopt, 0, NodeStatus::Unknown},
      {901s, 901s, std::nullopt, 1, NodeStatus::Questionable},
      {100s, 900s, std::nullopt, 0, NodeStatus::Unknown},  // exactly 900 s is neither
  };
  for (const auto& c : cases) {
    RoutingTableNode n;
    if (c.r) n.last_request = now - *c.r;
    if (c.s) n.last_response = now - *c.s;
    if (c.q) n.last_query = now - *c.q;
    n.errors_in_a_row = c.errors;
    EXPECT_EQ(n.status(now), c.want) << static_cast<int>(c.want);
  }
}

// Every call is given the same instant, so no node ages during the test and each outcome depends
// on ids and on the fields set by hand.
TEST(RoutingTable, SplitsOnlyAlongOwnIdAndReplacesBadNodes) {
  Instant t0 = Clock::now();
  RoutingTable t(id_with(0x00), t0);
  // All eight ids have bit 0 set and together fill the root bucket, which is still unsplit.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(t.add_node(id_with(0x80, static_cast<std::uint8_t>(i)), addr(i), t0).outcome, InsertOutcome::Added);
  EXPECT_EQ(t.node_count(), 8u);
  // The ninth splits the root on bit 0: it goes left, the eight right.
  EXPECT_EQ(t.add_node(id_with(0x01), addr(9), t0).outcome, InsertOutcome::Added);
  // The root stays in the array as an inner node, so one split makes three entries: the root and
  // its two halves.
  EXPECT_EQ(t.buckets().data.size(), 3u);
  // The right half does not hold our id: full, so a newcomer is refused.
  EXPECT_EQ(t.add_node(id_with(0x90), addr(10), t0).outcome, InsertOutcome::Rejected);
  // Same id again: nothing changes, the address stays.
  EXPECT_EQ(t.add_node(id_with(0x80, 3), addr(99), t0).outcome, InsertOutcome::AlreadyPresent);
  EXPECT_EQ(t.find_node(id_with(0x80, 3))->addr, addr(3));
  // A node with a request and two failures is replaced, even at max size.
  auto* n = t.find_node(id_with(0x80, 5));
  // Two errors alone would leave the node Unknown. Together with a request they make it Bad, as in
  // the first row of StatusRules, and only then does the full bucket give up its place to 0x90,
  // which it refused above.
  n->last_request = t0;
  n->errors_in_a_row = 2;
  auto before = t.node_count();
  auto res = t.add_node(id_with(0x90), addr(11), t0);
  EXPECT_EQ(res.outcome, InsertOutcome::ReplacedBadNode);
  EXPECT_EQ(res.replaced->id, id_with(0x80, 5));
  EXPECT_EQ(t.node_count(), before);
  // This is not the number of nodes held, which is nine. It matches the ten nodes put in so far:
  // eight, the ninth and the replacement.
  EXPECT_EQ(t.size(), 10u);

  // Closest-first: status first, then distance.
  t.find_node(id_with(0x80, 1))->mark_response(t0);
  // The Good rows of StatusRules have a request as well as a response, so both times are set.
  t.find_node(id_with(0x80, 1))->last_request = t0;
  auto sorted = t.sorted_by_distance(id_with(0x01), t0);
  // By distance alone 0x01 would come first, being the target itself at distance 0. The Good node
  // precedes it although it differs from the target in the very first bit.
  ASSERT_EQ(sorted.size(), 9u);
  EXPECT_EQ(sorted[0]->id, id_with(0x80, 1));  // the only Good node
  EXPECT_EQ(sorted[1]->id, id_with(0x01));     // nearest Unknown
}

TEST(RoutingTable, RandomIdStaysInBucket) {
  BucketTreeNode b;
  // A bucket of 150 bits leaves the top 160 - 150 = 10 bits fixed: the whole first byte, 0xAB, and
  // the two high bits of the second, 0xC0.
  b.bits = 150;
  b.start = id_with(0xAB);
  b.start.bytes[1] = 0xC0;
  // Repeated because a single random id could match the two bits of the second byte by chance.
  for (int i = 0; i < 20; ++i) {
    Id20 r = bucket_random_id(b);
    EXPECT_EQ(r.bytes[0], 0xAB);
    EXPECT_EQ(r.bytes[1] & 0xC0, 0xC0);
  }
  // With no free bits the bucket covers one id, so the only possible answer is its start.
  b.bits = 0;
  EXPECT_EQ(bucket_random_id(b), b.start);
}

TEST(PeerStore, TokensDistanceCapacityAndPorts) {
  Id20 self = id_with(0x12);
  PeerStore s(self);
  // Twenty leading zero bits: an info hash must share its first 20 bits with our own id to be
  // stored.
  EXPECT_EQ(id20_fmt_hex(s.max_distance()), "00000fffffffffffffffffffffffffffffffffff");
  Id20 node = id_with(0x55);
  SocketAddr src = SocketAddr::v4_addr(10, 1, 1, 1, 4000);
  std::string tok = s.issue_token(node, src);
  ASSERT_EQ(tok.size(), 4u);

  Id20 near = self;
  // Flipping bit 20 gives distance 00000800..., just inside the limit; flipping bit 19 gives
  // 00001000..., just outside.
  near.set_bit(20, !near.bit(20));
  Id20 far = self;
  far.set_bit(19, !far.bit(19));
  AnnouncePeer a{node, 0, near, 7000, tok};
  // Each refused announce differs from the accepted one in a single respect: the info hash's
  // distance, the token's length, the source port, then the node id. A token is thus good only for
  // the node id and the full address it was issued to.
  EXPECT_FALSE(s.store_peer({node, 0, far, 7000, tok}, src));
  EXPECT_FALSE(s.store_peer({node, 0, near, 7000, tok.substr(0, 3)}, src));
  EXPECT_FALSE(s.store_peer(a, SocketAddr::v4_addr(10, 1, 1, 1, 4001)));
  EXPECT_FALSE(s.store_peer({id_with(0x56), 0, near, 7000, tok}, src));
  EXPECT_TRUE(s.store_peer(a, src));
  EXPECT_TRUE(s.store_peer(a, src));  // re-announce renews, counts once
  EXPECT_EQ(s.peers_len(), 1u);
  EXPECT_TRUE(s.store_peer({node, 1, near, 7000, tok}, src));
  auto peers = s.get_peers(near, Want::Both);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].port, 7000);
  EXPECT_EQ(peers[1].port, 4000);  // implied port: the source's
  EXPECT_TRUE(s.get_peers(near, Want::None).empty());
  EXPECT_TRUE(s.get_peers(near, Want::V6).empty());
  EXPECT_EQ(s.get_peers(near, Want::V4, 1).size(), 1u);

  // The 1001st token pushes out the first.
  for (int i = 0; i < 1000; ++i) s.issue_token(node, src);
  // Tokens for the same node and address are not merged: 1 + 1000 were issued, and 1000 remain.
  EXPECT_EQ(s.tokens_len(), 1000u);
  Id20 near2 = near;
  // A hash that has no peers yet but is still within the distance limit, so the refusal comes from
  // the forgotten token.
  near2.bytes[19] ^= 1;
  EXPECT_FALSE(s.store_peer({node, 0, near2, 7000, tok}, src));
}

// The store is built from JSON to get a limit of one peer. The largest possible max_distance lets
// every info hash through, which leaves capacity as the reason for the refusal.
TEST(PeerStore, CapacityCountsAllInfoHashes) {
  Id20 self = id_with(0x12);
  std::string doc = "{\"self_id\":\"" + id20_fmt_hex(self) +
                    "\",\"max_remembered_tokens\":10,\"max_remembered_peers\":1,\"max_distance\":\"" +
                    id20_fmt_hex(Id20::max()) + "\",\"tokens\":[],\"peers\":{}}";
  auto parsed = hv::json::Doc::parse(doc);
  ASSERT_TRUE(parsed.ok());
  auto s = PeerStore::from_json(parsed->root());
  Id20 node = id_with(0x55);
  SocketAddr src = SocketAddr::v4_addr(10, 1, 1, 1, 4000);
  std::string tok = s->issue_token(node, src);
  EXPECT_TRUE(s->store_peer({node, 0, id_with(1), 7000, tok}, src));
  // Renewing a known peer works even when the store is full. The next announce is refused although
  // its own info hash has no peers yet.
  EXPECT_TRUE(s->store_peer({node, 0, id_with(1), 7000, tok}, src));
  EXPECT_FALSE(s->store_peer({node, 0, id_with(2), 7000, tok}, src));
}

TEST(Rfc3339, ReadsOffsetsAndWritesUtc) {
  auto t = parse_rfc3339("2024-05-01T14:00:00.5+02:00");
  ASSERT_TRUE(t);
  // 14:00 at +02:00 is 12:00 UTC. Fractions are written in groups of three digits, so .5 becomes
  // .500 and a microsecond takes six digits; a whole second gets none.
  EXPECT_EQ(format_rfc3339(*t), "2024-05-01T12:00:00.500Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-05-01 12:00:00utc")), "2024-05-01T12:00:00Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-05-01t12:00:00.000001Z")), "2024-05-01T12:00:00.000001Z");
  // A time without an offset is refused, and so is 29 February in a year that is not a leap year.
  EXPECT_FALSE(parse_rfc3339("2024-05-01T14:00:00"));
  EXPECT_FALSE(parse_rfc3339("2023-02-29T00:00:00Z"));
}

namespace {

// Set anew by each sample_state() call, so a test must make the document before it compares with
// this.
std::uint64_t g_sample_nodes = 0;

std::string sample_state() {
  Instant now = Clock::now();
  Id20 own = id_with(0x42);
  RoutingTable t(own, now);
  // Not all twenty fit. The ten ids from 130 to 247 share the half without our id, which never
  // splits and holds eight.
  for (int i = 0; i < 20; ++i) t.add_node(id_with(static_cast<std::uint8_t>(i * 13), static_cast<std::uint8_t>(i)), addr(i), now);
  // Gives one node a response time, so that RoundTrips can show that times do not come back from
  // the file.
  t.find_node(t.sorted_by_distance(own, now)[0]->id)->mark_response(now);
  g_sample_nodes = t.node_count();
  RoutingTable t6(own, now);
  SocketAddr a6 = *SocketAddr::parse("[2001:db8::1]:6881");
  t6.add_node(id_with(0x99), a6, now);
  PeerStore ps(own);
  std::string tok = ps.issue_token(id_with(7), addr(1));
  Id20 ih = own;
  // Differs from our id only in the last byte, which keeps it within the store's default distance
  // limit.
  ih.bytes[19] ^= 0x55;
  ps.store_peer({id_with(7), 0, ih, 7777, tok}, addr(1));
  std::string out;
  dht_state_write(out, SocketAddr::v4_addr(0, 0, 0, 0, 6881), t, &t6, &ps, now);
  return out;
}

// Changes the first match only. A missing pattern fails the test, since an unedited document would
// be a valid one and its case would prove nothing.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

TEST(StateFile, RoundTrips) {
  std::string doc = sample_state();
  DhtSerialize s = dht_state_read(doc);
  EXPECT_EQ(s.addr.port, 6881);
  EXPECT_EQ(s.table.id(), id_with(0x42));
  EXPECT_EQ(s.table.node_count(), g_sample_nodes);
  // More than eight nodes cannot sit in one bucket, so the document is known to contain a split
  // tree.
  EXPECT_GT(g_sample_nodes, 8u);
  ASSERT_TRUE(s.table_v6);
  EXPECT_EQ(s.table_v6->node_count(), 1u);
  ASSERT_TRUE(s.peer_store);
  EXPECT_EQ(s.peer_store->peers_len(), 1u);
  EXPECT_EQ(s.peer_store->tokens_len(), 1u);
  // Loaded nodes carry no times: all Unknown. Writing again gives the same
  // document apart from the times of writing.
  for (auto* n : s.table.sorted_by_distance(Id20{}, Clock::now())) EXPECT_EQ(n->status(Clock::now()), NodeStatus::Unknown);
  std::string again;
  dht_state_write(again, s.addr, s.table, &*s.table_v6, s.peer_store.get());
  DhtSerialize s2 = dht_state_read(again);
  EXPECT_EQ(s2.table.buckets().data.size(), s.table.buckets().data.size());

  // Upper-case ids, keys in any order, extra keys and whitespace are fine;
  // table_v6 and peer_store may be null or absent.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The 8 is the length of "table" with its quotes and colon; the cut runs from there to the comma
  // before table_v6. The 5000 nested arrays sit under an unknown key and must be skipped at any
  // such depth.
  DhtSerialize s3 = dht_state_read(" {\"x\":[[[{\"deep\":" + deep + "}]]],\"table\":" +
                                   doc.substr(doc.find("\"table\":") + 8, doc.find(",\"table_v6\"") - doc.find("\"table\":") - 8) +
                                   ",\"addr\":\"1.2.3.4:5\",\"table_v6\":null}\n ");
  EXPECT_FALSE(s3.table_v6);
  EXPECT_FALSE(s3.peer_store);
  // The array form of the whole document.
  std::string table_text = doc.substr(doc.find("\"table\":") + 8, doc.find(",\"table_v6\"") - doc.find("\"table\":") - 8);
  // Values without keys are taken in the order addr, table, table_v6, peer_store.
  EXPECT_NO_THROW(dht_state_read("[\"1.2.3.4:5\"," + table_text + ",null,null]"));
}

TEST(StateFile, RefusesMalformedAndInconsistentFiles) {
  std::string doc = sample_state();
  // Skips the 9 characters up to the key's opening quote, then takes 42: forty hex digits and both
  // quotes.
  std::string ih_key = doc.substr(doc.find("\"peers\":{\"") + 9, 42);
  std::string table_text = doc.substr(doc.find("\"table\":") + 8, doc.find(",\"table_v6\"") - doc.find("\"table\":") - 8);
  // Each pair is a document and a piece of the message its refusal must contain. In the LeftRight
  // cases, [1,9] points past the end of the bucket array and [0,2] makes the root its own child.
  // The extra token byte makes five where four are required.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"{}", "missing field `addr`"},
      {"\xEF\xBB\xBF" + doc, ""},
      {doc + "x", ""},
      {replace(doc, "\"addr\":\"0.0.0.0:6881\"", "\"addr\":\"0.0.0.0\""), "invalid socket address syntax"},
      {replace(doc, ",\"table_v6\":", ",\"table\":" + table_text + ",\"table_v6\":"), "duplicate field `table`"},
      {replace(doc, "{\"LeftRight\":[1,2]}", "\"Leaf\""), "invalid type"},
      {replace(doc, "{\"LeftRight\":[1,2]}", "{\"LeftRight\":[1,2],\"Leaf\":{\"nodes\":[]}}"), ""},
      {replace(doc, "{\"LeftRight\":[1,2]}", "{\"Other\":[1,2]}"), "unknown variant `Other`"},
      {replace(doc, "{\"LeftRight\":[1,2]}", "{\"LeftRight\":[1,9]}"), "inconsistent"},
      {replace(doc, "{\"LeftRight\":[1,2]}", "{\"LeftRight\":[0,2]}"), "inconsistent"},
      {replace(doc, "{\"LeftRight\":[1,2]}", "{\"LeftRight\":[1]}"), "invalid length 1"},
      {replace(doc, "\"max_size\":512", "\"max_size\":1000000000"), "absurd"},
      {replace(doc, "\"max_size\":512", "\"max_size\":-1"), ""},
      {replace(doc, "\"max_size\":512", "\"max_size\":1.0"), ""},
      {replace(doc, "\"bits\":160", "\"bits\":256"), ""},
      {replace(doc, "\"id\":\"42", "\"id\":\"4"), ""},
      {replace(doc, "\"id\":\"42", "\"id\":\"4g"), ""},
      {replace(doc, "\"token\":[", "\"token\":[1,"), "invalid length 5"},
      {replace(doc, "\"max_remembered_tokens\":1000", "\"max_remembered_tokens\":4000000000"), "absurd"},
      {replace(doc, "Z\"}]", "\"}]"), "RFC 3339"},
      {"[\"1.2.3.4:5\"," + table_text + "]", "invalid length 2, expected struct DhtSerialize with 4 elements"},
  };
  for (const auto& [text, part] : cases) {
    try {
      dht_state_read(text);
      // Reports the accepted document and goes on to the next case. An exception of another type
      // is not caught here and fails the test.
      ADD_FAILURE() << "accepted: " << text.substr(0, 200);
    } catch (const state_json::ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
  // Same info hash twice: the later list wins and is what is counted.
  std::string twice = replace(doc, "\"peers\":{", "\"peers\":{" + ih_key + ":[],");
  // The first edit put an empty list before the stored one and this puts another after it. The
  // peer in the middle list must not be counted.
  twice = replace(twice, "]},\"peers_len\"", "]," + ih_key + ":[]},\"peers_len\"");
  EXPECT_EQ(dht_state_read(twice).peer_store->peers_len(), 0u);
}
