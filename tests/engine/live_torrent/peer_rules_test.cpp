// The live torrent's rules for peers, checked without a network: reconnect
// backoff, peer-table counters, message handling, piece choice and steals.
#include <gmock/gmock.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tests/engine/live_torrent/support.h"

namespace hv::engine::test {
namespace {

TEST(Backoff, DelaysGrowSixfoldToAnHourWithinADay) {
  ReconnectBackoff low(1), high(2);
  std::vector<double> waits;
  while (auto w = low.next_with(0.0)) waits.push_back(w->count());
  ASSERT_EQ(waits.size(), 27u);
  EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + 6), (std::vector<double>{10, 60, 360, 2160, 3600, 3600}));
  int n = 0;
  while (high.next_with(0.999999)) ++n;
  EXPECT_EQ(n, 15);
  // Jitter stays within one delay more.
  ReconnectBackoff r(3);
  for (double base : {10.0, 60.0, 360.0}) {
    auto w = r.next();
    ASSERT_TRUE(w);
    EXPECT_GE(w->count(), base);
    EXPECT_LT(w->count(), 2 * base);
  }
}

// The peer writer races its queues against each other and a timer; waiting
// for readiness takes nothing, so a value that arrives as another branch
// wins stays queued.
TEST(Queues, ReadinessRacesLoseNoValue) {
  using namespace boost::asio::experimental::awaitable_operators;
  Engine engine;
  auto [tx, rx] = unbounded_channel<int>();
  BroadcastSender<int> have(8);
  auto feed = have.subscribe();
  for (int i = 0; i < 200; ++i) {
    tx.send(i);
    have.send(i);
    engine.run([&]() -> boost::asio::awaitable<void> {
      co_await (rx.wait_ready() || feed.wait_ready() || sleep_for(std::chrono::milliseconds(0)));
    }());
    auto v = rx.try_recv();
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(*v, i);
    auto h = feed.try_recv();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->value, i);
  }
}

TEST(PeerTable, CountersFollowEveryStateChange) {
  auto session = std::make_shared<PeerCounts>();
  PeerTable table(session);
  const auto a = loopback(1000), b = loopback(1001);
  ASSERT_TRUE(table.add_if_not_seen(a));
  EXPECT_FALSE(table.add_if_not_seen(a));
  EXPECT_EQ(table.counters().queued, 1u);
  EXPECT_EQ(table.counters().seen, 1u);
  EXPECT_EQ(session->seen, 1u);
  table.with(a, [&](PeerEntry* e) {
    ++e->counters->connections;  // we reached it ourselves
    LivePeerState l;
    l.connection_kind = ConnectionKind::Utp;
    table.set_state(*e, std::move(l));
  });
  EXPECT_EQ(table.counters().queued, 0u);
  EXPECT_EQ(table.counters().live, 1u);
  EXPECT_EQ(table.counters().live_utp, 1u);
  EXPECT_EQ(session->live_utp, 1u);
  EXPECT_TRUE(table.is_live_outgoing(a));
  table.with(a, [&](PeerEntry* e) { table.set_state(*e, PeerNotNeeded{}); });
  EXPECT_EQ(table.counters().live, 0u);
  EXPECT_EQ(table.counters().live_utp, 0u);
  EXPECT_EQ(table.counters().not_needed, 1u);
  EXPECT_FALSE(table.is_live_outgoing(a));
  // An entry made by an incoming connection counts the torrent's seen only.
  table.with_or_insert(b, [&](PeerEntry* e, auto& insert) {
    EXPECT_EQ(e, nullptr);
    PeerEntry n;
    n.addr = b;
    n.state = LivePeerState{};
    insert(std::move(n), false);
  });
  EXPECT_EQ(table.counters().seen, 2u);
  EXPECT_EQ(session->seen, 1u);
  EXPECT_FALSE(table.is_live_outgoing(b));
  ASSERT_TRUE(table.drop(b));
  EXPECT_EQ(table.counters().live, 0u);
  EXPECT_EQ(table.counters().live_tcp, 0u);
  EXPECT_EQ(table.counters().seen, 2u);
  EXPECT_EQ(table.size(), 1u);
}

TEST(PeerTable, FullTableMakesRoomFromDeadEntriesOnly) {
  PeerTable table(nullptr);
  std::size_t added = 0;
  for (std::uint16_t p = 1; added < kMaxPeerTableEntries; ++p)
    if (table.add_if_not_seen(loopback(p))) ++added;
  EXPECT_FALSE(table.add_if_not_seen(loopback(60000)));
  table.for_each([&](PeerEntry& e) { table.set_state(e, PeerDead{}); });
  EXPECT_TRUE(table.add_if_not_seen(loopback(60000)));
  EXPECT_EQ(table.size(), kMaxPeerTableEntries);
}

TEST(Rules, FileOrderAddressesUploadsAndNames) {
  std::vector<TorrentFile> files(3);
  files[0].components = {"b", "x"};
  files[1].components = {"a", "z"};
  files[2].components = {"a", "y"};
  EXPECT_EQ(file_order_by_path(files), (std::vector<std::size_t>{2, 1, 0}));

  auto addr = [](const char* ip, std::uint16_t port) { return PeerAddr(boost::asio::ip::make_address(ip), port); };
  EXPECT_TRUE(peer_addr_dialable(addr("10.1.2.3", 6881), false));
  EXPECT_TRUE(peer_addr_dialable(addr("2001:db8::1", 6881), false));
  EXPECT_FALSE(peer_addr_dialable(addr("10.1.2.3", 0), false));
  EXPECT_FALSE(peer_addr_dialable(addr("0.0.0.0", 6881), false));
  EXPECT_FALSE(peer_addr_dialable(addr("224.0.0.1", 6881), false));
  EXPECT_FALSE(peer_addr_dialable(addr("255.255.255.255", 6881), false));
  EXPECT_FALSE(peer_addr_dialable(addr("127.0.0.1", 6881), false));
  EXPECT_FALSE(peer_addr_dialable(addr("::1", 6881), false));
  EXPECT_FALSE(peer_addr_dialable(addr("::ffff:127.0.0.1", 6881), false));
  EXPECT_TRUE(peer_addr_dialable(addr("127.0.0.1", 6881), true));

  UploadQueues q;
  auto [tx, rx] = unbounded_channel<WriterRequest>();
  const auto a = loopback(1), b = loopback(2);
  for (std::uint32_t i = 0; i < 3; ++i) q.push({a, tx, ChunkInfo{i, 0, i, 16384, 0}});
  q.push({b, tx, ChunkInfo{9, 0, 9, 16384, 0}});
  // Served peer after peer, not in arrival order.
  EXPECT_EQ(q.pop_next()->peer, a);
  EXPECT_EQ(q.pop_next()->peer, b);
  EXPECT_TRUE(q.cancel(a, ChunkInfo{2, 0, 2, 16384, 0}));
  EXPECT_FALSE(q.cancel(a, ChunkInfo{2, 0, 2, 16384, 0}));
  EXPECT_EQ(q.pop_next()->chunk.piece_index, 1u);
  EXPECT_FALSE(q.pop_next());
  for (std::size_t i = 0; i < UploadQueues::kMaxPerPeer; ++i) EXPECT_TRUE(q.push({a, tx, ChunkInfo{}}));
  EXPECT_FALSE(q.push({a, tx, ChunkInfo{}}));

  EXPECT_EQ(decode_torrent_name("\xEF\xBB\xBFmovie"), "movie");
  EXPECT_EQ(decode_torrent_name(std::string("\xFF\xFEm\0o\0", 6)), "mo");
  EXPECT_EQ(decode_torrent_name(std::string("\xFE\xFF\0m\0o", 6)), "mo");
  EXPECT_EQ(decode_torrent_name("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_FALSE(decode_torrent_name("\xC3("));
  EXPECT_FALSE(decode_torrent_name(""));
}

// A live torrent with no peers of its own; peers are put into its table by
// hand and their writer queues read here.
class LiveRules : public ::testing::Test {
 public:
  struct FakePeer {
    PeerAddr addr;
    std::shared_ptr<PeerConnState> conn;
    UnboundedReceiver<WriterRequest> rx;
    std::vector<WriterRequest> sent() {
      std::vector<WriterRequest> out;
      while (auto r = rx.try_recv()) out.push_back(std::move(*r));
      return out;
    }
  };

  // 10 pieces of 40000 bytes (the last 30000) on disk but piece 9's file.
  void SetUp() override {
    data = make_local_torrent(dir.path(), "t", {40000 * 9, 30000}, 40000, true);
    fs::remove(dir.path() / "t" / "f1");
    ManagedTorrentOptions o;
    o.allow_overwrite = true;
    engine.core()->now = [this] { return base + std::chrono::milliseconds(offset_ms.load()); };
    if (piece_memory_cap) engine.core()->piece_memory_cap = *piece_memory_cap;
    t = engine.add(dir.path() / "t.torrent", dir.path() / "t", false, 7, o);
    t->start(std::nullopt, false);
    engine.run(t->wait_until_initialized());
    ASSERT_TRUE(wait_for([&] { return t->live() != nullptr; }, 10s));
    live = t->live();
  }

  // Received chunks are stored while the reader goes on; a piece whose
  // hash fails is needed again and its sender is disconnected with the
  // reason. Gathered in memory, a bad piece never reaches the disk.
  void check_received_pieces(bool in_memory) {
    const fs::path f1 = dir.path() / "t" / "f1";
    for (bool good : {false, true}) {
      SCOPED_TRACE(good ? "good data" : "bad data");
      auto p = peer(good ? 4001 : 4000, false, {0xff, 0xc0});
      {
        std::lock_guard lk(p.conn->mu);
        p.conn->i_am_choked = false;
      }
      ASSERT_EQ(live->acquire_next_piece(p.addr, *p.conn), 9u);
      const std::string& piece = data[1];
      for (std::uint32_t k = 0; k < 2; ++k) {
        const ChunkInfo c = live->lengths().chunk_info(9, k);
        live->peers().with(p.addr, [&](PeerEntry* e) { e->live()->inflight_requests.insert(c); });
        ASSERT_EQ(live->remove_inflight_request(p.addr, c), LiveTorrentForPeers::Removal::Removed);
        std::string bytes = piece.substr(c.offset, c.size);
        if (!good) bytes[0] ^= 1;
        const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
        engine.run(live->store_received_chunk(p.addr, c, wire::SplitBytes{wire::Bytes(b, bytes.size()), {}}));
      }
      if (good) {
        ASSERT_TRUE(wait_finished(*t, 10s));
        EXPECT_EQ(read_all(f1), piece);
        EXPECT_EQ(live->counters().verified_pieces, 1u);
      } else {
        std::vector<WriterRequest> sent;
        ASSERT_TRUE(wait_for([&] {
          for (auto& r : p.sent()) sent.push_back(std::move(r));
          return !sent.empty();
        }, 10s));
        ASSERT_EQ(sent.back().kind, WriterRequest::Kind::Disconnect);
        ASSERT_TRUE(sent.back().error);
        EXPECT_THAT(sent.back().error->chain(), ::testing::HasSubstr("i am probably a bogus peer. dying."));
        EXPECT_TRUE(t->with_chunk_tracker([](const ChunkTracker& c) { return c.needed_pieces().get(9); }));
        EXPECT_EQ(live->inflight_pieces(), 0u);
        if (in_memory) {
          const std::string on_disk = fs::exists(f1) ? read_all(f1) : std::string();
          EXPECT_EQ(on_disk.find_first_not_of('\0'), std::string::npos);
        }
      }
    }
  }

  FakePeer peer(std::uint16_t port, bool incoming = true, std::vector<std::uint8_t> bits = {}) {
    FakePeer p{loopback(port), std::make_shared<PeerConnState>(incoming), {}};
    auto [tx, rx] = unbounded_channel<WriterRequest>();
    p.conn->tx = tx;
    p.rx = std::move(rx);
    live->peers().with_or_insert(p.addr, [&](PeerEntry*, auto& insert) {
      PeerEntry e;
      e.addr = p.addr;
      LivePeerState l;
      l.tx = tx;
      l.peer_interested = incoming;
      if (!bits.empty()) l.bitfield = BitVec::from_bytes(bits);
      e.state = std::move(l);
      e.conn = p.conn;
      insert(std::move(e), false);
    });
    return p;
  }

  std::string error_of(const std::function<void()>& f) {
    try {
      f();
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::vector<std::string> data;
  const Clock::time_point base = Clock::now();
  std::atomic<std::int64_t> offset_ms{0};
  std::optional<std::uint64_t> piece_memory_cap;  // the session's default when unset
  TempDir dir;
  Engine engine;
  std::shared_ptr<ManagedTorrent> t;
  std::shared_ptr<TorrentStateLive> live;
};

TEST_F(LiveRules, BitfieldHaveAndRequestChecks) {
  auto p = peer(2000);
  EXPECT_EQ(error_of([&] { live->on_bitfield(p.addr, {0xff, 0xc0, 0}); }),
            "dropping peer as its bitfield has unexpected size. Got 3, expected 2");
  // A have before any bitfield makes whole bytes; only the 10 pieces count:
  // 9 is taken, 12 (padding of the last byte) and 16 are not.
  live->on_have(p.addr, 9);
  live->on_have(p.addr, 12);
  live->on_have(p.addr, 16);
  EXPECT_TRUE(live->peers().with(p.addr, [](PeerEntry* e) {
    const auto& b = e->live()->bitfield;
    return b.len() == 16 && b.get(9) && !b.get(12) && b.count_ones() == 1;
  }));
  EXPECT_FALSE(live->peer_lacks_piece(p.addr, 9));
  EXPECT_TRUE(live->peer_lacks_piece(p.addr, 3));
  EXPECT_FALSE(live->peer_lacks_piece(p.addr, 16));

  struct Req {
    wire::Request r;
    std::string result;
  };
  const Req reqs[] = {
      {{1, 16384, 16384}, "ok"},
      {{1, 32768, 7232}, "ok"},
      {{1, 100, 16384}, "received Request { index: 1, begin: 100, length: 16384 }, but it is not a valid chunk request (chunk data is invalid). Ignoring."},
      {{1, 32768, 16384}, "received Request { index: 1, begin: 32768, length: 16384 }, but it is not a valid chunk request (chunk data is invalid). Ignoring."},
      {{10, 0, 16384}, "received Request { index: 10, begin: 0, length: 16384 }, but it is not a valid chunk request (piece index is invalid). Ignoring."},
      {{9, 0, 16384}, "got request for a chunk that is not ready to upload. chunk ChunkInfo { piece_index: 9, chunk_index: 0, absolute_index: 27, size: 16384, offset: 0 }"},
  };
  for (const auto& r : reqs) EXPECT_EQ(error_of([&] { live->on_download_request(p.addr, r.r); }), r.result);
  // The two valid requests reach the writer as reads, paced by the scheduler.
  std::vector<WriterRequest> sent;
  ASSERT_TRUE(wait_for([&] {
    for (auto& r : p.sent()) sent.push_back(std::move(r));
    return sent.size() == 2;
  }, 5s));
  EXPECT_EQ(sent[0].kind, WriterRequest::Kind::ReadChunkRequest);
  EXPECT_EQ(sent[1].chunk.size, 7232u);
}

TEST_F(LiveRules, MetadataPiecesWindowAndListenPort) {
  auto p = peer(2001);
  const auto len = t->metadata()->info_bytes.size();
  ASSERT_LT(len, 16384u);
  live->on_metadata_request(p.addr, 0);
  auto sent = p.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& m = std::get<wire::UtMetadata>(sent[0].message);
  EXPECT_EQ(m.total_size, len);
  EXPECT_EQ(m.data.size(), len);
  EXPECT_EQ(error_of([&] { live->on_metadata_request(p.addr, 1); }), "piece out of bounds");

  struct Hs {
    std::optional<std::uint32_t> reqq;
    std::uint32_t window;
  };
  for (const Hs& h : {Hs{std::nullopt, 128}, Hs{0, 128}, Hs{50, 50}, Hs{500, 128}}) {
    wire::ExtendedHandshake e;
    e.reqq = h.reqq;
    live->on_extended_handshake(p.addr, e);
    std::lock_guard lk(p.conn->mu);
    EXPECT_EQ(p.conn->request_window, h.window);
    p.conn->request_window = 128;
  }
  // The listen port of a peer that connected to us is taken at the address
  // it spoke from, whatever address it names.
  wire::ExtendedHandshake e;
  e.p = 51413;
  e.ipv4 = std::string("\x0a\x00\x00\x05", 4);
  e.v = "  Some Client 1.0 \n";
  live->on_extended_handshake(p.addr, e);
  live->peers().with(p.addr, [&](PeerEntry* x) {
    ASSERT_TRUE(x->outgoing_addr);
    EXPECT_EQ(*x->outgoing_addr, loopback(51413));
    EXPECT_EQ(x->live()->client_name, "Some Client 1.0");
  });
}

TEST_F(LiveRules, SlowPeersPiecesAreTakenOverAndDeathReleasesThem) {
  // Nothing is needed: piece 9 is the only missing one.
  auto fast = peer(3000, false, {0xff, 0xc0});
  auto slow = peer(3001, false, {0xff, 0xc0});
  for (auto* p : {&fast, &slow}) {
    std::lock_guard lk(p->conn->mu);
    p->conn->i_am_choked = false;
  }
  auto first = live->acquire_next_piece(slow.addr, *slow.conn);
  ASSERT_EQ(first, 9u);
  EXPECT_FALSE(live->acquire_next_piece(fast.addr, *fast.conn));
  // A peer whose pieces took 2 s on average takes a piece held 20 s.
  live->peers().with(fast.addr, [](PeerEntry* e) {
    e->counters->verified_pieces = 1;
    e->counters->piece_time_total_ms = 2000;
  });
  live->peers().with(slow.addr, [](PeerEntry* e) {
    e->live()->inflight_requests.insert(ChunkInfo{9, 0, 27, 16384, 0});
    e->live()->inflight_requests.insert(ChunkInfo{9, 1, 28, 13616, 16384});
  });
  offset_ms = 5000;  // below 3 x 2 s: nothing to take
  EXPECT_FALSE(live->acquire_next_piece(fast.addr, *fast.conn));
  offset_ms = 7000;  // past it: the last pass takes the piece over
  EXPECT_EQ(live->acquire_next_piece(fast.addr, *fast.conn), 9u);
  EXPECT_EQ(live->inflight_pieces(), 1u);
  EXPECT_EQ(live->peers().counters().steals, 1u);
  auto cancels = slow.sent();
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<wire::Cancel>(cancels[0].message));
  // The old holder may still deliver the two cancelled chunks, no more.
  const ChunkInfo c0{9, 0, 27, 16384, 0};
  EXPECT_EQ(live->remove_inflight_request(slow.addr, c0), LiveTorrentForPeers::Removal::NotInFlight);
  EXPECT_EQ(live->remove_inflight_request(slow.addr, c0), LiveTorrentForPeers::Removal::NotInFlight);
  EXPECT_THAT(error_of([&] { live->remove_inflight_request(slow.addr, c0); }),
              ::testing::StartsWith("peer sent us a piece we did not ask."));
  // The holder's death gives the piece back to the queue.
  live->on_peer_died(fast.addr, false, std::make_shared<Error>("gone"));
  EXPECT_EQ(live->inflight_pieces(), 0u);
  EXPECT_EQ(live->acquire_next_piece(slow.addr, *slow.conn), 9u);
  // Choked peers choose nothing.
  {
    std::lock_guard lk(fast.conn->mu);
    fast.conn->i_am_choked = true;
  }
  EXPECT_FALSE(live->acquire_next_piece(fast.addr, *fast.conn));
}

// A choke drops the peer's requests and gives its pieces back: a choking
// peer discards what we asked. Chunks it still delivers are tolerated.
TEST_F(LiveRules, ChokeDropsRequestsAndReleasesPieces) {
  auto p = peer(3100, false, {0xff, 0xc0});
  auto other = peer(3101, false, {0xff, 0xc0});
  for (auto* x : {&p, &other}) {
    std::lock_guard lk(x->conn->mu);
    x->conn->i_am_choked = false;
  }
  ASSERT_EQ(live->acquire_next_piece(p.addr, *p.conn), 9u);
  const ChunkInfo c0 = live->lengths().chunk_info(9, 0), c1 = live->lengths().chunk_info(9, 1);
  live->peers().with(p.addr, [&](PeerEntry* e) {
    e->live()->inflight_requests.insert(c0);
    e->live()->inflight_requests.insert(c1);
  });
  EXPECT_TRUE(live->holds_piece(p.addr, 9));
  live->on_i_am_choked(p.addr);
  EXPECT_EQ(live->inflight_pieces(), 0u);
  EXPECT_FALSE(live->holds_piece(p.addr, 9));
  EXPECT_TRUE(live->peers().with(p.addr, [](PeerEntry* e) { return e->live()->inflight_requests.empty(); }));
  EXPECT_TRUE(t->with_chunk_tracker([](const ChunkTracker& c) { return c.needed_pieces().get(9); }));
  EXPECT_FALSE(live->acquire_next_piece(p.addr, *p.conn));
  EXPECT_EQ(live->acquire_next_piece(other.addr, *other.conn), 9u);
  EXPECT_EQ(live->remove_inflight_request(p.addr, c0), LiveTorrentForPeers::Removal::NotInFlight);
  EXPECT_EQ(live->remove_inflight_request(p.addr, c1), LiveTorrentForPeers::Removal::NotInFlight);
  // Unchoked again, it may choose once the piece is free.
  live->on_i_am_unchoked(p.addr);
  live->on_peer_died(other.addr, false, std::make_shared<Error>("gone"));
  EXPECT_EQ(live->acquire_next_piece(p.addr, *p.conn), 9u);
}

// Addresses from peer exchange: unroutable ones are dropped, at most 50 of a
// message are taken, and known ones are not added again.
TEST_F(LiveRules, PexAddressesAreFilteredAndCapped) {
  auto p = peer(5000);
  const auto before = live->peers().counters().seen.load();
  wire::UtPex pex;
  pex.added.push_back(PeerAddr(boost::asio::ip::make_address("224.0.0.1"), 6881));
  pex.added.push_back(PeerAddr(boost::asio::ip::make_address("0.0.0.0"), 6881));
  pex.added.push_back(loopback(0));
  for (std::uint16_t i = 0; i < 60; ++i) pex.added.push_back(loopback(static_cast<std::uint16_t>(20000 + i)));
  live->on_pex(p.addr, pex);
  EXPECT_EQ(live->peers().counters().seen.load(), before + 50);
  live->on_pex(p.addr, pex);  // the same first 50 again: nothing new
  EXPECT_EQ(live->peers().counters().seen.load(), before + 50);
  pex.added.erase(pex.added.begin(), pex.added.begin() + 53);
  live->on_pex(p.addr, pex);
  EXPECT_EQ(live->peers().counters().seen.load(), before + 60);
}

// A piece that fails its hash bans the peer that alone sent it at once;
// peers that shared failed pieces are banned at their second. A banned
// peer is not dialled again.
TEST_F(LiveRules, DamagedPiecesBanTheirSenders) {
  auto slow = peer(4010, false, {0xff, 0xc0});
  auto fast = peer(4011, false, {0xff, 0xc0});
  auto lone = peer(4012, false, {0xff, 0xc0});
  for (auto* p : {&slow, &fast, &lone}) {
    std::lock_guard lk(p->conn->mu);
    p->conn->i_am_choked = false;
  }
  live->peers().with(fast.addr, [](PeerEntry* e) {
    e->counters->verified_pieces = 1;
    e->counters->piece_time_total_ms = 2000;
  });
  auto send = [&](FakePeer& p, std::uint32_t k, bool good) {
    const ChunkInfo c = live->lengths().chunk_info(9, k);
    live->peers().with(p.addr, [&](PeerEntry* e) { e->live()->inflight_requests.insert(c); });
    ASSERT_EQ(live->remove_inflight_request(p.addr, c), LiveTorrentForPeers::Removal::Removed);
    std::string bytes = data[1].substr(c.offset, c.size);
    if (!good) bytes[0] ^= 1;
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    engine.run(live->store_received_chunk(p.addr, c, wire::SplitBytes{wire::Bytes(b, bytes.size()), {}}));
  };
  auto failed = [&](std::uint64_t n) {
    return wait_for([&] {
      return live->counters().failed_pieces == n && live->inflight_pieces() == 0 &&
             t->with_chunk_tracker([](const ChunkTracker& c) { return c.needed_pieces().get(9); });
    }, 10s);
  };
  auto disconnected = [](FakePeer& p, const std::string& why) {
    std::vector<WriterRequest> sent;
    const bool got = wait_for([&] {
      for (auto& r : p.sent()) sent.push_back(std::move(r));
      return !sent.empty() && sent.back().kind == WriterRequest::Kind::Disconnect;
    }, 10s);
    return got && sent.back().error && sent.back().error->chain().find(why) != std::string::npos;
  };
  // Twice: the slow peer sends the bad first block, the fast one takes the
  // piece over and sends the good second block.
  for (std::uint64_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(live->acquire_next_piece(slow.addr, *slow.conn), 9u);
    send(slow, 0, false);
    offset_ms += 7000;
    ASSERT_EQ(live->acquire_next_piece(fast.addr, *fast.conn), 9u);
    (void)slow.sent();
    send(fast, 1, true);
    ASSERT_TRUE(failed(round));
    EXPECT_EQ(live->is_banned(slow.addr), round == 2);
    EXPECT_EQ(live->is_banned(fast.addr), round == 2);
  }
  EXPECT_EQ(live->counters().banned_peers, 2u);
  EXPECT_TRUE(disconnected(fast, "i am probably a bogus peer. dying."));
  EXPECT_TRUE(disconnected(slow, "banned: sent damaged data"));
  EXPECT_EQ(t->stats().live->counters.banned_peers, 2u);

  // One piece that one peer alone sent is enough.
  EXPECT_FALSE(live->is_banned(lone.addr));
  ASSERT_EQ(live->acquire_next_piece(lone.addr, *lone.conn), 9u);
  send(lone, 0, false);
  send(lone, 1, true);
  ASSERT_TRUE(failed(3));
  EXPECT_TRUE(live->is_banned(lone.addr));
  EXPECT_EQ(live->counters().banned_peers, 3u);

  // Its death does not queue it again, nor does a source naming it.
  live->on_peer_died(lone.addr, false, std::make_shared<Error>("i am probably a bogus peer. dying."));
  auto state = [&](const PeerAddr& a) {
    return live->peers().with(a, [](PeerEntry* e) { return e ? static_cast<int>(e->state.index()) : -1; });
  };
  EXPECT_EQ(state(lone.addr), 3);
  EXPECT_FALSE(live->add_peer_if_not_seen(lone.addr));
  // Dropped from the table and named again, it is not dialled.
  live->peers().drop(lone.addr);
  ASSERT_TRUE(live->add_peer_if_not_seen(lone.addr));
  ASSERT_TRUE(wait_for([&] { return state(lone.addr) == 3; }, 10s));
  EXPECT_EQ(live->peers().with(lone.addr, [](PeerEntry* e) { return e->counters->outgoing_attempts.load(); }), 0u);
  // The ban is the session's: another torrent of it sees it too.
  EXPECT_TRUE(engine.core()->banned_peers->is_banned(lone.addr));
  EXPECT_FALSE(engine.core()->banned_peers->is_banned(loopback(4013)));
}

// Received chunks are gathered in memory, hashed and written whole.
TEST_F(LiveRules, ReceivedPiecesAreCheckedAndBadOnesEndTheConnection) { check_received_pieces(true); }

// Past the memory cap every chunk is written as it comes and a completed
// piece is hashed from disk, with the same outcomes.
class LiveRulesOnDisk : public LiveRules {
 public:
  LiveRulesOnDisk() { piece_memory_cap = 0; }
};

TEST_F(LiveRulesOnDisk, PiecesPastTheMemoryCapAreCheckedFromDisk) { check_received_pieces(false); }

}  // namespace
}  // namespace hv::engine::test
