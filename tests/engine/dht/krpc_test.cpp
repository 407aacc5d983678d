// KRPC encoding and decoding against hand-written datagrams.
#include <gtest/gtest.h>

#include "engine/dht/bprotocol.h"

using namespace hv::dht;

namespace {

// Writes s as a bencode string, so bs("ab") gives 2:ab. Computing the length keeps the datagrams
// below consistent, and lets a test give a field a wrong size while the bencode around it stays
// valid.
std::string bs(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

// Ids are 20 bytes long; 19 and 21 are refused further down. Two different letters make a swap of
// id and target visible.
const std::string kId(20, 'A');
const std::string kId2(20, 'B');

Message decode_ok(const std::string& d) {
  std::string err;
  auto m = deserialize_message(d, &err);
  EXPECT_TRUE(m.has_value()) << err << " for " << d;
  // EXPECT does not stop the test, so a failed decode yields an empty Message instead of
  // dereferencing an empty optional. The caller's later checks then run on that.
  return m ? *m : Message{};
}

// Checks the refusal itself and hands back the error text, so callers need to look just at the
// wording.
std::string decode_err(const std::string& d) {
  std::string err;
  auto m = deserialize_message(d, &err);
  EXPECT_FALSE(m.has_value()) << d;
  return err;
}

std::string encode(const Message& m) {
  std::string out;
  serialize_message(m, out);
  return out;
}

}  // namespace

TEST(Krpc, EncodesQueriesWithSortedKeysAndOnlySetFields) {
  Message ping{PingRequest{Id20::from_bytes(kId)}, "aa", std::nullopt, std::nullopt};
  // Keys come out in sorted order, a, q, t, y. The two nullopt fields, version and address, leave
  // no trace in the output.
  EXPECT_EQ(encode(ping), "d1:ad2:id" + bs(kId) + "e1:q4:ping1:t2:aa1:y1:qe");

  Message resp{Response{std::nullopt, Id20::from_bytes(kId), std::nullopt, std::nullopt, std::nullopt},
               "t", std::string("v1"), SocketAddr::v4_addr(1, 2, 3, 4, 0x1A2B)};
  // The literal is split after \x2B because a hex escape takes in every hex digit that follows,
  // and the 1 of the next key would become part of it. Port 0x1A2B goes out high byte first, after
  // the four address bytes.
  EXPECT_EQ(encode(resp), "d2:ip6:\x01\x02\x03\x04\x1A\x2B" "1:rd2:id" + bs(kId) + "e1:t1:t1:v2:v11:y1:re");

  FindNodeRequest fn{Id20::from_bytes(kId), Id20::from_bytes(kId2), Want::Both};
  EXPECT_EQ(encode({fn, "x", {}, {}}),
            "d1:ad2:id" + bs(kId) + "6:target" + bs(kId2) + "4:wantl2:n42:n6ee1:q9:find_node1:t1:x1:y1:qe");
  // Want::None still writes the key, with an empty list: the text searched for is the key want,
  // then le, then the e closing the arguments. An unset want leaves the key out altogether, so the
  // two stay distinct on the wire.
  fn.want = Want::None;
  EXPECT_NE(encode({fn, "x", {}, {}}).find("4:wantlee"), std::string::npos);
  fn.want.reset();
  EXPECT_EQ(encode({fn, "x", {}, {}}).find("want"), std::string::npos);
}

TEST(Krpc, RoundTripsEveryKind) {
  std::string nodes;
  append_node(nodes, Id20::from_bytes(kId2), SocketAddr::v4_addr(10, 0, 0, 1, 6881));
  // Builds the IPv6 address ::7 with port 99 by setting the fields directly.
  SocketAddr v6;
  v6.v6 = true;
  v6.ip[15] = 7;
  v6.port = 99;
  // One or more messages of each kind. The transaction id with a zero byte needs its explicit
  // length of 2. The response mixes IPv4 and IPv6 peers and holds a field that is set but empty,
  // which must not come back as unset.
  std::vector<Message> msgs = {
      {PingRequest{Id20::from_bytes(kId)}, std::string("\0\1", 2), {}, {}},
      {FindNodeRequest{Id20::from_bytes(kId), Id20::from_bytes(kId2), Want::V6}, "ab", std::string("HV01"), {}},
      {GetPeersRequest{Id20::from_bytes(kId), Id20::from_bytes(kId2), std::nullopt}, "ab", {}, v6},
      {AnnouncePeer{Id20::from_bytes(kId), 1, Id20::from_bytes(kId2), 6881, "tok"}, "z", {}, {}},
      {Response{std::vector<SocketAddr>{SocketAddr::v4_addr(1, 1, 1, 1, 1), v6}, Id20::from_bytes(kId),
                nodes, std::string(), std::string("\x01\x02\x03\x04", 4)},
       "q", {}, SocketAddr::v4_addr(9, 9, 9, 9, 9)},
      {ErrorDescription{-201, "A Generic Error Ocurred"}, "e", {}, {}},
  };
  for (const auto& m : msgs) {
    std::string wire = encode(m);
    Message back = decode_ok(wire);
    EXPECT_EQ(back, m) << debug_string(m);
    // Encoding the decoded message again must give the same bytes, which catches a difference that
    // comparing messages could miss.
    EXPECT_EQ(encode(back), wire);
  }
}

TEST(Krpc, DecodesLeniently) {
  // The argument dictionary of a ping, placed last in the datagram below, so the decoder meets the
  // method name before the arguments it applies to.
  std::string a = "d2:id" + bs(kId) + "e";
  // Keys in any order, unknown nested keys skipped, a response that also has "q".
  Message m = decode_ok(std::string("d2:ip6:\x01\x02\x03\x04\x00\x05", 13) + "1:t2:xy1:y1:q1:q4:ping1:a" + a +
                        "3:zzzd1:xl1:ad1:bi1eeee1:zi3ee");
  EXPECT_TRUE(std::holds_alternative<PingRequest>(m.kind));
  // The address bytes end in 00 05, which gives port 5. The zero byte is why that literal is built
  // with an explicit length of 13.
  EXPECT_EQ(m.ip->port, 5);
  m = decode_ok("d1:q4:ping1:rd2:id" + bs(kId) + "e1:t1:x1:y1:re");
  EXPECT_TRUE(std::holds_alternative<Response>(m.kind));

  struct WantCase {
    std::string list;
    std::optional<Want> want;
  };
  // Unknown entries are passed over and order does not matter. A list that names neither family
  // gives Want::None, not an unset want. The entry n4x is a three-byte string of its own and must
  // not be taken for n4.
  for (const auto& c : std::vector<WantCase>{{"l2:n62:n4e", Want::Both},
                                             {"l2:n62:n41:xe", Want::Both},
                                             {"l1:xe", Want::None},
                                             {"l3:n4xe", Want::None},
                                             {"le", Want::None},
                                             {"l2:n6e", Want::V6}}) {
    m = decode_ok("d1:ad2:id" + bs(kId) + "6:target" + bs(kId2) + "4:want" + c.list +
                  "e1:q9:find_node1:t1:x1:y1:qe");
    EXPECT_EQ(std::get<FindNodeRequest>(m.kind).want, c.want) << c.list;
  }
  // Empty "nodes", 76-byte "nodes6", leading zeros in ports.
  m = decode_ok("d1:rd2:id" + bs(kId) + "5:nodes0:6:nodes6" + bs(std::string(76, 'n')) +
                "e1:t1:x1:y1:re");
  // An empty nodes string is kept as set and empty, not turned into nullopt. The 76 bytes of
  // nodes6 pass because they are two entries of 38.
  EXPECT_EQ(std::get<Response>(m.kind).nodes, std::string());
  m = decode_ok("d1:ad2:id" + bs(kId) + "12:implied_porti0e9:info_hash" + bs(kId2) +
                "4:porti006881e5:token0:e1:q13:announce_peer1:t1:x1:y1:qe");
  // Leading zeros are dropped, so 006881 reads as 6881.
  EXPECT_EQ(std::get<AnnouncePeer>(m.kind).port, 6881);
  // implied_port is optional: absent, it is 0.
  m = decode_ok("d1:ad2:id" + bs(kId) + "9:info_hash" + bs(kId2) + "4:porti1e5:token1:xe1:q13:announce_peer1:t1:x1:y1:qe");
  EXPECT_EQ(std::get<AnnouncePeer>(m.kind).implied_port, 0);
  EXPECT_EQ(std::get<AnnouncePeer>(m.kind).port, 1);
}

TEST(Krpc, RefusesMalformedDatagrams) {
  // With q below, this makes up a complete ping: d1:ad, id, e, q, e. Most rows change one part of
  // it, so the refusal comes from that change.
  std::string id = "2:id" + bs(kId);
  std::string q = "1:q4:ping1:t1:x1:y1:q";
  struct Case {
    std::string datagram;
    std::string error_part;
  };
  // error_part has to appear somewhere in the error text, not equal it. The first two rows refuse
  // a query that also has r and a response that also has a, although a response with q is accepted
  // in the lenient test. The 27 and 39 byte node strings are each one byte over a whole entry. The
  // row with t before q repeats that key, since q already holds one.
  std::vector<Case> cases = {
      {"d1:ad" + id + "e1:q4:ping1:rd" + id + "e1:t1:x1:y1:qe", "cannot deserialize message as request"},
      {"d1:rd" + id + "e1:ade1:t1:x1:y1:re", "cannot deserialize message as response"},
      {"d1:ade1:t1:x1:y1:ee", "cannot deserialize message as error"},
      {"d1:ad" + id + "e1:q10:find_nodes1:t1:x1:y1:qe", "unsupported method find_nodes"},
      {"d1:rd" + id + "5:nodes" + bs(std::string(27, 'n')) + "e1:t1:x1:y1:re", "invalid length 27, expected 26 bytes"},
      {"d1:rd" + id + "6:nodes6" + bs(std::string(39, 'n')) + "e1:t1:x1:y1:re", "expected 38 bytes"},
      {"d1:ad" + id + "e2:ip5:abcde" + q + "e", "18 bytes for SocketAddrV6 or 6 bytes for SocketAddrV4"},
      {"d1:rd" + id + "6:valuesl7:1234567ee1:t1:x1:y1:re", "18 bytes for SocketAddrV6"},
      {"d1:eli1e1:ai2ee1:t1:x1:y1:ee", "invalid length 3"},
      {"d1:eli1ee1:t1:x1:y1:ee", "invalid length 1"},
      {"d1:ad" + id + "e1:eli1e1:ai2ee" + q + "e", "invalid length 3"},
      {"d1:ad" + id + "e" + q + "ex", "trailing"},
      {"d1:ad" + id + "e1:t1:x" + q + "e", "duplicate field `t`"},
      {"d1:ad2:id" + bs(std::string(19, 'a')) + "e" + q + "e", "invalid length 19, expected a byte array of length 20"},
      {"d1:ad2:id" + bs(std::string(21, 'a')) + "e" + q + "e", "invalid length 21"},
      {"d1:ad2:idi5ee" + q + "e", "invalid type: integer"},
      {"d1:ad" + id + "e1:q4:ping1:t1:x1:y1:xe", "expected \"q\", \"e\" or \"r\" bencode string"},
      {"d1:ad" + id + "e1:q4:ping1:t1:x1:y0:e", "bencode string"},
      {"d1:ad" + id + "e1:q4:ping1:t1:x1:y2:qqe", "bencode string"},
      {"de", "missing field `y`"},
      {"d1:y1:qe", "missing field `t`"},
      {"d1:ad" + id + "6:target" + bs(kId2) + "4:want2:n4e1:q9:find_node1:t1:x1:y1:qe", "invalid type"},
      {"d1:ad" + id + "6:target" + bs(kId2) + "4:wantli4eee1:q9:find_node1:t1:x1:y1:qe", "invalid type"},
      {"", "unexpected end"},
      {"d1:t", "unexpected end"},
      {"li1ee", "invalid type: sequence"},
  };
  // These ports are negative, signed with a plus, empty, zero or too large; 65536 is one more than
  // 16 bits can hold. An empty error_part is found in any string, so these rows check the refusal
  // and leave the wording open.
  for (const char* port : {"i-1e", "i+5e", "ie", "i65536e", "i0e", "i99999999999999999999999e"}) {
    cases.push_back({"d1:ad" + id + "12:implied_porti0e9:info_hash" + bs(kId2) + "4:port" + port +
                         "5:token1:xe1:q13:announce_peer1:t1:x1:y1:qe",
                     ""});
  }
  for (const auto& c : cases) {
    std::string err = decode_err(c.datagram);
    EXPECT_NE(err.find(c.error_part), std::string::npos) << c.datagram << " gave: " << err;
  }
}

TEST(Krpc, BoundsNestingOfSkippedValues) {
  std::string id = "2:id" + bs(kId);
  // The key x is unknown, so its value is skipped, and skipping must count levels too: input of
  // 20000 bytes could otherwise drive a recursive parser 10000 calls deep.
  std::string deep = std::string(10000, 'l') + std::string(10000, 'e');
  EXPECT_NE(decode_err("d1:ad" + id + "e1:x" + deep + "1:q4:ping1:t1:x1:y1:qe").find("nesting"), std::string::npos);
  // Twenty levels are still accepted, so the bound leaves room for ordinary unknown values.
  // decode_ok does the checking, and its result is not needed.
  std::string ok = std::string(20, 'l') + std::string(20, 'e');
  decode_ok("d1:ad" + id + "e1:x" + ok + "1:q4:ping1:t1:x1:y1:qe");
}

TEST(Krpc, DebugFormsNameNodesAndAddresses) {
  std::string nodes;
  // Packs the id and address into the binary form that nodes carries on the wire, which the debug
  // form has to unpack again.
  append_node(nodes, Id20::from_bytes(kId2), SocketAddr::v4_addr(10, 0, 0, 1, 6881));
  Response r{std::nullopt, Id20::from_bytes(kId), nodes, std::nullopt, std::nullopt};
  std::string d = debug_string(Message{r, "t", {}, {}});
  EXPECT_NE(d.find("Message { kind: Response { values: None"), std::string::npos) << d;
  // Each node is shown as its address, an equals sign and the id in hex, rather than as raw bytes.
  EXPECT_NE(d.find("10.0.0.1:6881=" + id20_fmt_hex(Id20::from_bytes(kId2))), std::string::npos) << d;
}
