// A live torrent's connection against a scripted peer: what goes out first,
// uploads, have announcements, keep-alives, and received pieces.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <set>

#include "engine/async/spawn.h"
#include "engine/peer_connection/live_peer_handler.h"
#include "tests/engine/peer_wire/peer_support.h"

using namespace hv::engine;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
using hv::test::wire_message;

// A three-piece torrent held in memory, with piece 0 verified.
class MemoryTorrent final : public LiveTorrentForPeers {
 public:
  explicit MemoryTorrent(UnboundedSender<WriterRequest> tx)
      : lengths_(TorrentLengths::make(40000, 16384)), data_(40000), tx_(std::move(tx)) {
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<std::uint8_t>(i * 13);
  }
  std::uint64_t torrent_id() const override { return 7; }
  Id20 info_hash() const override { return Id20{}; }
  bool upload_disabled() const override { return false; }
  bool is_private() const override { return false; }
  std::uint64_t verified_pieces() const override { return 1; }
  const TorrentLengths& lengths() const override { return lengths_; }
  std::uint64_t info_bytes_len() const override { return 1234; }
  std::optional<std::string> client_id() const override { return "Halvane 1.52"; }
  void set_peer_live(const Addr&, const wire::Handshake&, ConnectionKind k) override { kind = k; }
  void write_bitfield(std::vector<std::uint8_t>& buf, std::size_t max_len) override {
    wire::serialize_message(wire::Bitfield{{0x80}}, std::nullopt, buf, max_len);
  }
  bool peer_lacks_piece(const Addr&, std::uint32_t piece) override {
    return piece < 3 && !(peer_bits[0] & (0x80 >> piece));
  }
  void on_extended_handshake(const Addr&, const wire::ExtendedHandshake&) override {}
  void on_download_request(const Addr&, const wire::Request& r) override {
    auto c = lengths_.chunk_info_from_received(r.index, r.begin, r.length);
    if (c) tx_.send(WriterRequest::read_chunk(*c));
  }
  void on_bitfield(const Addr&, const std::vector<std::uint8_t>& bits) override {
    if (bits.size() != 1) throw Error("dropping peer as its bitfield has unexpected size");
    peer_bits = bits;
  }
  void on_have(const Addr&, std::uint32_t piece) override { peer_bits[0] |= std::uint8_t(0x80 >> piece); }
  void on_i_am_choked(const Addr&) override {}
  void on_i_am_unchoked(const Addr&) override {}
  void on_peer_interested(const Addr&) override { interested = true; }
  void on_metadata_request(const Addr&, std::uint32_t) override {}
  void on_pex(const Addr&, const wire::UtPex&) override {}
  Removal remove_inflight_request(const Addr&, const ChunkInfo& c) override {
    return inflight.erase(c.piece_index) ? Removal::Removed : Removal::NotInFlight;
  }
  void on_received_piece(const Addr&, const ChunkInfo& c, const wire::SplitBytes& d) override {
    stored.push_back({c.piece_index, d.to_vector()});
  }
  void read_chunk(const ChunkInfo& c, std::span<std::uint8_t> out) override {
    std::copy_n(data_.begin() + lengths_.piece_offset(c.piece_index) + c.offset, out.size(), out.begin());
  }
  void add_fetched_bytes(std::uint64_t n) override { torrent_fetched += n; }
  void add_uploaded_bytes(std::uint64_t n) override { torrent_uploaded += n; }
  std::shared_ptr<const BlockingRunner> runner() const override { return runner_; }

  std::vector<std::uint8_t> peer_bits{0};
  std::set<std::uint32_t> inflight;
  std::vector<std::pair<std::uint32_t, Bytes>> stored;
  std::uint64_t torrent_fetched = 0, torrent_uploaded = 0;
  bool interested = false;
  ConnectionKind kind = ConnectionKind::Utp;
  const Bytes& data() const { return data_; }

 private:
  TorrentLengths lengths_;
  Bytes data_;
  UnboundedSender<WriterRequest> tx_;
  std::shared_ptr<const BlockingRunner> runner_ = std::make_shared<BlockingRunner>(2);
};


Bytes be32s(std::initializer_list<std::uint32_t> vs) {
  Bytes b;
  for (auto v : vs) {
    b.resize(b.size() + 4);
    wire::write_be32(b.data() + b.size() - 4, v);
  }
  return b;
}

asio::awaitable<void> put(tcp::socket& s, Bytes b) {
  co_await asio::async_write(s, asio::buffer(b), asio::use_awaitable);
}

asio::awaitable<Bytes> read_msg(tcp::socket& s) {
  Bytes len(4);
  co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
  Bytes body(wire::read_be32(len.data()));
  co_await asio::async_read(s, asio::buffer(body), asio::use_awaitable);
  co_return body;
}

// The scripted peer's side of the handshake: ours read, its own sent, by
// default with no extension bit.
asio::awaitable<void> answer_handshake(tcp::socket& s, const Id20& ih, std::uint64_t reserved = 0) {
  Bytes theirs(68);
  co_await asio::async_read(s, asio::buffer(theirs), asio::use_awaitable);
  Id20 pid;
  pid.bytes.fill(0x55);
  const auto hs = wire::serialize_handshake(ih, pid, reserved);
  co_await asio::async_write(s, asio::buffer(hs), asio::use_awaitable);
}

// A loopback listener for one scripted peer, and the torrent both name.
struct Listener {
  asio::io_context io;
  tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::endpoint addr{asio::ip::make_address("127.0.0.1"), acc.local_endpoint().port()};
  Id20 ih = [] {
    Id20 id;
    id.bytes.fill(0x44);
    return id;
  }();
};

// Our side of a plain connection to `l`'s peer, for a torrent held in memory.
PeerConnection connection_to(const Listener& l, PeerConnectionSettings settings = {}) {
  auto torrent = std::make_shared<MemoryTorrent>(UnboundedSender<WriterRequest>{});
  Id20 ours;
  ours.bytes.fill(0x66);
  return PeerConnection{std::make_shared<LivePeerHandler>(torrent, l.addr, std::make_shared<LivePeerCounters>()),
                        l.addr,
                        l.ih,
                        ours,
                        settings,
                        hv::mse::MsePolicy::Disabled,
                        nullptr,
                        StreamConnector::create(std::nullopt, std::nullopt, true, false)};
}

}  // namespace

TEST(LiveConnection, OrderUploadHavesKeepAlivesAndPieces) {
  Listener l;
  auto& io = l.io;
  auto& acc = l.acc;
  const tcp::endpoint& addr = l.addr;
  const Id20& ih = l.ih;
  auto [tx, rx] = unbounded_channel<WriterRequest>();
  auto torrent = std::make_shared<MemoryTorrent>(tx);
  auto counters = std::make_shared<LivePeerCounters>();
  BroadcastSender<std::uint32_t> have(8);
  std::vector<std::string> seen;  // what the peer received, in order
  Bytes uploaded, have_msg, keepalive{1};
  wire::ExtendedHandshake ours_ext;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
        co_await answer_handshake(s, ih, wire::kOurReserved);
        for (int i = 0; i < 3; ++i) {
          auto m = co_await read_msg(s);
          auto d = wire::decode_message(wire_message(m[0], Bytes(m.begin() + 1, m.end())));
          seen.push_back(wire::describe(d.message));
          if (auto* eh = std::get_if<wire::ExtendedHandshake>(&d.message)) ours_ext = *eh;
        }
        const Bytes no_pieces = wire_message(5, Bytes(1, 0)), interested = wire_message(2, Bytes());
        const Bytes request = wire_message(6, be32s({0, 0, 16384})), have1 = wire_message(4, be32s({1}));
        co_await put(s, no_pieces);
        co_await put(s, interested);
        co_await put(s, request);
        auto piece = co_await read_msg(s);
        uploaded.assign(piece.begin() + 9, piece.end());
        co_await put(s, have1);
        co_await sleep_for(50ms);
        have.send(1);  // the peer has it: not announced
        have.send(2);
        have_msg = co_await read_msg(s);
        keepalive = co_await read_msg(s);  // nothing to send for the interval
        torrent->inflight.insert(0);
        Bytes block(16384, 0x5a);
        auto piece_msg = [&](std::uint32_t index) {
          Bytes p = be32s({index, 0});
          p.insert(p.end(), block.begin(), block.end());
          return wire_message(7, p);
        };
        const Bytes p1 = piece_msg(1), p0 = piece_msg(0), p9 = piece_msg(9);
        co_await put(s, p1);  // never asked for
        co_await put(s, p0);
        co_await put(s, p9);
        std::array<std::uint8_t, 256> sink;
        for (;;) co_await s.async_read_some(asio::buffer(sink), asio::use_awaitable);
      },
      asio::detached);

  std::optional<EngineError> end;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Id20 ours;
        ours.bytes.fill(0x33);
        PeerConnection pc{std::make_shared<LivePeerHandler>(torrent, addr, counters), addr, ih, ours,
                          PeerConnectionSettings{std::nullopt, 5s, 300ms}, hv::mse::MsePolicy::Disabled, nullptr,
                          StreamConnector::create(std::nullopt, std::nullopt, true, false)};
        end = co_await peer_connection_manage_outgoing(pc, std::move(rx), have.subscribe());
        io.stop();
      },
      asio::detached);
  io.run_for(20s);

  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind(), EngineErrorKind::Anyhow);
  EXPECT_EQ(end->chain(), "on_received_piece: peer sent an invalid piece 9");
  EXPECT_EQ(seen, (std::vector<std::string>{"ExtendedHandshake(metadata_size=1234)", "Bitfield(len=1)", "Unchoke"}));
  EXPECT_EQ(ours_ext.v, "Halvane 1.52");
  EXPECT_EQ(ours_ext.yourip, std::string("\x7f\0\0\x01", 4));
  EXPECT_EQ(ours_ext.m, (wire::PeerExtendedMessageIds{3, 1}));
  EXPECT_EQ(have_msg, (Bytes{4, 0, 0, 0, 2}));
  EXPECT_TRUE(keepalive.empty());
  EXPECT_EQ(uploaded, Bytes(torrent->data().begin(), torrent->data().begin() + 16384));
  EXPECT_EQ(counters->uploaded_bytes, 16384u);
  EXPECT_EQ(torrent->torrent_uploaded, 16384u);
  EXPECT_TRUE(torrent->interested);
  EXPECT_EQ(torrent->kind, ConnectionKind::Tcp);
  // Both pieces count for the peer; only the requested one for the torrent.
  EXPECT_EQ(counters->fetched_chunks, 2u);
  EXPECT_EQ(torrent->torrent_fetched, 16384u);
  ASSERT_EQ(torrent->stored.size(), 1u);
  EXPECT_EQ(torrent->stored[0].first, 0u);
  EXPECT_EQ(counters->connections, 1u);
}

TEST(LiveConnection, WriterEndsOnUnsendableRequestOrDroppedSenders) {
  Listener l;
  auto& io = l.io;
  auto& acc = l.acc;
  const Id20& ih = l.ih;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto s = std::make_shared<tcp::socket>(co_await acc.async_accept(asio::use_awaitable));
          asio::co_spawn(
              io,
              [s, ih]() -> asio::awaitable<void> {
                // No extension bit: a queued ut_metadata message cannot be sent.
                co_await answer_handshake(*s, ih);
                std::array<std::uint8_t, 256> sink;
                for (;;) co_await s->async_read_some(asio::buffer(sink), asio::use_awaitable);
              },
              asio::detached);
        }
      },
      asio::detached);
  std::vector<std::string> ends;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {
          auto [tx, rx] = unbounded_channel<WriterRequest>();
          PeerConnection pc = connection_to(l);
          if (round == 0) {
            tx.send(WriterRequest::ut_metadata(wire::UtMetadata{}));
          } else {
            auto gone = std::move(tx);
          }
          BroadcastSender<std::uint32_t> have(1);
          auto e = co_await peer_connection_manage_outgoing(pc, std::move(rx), have.subscribe());
          ends.push_back(e.message());
        }
        io.stop();
      },
      asio::detached);
  io.run_for(20s);
  EXPECT_EQ(ends, (std::vector<std::string>{
                      "need peer's handshake to serialize ut_metadata, or peer does't support ut_metadata",
                      "torrent is not live"}));
}

// A peer that keeps talking is kept however long it talks; one gone quiet
// is let go after the read limit, with the reason: each read moves the
// limit on.
TEST(LiveConnection, QuietPeerTimesOutAfterItStopsTalking) {
  Listener l;
  auto& io = l.io;
  auto& acc = l.acc;
  const Id20& ih = l.ih;
  constexpr int kTalks = 30;
  int talked = 0, talked_at_end = -1;
  const Bytes keepalive = be32s({0});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = std::make_shared<tcp::socket>(co_await acc.async_accept(asio::use_awaitable));
        asio::co_spawn(
            io,
            [s, ih, &talked, &keepalive]() -> asio::awaitable<void> {
              co_await answer_handshake(*s, ih);
              auto ex = co_await asio::this_coro::executor;
              asio::co_spawn(
                  ex,
                  [s]() -> asio::awaitable<void> {
                    std::array<std::uint8_t, 256> sink;
                    for (;;) co_await s->async_read_some(asio::buffer(sink), asio::use_awaitable);
                  },
                  asio::detached);
              // A keep-alive every tenth of a second, then nothing.
              asio::steady_timer t(ex);
              for (; talked < kTalks; ++talked) {
                co_await put(*s, keepalive);
                t.expires_after(100ms);
                co_await t.async_wait(asio::use_awaitable);
              }
            },
            asio::detached);
      },
      asio::detached);
  std::string end;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [tx, rx] = unbounded_channel<WriterRequest>();
        // Between messages the reader waits keepalive + io: 2 s, past which the
        // peer talks on for another second.
        PeerConnectionSettings settings;
        settings.io_timeout = 1s;
        settings.keepalive_interval = 1s;
        PeerConnection pc = connection_to(l, settings);
        BroadcastSender<std::uint32_t> have(1);
        auto e = co_await peer_connection_manage_outgoing(pc, std::move(rx), have.subscribe());
        end = e.message();
        talked_at_end = talked;
        io.stop();
      },
      asio::detached);
  io.run_for(60s);
  EXPECT_EQ(end, "timeout reading");
  EXPECT_EQ(talked_at_end, kTalks);
}
