// A peer that connects to us: python3-libtorrent dials our listener, the
// accepted connection is handed to the live torrent, and it downloads the
// whole torrent from us.
#include "tests/engine/live_torrent/support.h"

namespace hv::engine::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The engine finishes on local data without any peers, then a coroutine on its io_context accepts
// the fetcher's connection and passes it to the torrent. The fetched files, the peer table and the
// upload count are checked before the listener closes and the engine stops.
TEST(Incoming, LibtorrentDownloadsFromUsOverItsOwnConnection) {
  TempDir dir;
  const auto data = make_local_torrent(dir.path(), "t", {300000, 7, 16384 * 4}, 32768, true);
  Engine engine;
  ManagedTorrentOptions o;
  o.allow_overwrite = true;
  auto t = engine.add(dir.path() / "t.torrent", dir.path() / "t", false, 1, o);
  t->start(std::nullopt, false);
  ASSERT_TRUE(wait_finished(*t, 30s));
  // Port 0 lets the system pick a free port, read back below for the fetcher.
  tcp::acceptor acceptor(engine.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  auto log = std::make_shared<IncomingLog>();
  asio::co_spawn(engine.io(), serve_incoming(acceptor, t, mse::MsePolicy::Preferred, log), asio::detached);
  fs::create_directories(dir.path() / "fetch");
  PipedChild fetcher({"/usr/bin/python3", peer_script(), "fetch", dir.path().string(), (dir.path() / "fetch").string(),
                 std::to_string(port)});
  EXPECT_EQ(fetcher.line(90s), "done") << log->summary();
  for (std::size_t i = 0; i < data.size(); ++i)
    EXPECT_TRUE(read_all(dir.path() / "fetch" / "t" / ("f" + std::to_string(i))) == data[i]) << i;
  auto live = t->live();
  ASSERT_TRUE(live);
  EXPECT_GE(live->peers().counters().seen, 1u);
  bool incoming_seen = false;
  live->peers().for_each([&](PeerEntry& e) {
    if (e.counters->incoming_connections > 0) incoming_seen = true;
  });
  EXPECT_TRUE(incoming_seen);
  // The sum is 365543 bytes, the whole torrent sent at least once.
  EXPECT_GE(t->stats().uploaded_bytes, 300000u + 7 + 16384 * 4);
  // The accept coroutine uses this acceptor on the engine's io_context, so the close is posted
  // there too. The lambda holds a reference, so the acceptor must outlive it.
  asio::post(engine.io(), [&] { acceptor.close(); });
  engine.stop();
}

}  // namespace
}  // namespace hv::engine::test
