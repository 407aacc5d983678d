#include <gtest/gtest.h>

#include <cstring>

#include "engine/peer_connection/read_ring.h"
#include "engine/peer_wire/peer_wire.h"
#include "engine/stream_connect/stream_connect.h"

using namespace hv::engine;
using namespace hv::engine::wire;

namespace {

Id20 id_of(char c) {
  Id20 id;
  id.bytes.fill(static_cast<std::uint8_t>(c));
  return id;
}

std::vector<std::uint8_t> encode(const Message& m, std::optional<PeerExtendedMessageIds> ids = PeerExtendedMessageIds{3, 1}) {
  std::vector<std::uint8_t> out;
  serialize_message(m, ids, out, 1 << 21);
  return out;
}

}  // namespace

TEST(PeerWire, HandshakeRoundTripAndChecks) {
  auto bytes = serialize_handshake(id_of('i'), id_of('p'));
  EXPECT_EQ(bytes[25], 0x10);  // only the extension bit
  Handshake h = deserialize_handshake(bytes);
  EXPECT_TRUE(h.supports_extended());
  EXPECT_EQ(h.info_hash, id_of('i'));
  EXPECT_EQ(h.peer_id, id_of('p'));
  EXPECT_THROW(deserialize_handshake(Bytes(bytes).first(67)), WireError);
  bytes[3] = 'x';
  EXPECT_THROW(deserialize_handshake(bytes), WireError);
  EXPECT_FALSE(deserialize_handshake(serialize_handshake(id_of('i'), id_of('p'), 0)).supports_extended());
}

// Every message survives encoding and decoding with the bytes split at each
// possible point between the ring's two slices.
TEST(PeerWire, MessagesDecodeAtEverySplit) {
  std::vector<std::uint8_t> payload(300);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  UtMetadata data{UtMetadata::Type::Data, 2, 40000, {Bytes(payload), {}}};
  ExtendedHandshake eh;
  eh.m = {3, 1};
  eh.v = "client 1.0";
  eh.metadata_size = 40000;
  eh.reqq = 250;
  eh.yourip = std::string("\x7f\0\0\x01", 4);
  UtPex pex;
  pex.added.emplace_back(boost::asio::ip::make_address("10.1.2.3"), 6881);
  pex.added.emplace_back(boost::asio::ip::make_address("2001:db8::1"), 51413);
  const std::vector<Message> cases = {KeepAlive{},
                                      Choke{},
                                      Unchoke{},
                                      Interested{},
                                      NotInterested{},
                                      Have{77},
                                      Bitfield{{0xff, 0x80, 0x01}},
                                      Request{1, 16384, 16384},
                                      Cancel{1, 0, 16384},
                                      Piece{9, 32768, {Bytes(payload), {}}},
                                      eh,
                                      data,
                                      UtMetadata{UtMetadata::Type::Request, 5, 0, {}},
                                      UtMetadata{UtMetadata::Type::Reject, 6, 0, {}},
                                      pex};
  for (const auto& m : cases) {
    // What we send carries the peer's ids; decode as if the peer used ours.
    const auto bytes = encode(m);
    const std::string want = describe(m);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      Decoded d = decode_message(Bytes(bytes).first(cut), Bytes(bytes).subspan(cut));
      if (d.status == Decoded::Status::NeedContiguous) d = decode_message(bytes);
      ASSERT_EQ(d.status, Decoded::Status::Message) << want << " cut " << cut;
      EXPECT_EQ(d.total, bytes.size());
      EXPECT_EQ(describe(d.message), want) << "cut " << cut;
      if (auto* p = std::get_if<Piece>(&d.message)) EXPECT_EQ(p->data.to_vector(), payload);
      if (auto* u = std::get_if<UtMetadata>(&d.message); u && u->type == UtMetadata::Type::Data) {
        EXPECT_EQ(u->data.to_vector(), payload);
        EXPECT_EQ(u->total_size, 40000u);
      }
    }
    // Truncated input asks for exactly the missing bytes.
    if (bytes.size() > 4) {
      Decoded d = decode_message(Bytes(bytes).first(bytes.size() - 1));
      EXPECT_EQ(d.status, Decoded::Status::NeedMore);
      EXPECT_EQ(d.need, 1u);
    }
  }
  Decoded d = decode_message(encode(eh));
  const auto& got = std::get<ExtendedHandshake>(d.message);
  EXPECT_EQ(got.m, (PeerExtendedMessageIds{3, 1}));
  EXPECT_EQ(got.v, "client 1.0");
  EXPECT_EQ(got.yourip, eh.yourip);
  d = decode_message(encode(pex, PeerExtendedMessageIds{3, 1}));
  EXPECT_EQ(std::get<UtPex>(d.message).added, pex.added);
}

TEST(PeerWire, BadMessagesFailEarly) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {{0, 0x10, 0, 0, 4}, "invalid length 1048576 for message id 4"},  // have with a huge length
      {{0, 0, 0, 2, 0, 0}, "invalid length 2 for message id 0"},
      {{0, 0, 0, 1, 99}, "unsupported message id 99"},
      {{0, 0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0}, "invalid length 8 for message id 7"},
  };
  for (const auto& c : cases) {
    try {
      decode_message(c.bytes);
      ADD_FAILURE() << c.error;
    } catch (const WireError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // Sending an extension message needs the peer's id for it.
  std::vector<std::uint8_t> out;
  try {
    serialize_message(UtMetadata{}, PeerExtendedMessageIds{std::nullopt, 1}, out, 16500);
    ADD_FAILURE();
  } catch (const WireError& e) {
    EXPECT_EQ(e.message(), "need peer's handshake to serialize ut_metadata, or peer does't support ut_metadata");
  }
  EXPECT_THROW(serialize_message(Bitfield{std::vector<std::uint8_t>(16496)}, std::nullopt, out, 16500), WireError);
  EXPECT_NO_THROW(serialize_message(Bitfield{std::vector<std::uint8_t>(16495)}, std::nullopt, out, 16500));
}

TEST(PeerWire, RingDecodesAcrossTheWrap) {
  ReadRing ring(64);
  // Park the start near the end, then write a piece message that wraps.
  ring.append(std::vector<std::uint8_t>(50));
  ring.consume(49);
  std::vector<std::uint8_t> block(20, 0xab);
  const auto bytes = encode(Piece{1, 2, {Bytes(block), {}}});
  ring.append(bytes);
  ring.consume(1);
  ASSERT_TRUE(ring.wraps());
  auto [a, b] = ring.data();
  Decoded d = decode_message(a, b);
  ASSERT_EQ(d.status, Decoded::Status::Message);
  const auto& p = std::get<Piece>(d.message);
  EXPECT_EQ(p.data.to_vector(), block);
  EXPECT_FALSE(p.data.second.empty());
  ring.grow(200);
  EXPECT_FALSE(ring.wraps());
  std::vector<std::uint8_t> out(ring.size());
  ring.copy_out(out.data());
  EXPECT_EQ(out, bytes);
}

TEST(PeerWire, PeerIds) {
  Id20 id = generate_peer_id();
  EXPECT_EQ(std::memcmp(id.bytes.data(), "-HV0152-", 8), 0);
  std::memcpy(id.bytes.data(), "-qB4520-", 8);
  EXPECT_EQ(decode_peer_id(id), "qBittorrent 4520");
  std::memcpy(id.bytes.data(), "A2-1-36-", 8);
  EXPECT_EQ(decode_peer_id(id), std::nullopt);
}

TEST(ProxySettings, ParseTable) {
  struct Case {
    const char* url;
    const char* error;  // null: parses
    const char* host;
    std::uint16_t port;
    const char* user;
    const char* pass;
  } cases[] = {
      {"socks5://127.0.0.1:9050", nullptr, "127.0.0.1", 9050, nullptr, nullptr},
      {"SOCKS5://Proxy.Example:1080", nullptr, "proxy.example", 1080, nullptr, nullptr},
      {"socks5://us%40er:p%3Ass@127.0.0.1:1080", nullptr, "127.0.0.1", 1080, "us@er", "p:ss"},
      {"socks5://user@127.0.0.1:1080", nullptr, "127.0.0.1", 1080, nullptr, nullptr},
      {"socks5://:pw@127.0.0.1:1080", nullptr, "127.0.0.1", 1080, "", "pw"},
      {"socks5://[::1]:1080", nullptr, "[::1]", 1080, nullptr, nullptr},
      {"socks5://127.0.0.1", "missing port"},
      {"socks5h://127.0.0.1:1080", "proxy URL should have socks5 scheme"},
      {"http://127.0.0.1:1080", "proxy URL should have socks5 scheme"},
      {"localhost:1080", "proxy URL should have socks5 scheme"},
      {"127.0.0.1:1080", "invalid proxy URL"},
      {"socks5:///x", "missing host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.error) {
      try {
        socks_proxy_config_parse(c.url);
        ADD_FAILURE();
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), c.error);
      }
      continue;
    }
    auto cfg = socks_proxy_config_parse(c.url);
    EXPECT_EQ(cfg.host, c.host);
    EXPECT_EQ(cfg.port, c.port);
    ASSERT_EQ(cfg.credentials.has_value(), c.user != nullptr);
    if (c.user) {
      EXPECT_EQ(cfg.credentials->username, c.user);
      EXPECT_EQ(cfg.credentials->password, c.pass);
    }
  }
  EXPECT_EQ(proxy_url_redacted("socks5://u:secret@127.0.0.1:1080"), "socks5://u:***@127.0.0.1:1080");
}
