// Metadata fetches against a scripted peer on loopback that splits, lies and
// misbehaves; each is dropped with its exact error text.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "engine/async/spawn.h"
#include "engine/bencode/bencode.h"
#include "engine/meta/sha1.h"
#include "engine/peer_info_reader/peer_info_reader.h"
#include "tests/engine/peer_wire/peer_support.h"

using namespace hv::engine;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
using hv::test::wire_message;

std::string make_info(std::size_t name_len) {
  return "d6:lengthi1000e4:name" + std::to_string(name_len) + ":" + std::string(name_len, 'n') +
         "12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "e";
}

Id20 hash_of(const std::string& s) {
  Id20 id;
  id.bytes = sha1(s);
  return id;
}


Bytes ext(std::uint8_t ext_id, const std::string& payload) {
  return wire_message(20, std::string(1, char(ext_id)) + payload);
}

Bytes ext_handshake(std::optional<std::int64_t> metadata_size, bool ut_metadata = true) {
  hv::bencode::Dict m;
  if (ut_metadata) m.emplace_back("ut_metadata", std::int64_t{2});
  hv::bencode::Dict d;
  d.emplace_back("m", std::move(m));
  if (metadata_size) d.emplace_back("metadata_size", *metadata_size);
  return ext(0, hv::bencode::encode(hv::bencode::Value(std::move(d))));
}

// A data message as the peer sends it: with our ut_metadata id.
Bytes data_msg(std::uint32_t piece, std::uint32_t total, const std::string& bytes) {
  hv::bencode::Dict d;
  d.emplace_back("msg_type", std::int64_t{1});
  d.emplace_back("piece", std::int64_t{piece});
  d.emplace_back("total_size", std::int64_t{total});
  return ext(wire::kOurUtMetadataId, hv::bencode::encode(hv::bencode::Value(std::move(d))) + bytes);
}

struct Peer {
  tcp::socket& s;
  asio::awaitable<void> send(const Bytes& b) { co_await asio::async_write(s, asio::buffer(b), asio::use_awaitable); }
  asio::awaitable<void> handshake(const Id20& info_hash, std::uint64_t reserved = wire::kOurReserved) {
    Bytes theirs(68);
    co_await asio::async_read(s, asio::buffer(theirs), asio::use_awaitable);
    const auto ours = wire::serialize_handshake(info_hash, hash_of("peer"), reserved);
    co_await send(Bytes(ours.begin(), ours.end()));
  }
};

using Script = std::function<asio::awaitable<void>(Peer&)>;

struct Outcome {
  bool ok = false;
  std::string text;
};

asio::awaitable<Outcome> fetch_with(Script script, Id20 info_hash, MetadataFetchOptions opts,
                                    PeerConnectionSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  asio::co_spawn(
      ex,
      [](tcp::acceptor& acc, Script script) -> asio::awaitable<void> {
        tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
        Peer p{s};
        try {
          co_await script(p);
          // Stay until the fetch closes its side.
          std::array<std::uint8_t, 4096> sink;
          for (;;) co_await s.async_read_some(asio::buffer(sink), asio::use_awaitable);
        } catch (...) {
        }
      }(acc, script),
      asio::detached);
  Outcome out;
  try {
    auto got = co_await read_metainfo_from_peer({asio::ip::make_address("127.0.0.1"), port}, hash_of("us"),
                                                info_hash, settings, nullptr,
                                                StreamConnector::create(std::nullopt, std::nullopt, true, false), opts);
    out.ok = true;
    out.text = got.info.name;
  } catch (const Error& e) {
    out.text = e.message();
  }
  co_return out;
}

}  // namespace

TEST(ScriptedPeer, MisbehaviourEndsTheFetchWithItsText) {
  const std::string info = make_info(10);
  const Id20 ih = hash_of(info);
  const auto sz = static_cast<std::uint32_t>(info.size());
  const std::string big(16385, 'x');  // two pieces, matching no hash
  auto budget = std::make_shared<MetadataBudget>(std::size_t(1) << 20);

  struct Case {
    const char* name;
    Script script;
    const char* want;  // null: the fetch succeeds
    PeerConnectionSettings settings;
    std::chrono::milliseconds total = 20000ms;
  };
  auto happy = [&](Peer& p) -> asio::awaitable<void> {
    co_await p.send(ext_handshake(sz));
    co_await p.send(data_msg(0, sz, info));
  };
  std::vector<Case> cases = {
      {"handshake split across three writes",
       [&](Peer& p) -> asio::awaitable<void> {
         Bytes theirs(68);
         co_await asio::async_read(p.s, asio::buffer(theirs), asio::use_awaitable);
         const auto hs = wire::serialize_handshake(ih, hash_of("peer"));
         for (auto [from, to] : {std::pair{0, 1}, {1, 30}, {30, 68}}) {
           co_await p.send(Bytes(hs.begin() + from, hs.begin() + to));
           co_await sleep_for(30ms);
         }
         co_await happy(p);
       },
       nullptr},
      {"closes before its handshake",
       [&](Peer& p) -> asio::awaitable<void> {
         Bytes theirs(68);
         co_await asio::async_read(p.s, asio::buffer(theirs), asio::use_awaitable);
         p.s.close();
       },
       "peer disconnected while reading handshake"},
      {"garbage instead of a handshake",
       [&](Peer& p) -> asio::awaitable<void> { co_await p.send(Bytes(68, 'G')); },
       "error deserializing handshake: invalid protocol string"},
      {"wrong info hash",
       [&](Peer& p) -> asio::awaitable<void> { co_await p.handshake(hash_of("other")); }, "wrong info hash"},
      {"no extension bit",
       [&](Peer& p) -> asio::awaitable<void> { co_await p.handshake(ih, 0); },
       "this peer does not support extended handshaking, which is a prerequisite to download metadata"},
      {"no metadata_size",
       [&](Peer& p) -> asio::awaitable<void> {
         co_await p.handshake(ih);
         co_await p.send(ext_handshake(std::nullopt));
       },
       "peer does not have metadata_size"},
      {"no ut_metadata",
       [&](Peer& p) -> asio::awaitable<void> {
         co_await p.handshake(ih);
         co_await p.send(ext_handshake(sz, false));
       },
       "peer does not support ut_metadata"},
      {"metadata size one above the limit",
       [&](Peer& p) -> asio::awaitable<void> {
         co_await p.handshake(ih);
         co_await p.send(ext_handshake(33554433));
       },
       "metadata size 33554433 is too big"},
      {"largest size passes the check but not the memory budget",
       [&](Peer& p) -> asio::awaitable<void> {
         co_await p.handshake(ih);
         co_await p.send(ext_handshake(33554432));
       },
       "metadata memory budget exhausted, cannot fetch 33554432 bytes"},
      {"piece index out of range",
       [&](Peer& p) -> asio::awaitable<void> {
         co_await p.handshake(ih);
         co_await p.send(ext_handshake(sz));
         co_await p.send(data_msg(1, sz, info));
       },
       "wrong index"},
      {"short piece",
       [&](Peer& p) -> asio::awaitable<void> {
         co_await p.handshake(ih);
         co_await p.send(ext_handshake(sz));
         co_await p.send(data_msg(0, sz, info.substr(1)));
       },
       nullptr},  // text filled in below
      {"piece sent twice",
       [&](Peer& p) -> asio::awaitable<void> {
         co_await p.handshake(ih);
         co_await p.send(ext_handshake(16385));
         co_await p.send(data_msg(0, 16385, big.substr(0, 16384)));
         co_await p.send(data_msg(0, 16385, big.substr(0, 16384)));
       },
       "already received piece 0"},
      {"bytes that do not match the info hash",
       [&](Peer& p) -> asio::awaitable<void> {
         co_await p.handshake(ih);
         co_await p.send(ext_handshake(16385));
         co_await p.send(data_msg(1, 16385, big.substr(16384)));
         co_await p.send(data_msg(0, 16385, big.substr(0, 16384)));
       },
       "info checksum invalid"},
      {"message longer than the cap",
       [&](Peer& p) -> asio::awaitable<void> {
         co_await p.handshake(ih);
         Bytes head(5);
         wire::write_be32(head.data(), 2u << 20);
         head[4] = 5;
         co_await p.send(head);
       },
       "read buffer is full. need_additional_bytes=65535"},
      {"bitfield larger than the read ring, unrequested piece, keep-alives while idle",
       [&](Peer& p) -> asio::awaitable<void> {
         co_await p.handshake(ih);
         co_await p.send(wire_message(5, std::string(40000, '\xff')));
         co_await p.send(wire_message(7, std::string(8, '\0') + std::string(16384, 'p')));
         for (int i = 0; i < 5; ++i) {
           co_await p.send(Bytes(4, 0));
           co_await sleep_for(150ms);
         }
         co_await happy(p);
       },
       nullptr,
       PeerConnectionSettings{std::nullopt, 100ms, 200ms}},
      {"silent peer after the handshake",
       [&](Peer& p) -> asio::awaitable<void> { co_await p.handshake(ih); }, "timeout reading",
       PeerConnectionSettings{std::nullopt, 100ms, 200ms}},
      {"keep-alives forever hit the fetch deadline",
       [&](Peer& p) -> asio::awaitable<void> {
         co_await p.handshake(ih);
         for (;;) {
           co_await p.send(Bytes(4, 0));
           co_await sleep_for(50ms);
         }
       },
       "timeout fetching metadata", {}, 600ms},
  };
  const std::string short_text =
      "expected length of piece 0 to be " + std::to_string(sz) + ", but got " + std::to_string(sz - 1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "short piece") c.want = short_text.c_str();
    MetadataFetchOptions opts;
    opts.budget = budget;
    opts.total_timeout = c.total;
    // Once on one thread, once on a pool of four as the session runs it: the
    // answer, the connection and the deadline race across threads there.
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      Outcome o = threads == 1 ? hv::test::run_io(fetch_with(c.script, ih, opts, c.settings))
                               : hv::test::run_pool(fetch_with(c.script, ih, opts, c.settings), threads);
      if (c.want) {
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.text, c.want);
      } else {
        EXPECT_TRUE(o.ok) << o.text;
        EXPECT_EQ(o.text, std::string(10, 'n'));
      }
    }
  }
  // Every buffer went back to the budget.
  EXPECT_EQ(budget->in_use(), 0u);
}

namespace {

// Serves `script` on every connection of a loopback listener.
tcp::endpoint serve(asio::any_io_executor ex, Script script) {
  auto acc = std::make_shared<tcp::acceptor>(ex, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(
      ex,
      [](std::shared_ptr<tcp::acceptor> acc, Script script) -> asio::awaitable<void> {
        for (;;) {
          auto s = std::make_shared<tcp::socket>(co_await acc->async_accept(asio::use_awaitable));
          asio::co_spawn(
              acc->get_executor(),
              [](std::shared_ptr<tcp::socket> s, Script script) -> asio::awaitable<void> {
                Peer p{*s};
                try {
                  co_await script(p);
                  std::array<std::uint8_t, 4096> sink;
                  for (;;) co_await s->async_read_some(asio::buffer(sink), asio::use_awaitable);
                } catch (...) {
                }
              }(s, script),
              asio::detached);
        }
      }(acc, script),
      asio::detached);
  return acc->local_endpoint();
}

// Runs the resolver over the addresses of `rx` until it answers.
std::optional<MetadataResolution> resolve_from(asio::io_context& io, const Id20& ih,
                                               UnboundedReceiver<tcp::endpoint> rx) {
  std::optional<MetadataResolution> res;
  asio::co_spawn(io,
                 [&]() -> asio::awaitable<void> {
                   res = co_await dht_utils_resolve_metadata(hash_of("us"), ih, {}, std::move(rx), std::nullopt,
                                                             StreamConnector::create(std::nullopt, std::nullopt, true, false));
                   io.stop();
                 },
                 asio::detached);
  io.run();
  return res;
}

}  // namespace

TEST(MetadataResolver, FirstGoodPeerWinsAndRepeatsAreTriedOnce) {
  const std::string info = make_info(12);
  const Id20 ih = hash_of(info);
  const auto sz = static_cast<std::uint32_t>(info.size());
  asio::io_context io;
  int good_connections = 0;
  const auto liar = serve(io.get_executor(), [&](Peer& p) -> asio::awaitable<void> { co_await p.handshake(hash_of("x")); });
  const auto good = serve(io.get_executor(), [&](Peer& p) -> asio::awaitable<void> {
    ++good_connections;
    co_await p.handshake(ih);
    co_await sleep_for(100ms);  // let the others fail first
    co_await p.send(ext_handshake(sz));
    co_await p.send(data_msg(0, sz, info));
  });
  const tcp::endpoint closed{asio::ip::make_address("127.0.0.1"), hv::test::free_port()};
  auto [tx, rx] = unbounded_channel<tcp::endpoint>();
  for (const auto& a : {liar, closed, good, good, liar}) tx.send(a);
  auto res = resolve_from(io, ih, std::move(rx));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->kind, MetadataResolution::Kind::Resolved);
  EXPECT_EQ(res->info->info.name, std::string(12, 'n'));
  EXPECT_EQ(res->seen.size(), 3u);
  EXPECT_EQ(good_connections, 1);
  // The caller still holds the address stream.
  tx.send(liar);
  EXPECT_EQ(res->rest.try_recv(), liar);
}

TEST(MetadataResolver, EndedStreamWithOnlyFailuresIsExhausted) {
  const tcp::endpoint closed{asio::ip::make_address("127.0.0.1"), hv::test::free_port()};
  for (bool with_peers : {false, true}) {
    auto [tx, rx] = unbounded_channel<tcp::endpoint>();
    if (with_peers) tx.send(closed);
    { auto gone = std::move(tx); }
    auto res = hv::test::run_io(dht_utils_resolve_metadata(hash_of("us"), hash_of("ih"), {}, std::move(rx),
                                                           std::nullopt,
                                                           StreamConnector::create(std::nullopt, std::nullopt, true, false)));
    EXPECT_EQ(res.kind, MetadataResolution::Kind::Exhausted);
    EXPECT_EQ(res.seen.size(), with_peers ? 1u : 0u);
  }
}

namespace {

// A ut_metadata reject as the peer sends it.
Bytes reject_msg(std::uint32_t piece) {
  hv::bencode::Dict d;
  d.emplace_back("msg_type", std::int64_t{2});
  d.emplace_back("piece", std::int64_t{piece});
  return ext(wire::kOurUtMetadataId, hv::bencode::encode(hv::bencode::Value(std::move(d))));
}

}  // namespace

// Peers that reject, announce a wrong size or send another torrent's info
// cost only their own fetch; the info split over three pieces that arrive
// last to first still resolves.
TEST(MetadataResolver, BadPeersAreDroppedAndASplitInfoResolves) {
  const std::string info = make_info(40000);  // three 16 KiB pieces
  const Id20 ih = hash_of(info);
  const auto sz = static_cast<std::uint32_t>(info.size());
  ASSERT_EQ((sz + 16383) / 16384, 3u);
  const std::string other = make_info(40001);
  asio::io_context io;
  auto piece = [&](const std::string& bytes, std::uint32_t i) { return bytes.substr(i * 16384, 16384); };
  std::vector<tcp::endpoint> peers = {
      serve(io.get_executor(), [&](Peer& p) -> asio::awaitable<void> {  // rejects every piece
        co_await p.handshake(ih);
        co_await p.send(ext_handshake(sz));
        for (std::uint32_t i = 0; i < 3; ++i) co_await p.send(reject_msg(i));
      }),
      serve(io.get_executor(), [&](Peer& p) -> asio::awaitable<void> {  // one byte too many
        co_await p.handshake(ih);
        co_await p.send(ext_handshake(sz + 1));
        for (std::uint32_t i = 0; i < 3; ++i) co_await p.send(data_msg(i, sz + 1, piece(info + "x", i)));
      }),
      serve(io.get_executor(), [&](Peer& p) -> asio::awaitable<void> {  // another torrent's info
        co_await p.handshake(ih);
        co_await p.send(ext_handshake(static_cast<std::uint32_t>(other.size())));
        for (std::uint32_t i = 0; i < 3; ++i) co_await p.send(data_msg(i, other.size(), piece(other, i)));
      }),
      serve(io.get_executor(), [&](Peer& p) -> asio::awaitable<void> {  // the real one, last to first
        co_await p.handshake(ih);
        co_await sleep_for(300ms);  // let the liars be done first
        co_await p.send(ext_handshake(sz));
        for (std::uint32_t i = 3; i-- > 0;) co_await p.send(data_msg(i, sz, piece(info, i)));
      }),
  };
  auto [tx, rx] = unbounded_channel<tcp::endpoint>();
  for (const auto& a : peers) tx.send(a);
  auto res = resolve_from(io, ih, std::move(rx));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->kind, MetadataResolution::Kind::Resolved);
  EXPECT_EQ(res->info->info.info_bytes, info);
  EXPECT_EQ(res->seen.size(), 4u);
}
