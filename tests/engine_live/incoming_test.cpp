// A peer that connects to us: python3-libtorrent dials our listener, the
// accepted connection is handed to the live torrent, and it downloads the
// whole torrent from us.
#include <boost/asio/use_awaitable.hpp>

#include "engine/mse/handshake.h"
#include "engine/mse/random.h"
#include "tests/engine_live/support.h"

namespace hv::engine::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts connections for one torrent as the session's listener would:
// stream encryption as the peer asks, then the handshake's checks.
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<ManagedTorrent> t) {
  for (;;) {
    // One connection at a time: the next is accepted only after this one is handed over or turned
    // away.
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    const PeerAddr remote = s.remote_endpoint();
    const mse::InfoHash ih = t->info_hash().bytes;
    const mse::InfoHash list[] = {ih};
    // The encrypted handshake can match only hashes in this table, here the one torrent's.
    const auto table = mse::SkeyTable::build(list);
    auto in = co_await mse::mse_handshake_incoming(s, mse::MsePolicy::Preferred, table, std::chrono::seconds(10),
                                                   mse::system_random(), "peer");
    CheckedIncomingConnection c;
    c.addr = remote;
    c.handshake = wire::deserialize_handshake(in.handshake);
    // A peer asking for another torrent is dropped: s is still owned by this iteration, so leaving
    // it closes the socket.
    if (c.handshake.info_hash != t->info_hash()) continue;
    PeerStream ps(ConnectionKind::Tcp, std::move(s));
    // The ciphers are taken out only when encryption was agreed; a plain connection does not touch
    // them.
    c.io = in.encrypted ? make_encrypted_io(std::move(ps), std::move(*in.ciphers)) : make_plain_io(std::move(ps));
    // Bytes already read from the socket go along with it, as they cannot be read from it again.
    c.read_ahead = std::move(in.read_ahead);
    co_await t->wait_until_initialized();
    // Even after the wait there may be no live state; then c is destroyed unused.
    if (auto live = t->live()) live->add_incoming_peer(std::move(c));
  }
}

TEST(Incoming, LibtorrentDownloadsFromUsOverItsOwnConnection) {
  TempDir dir;
  const auto data = make_local_torrent(dir.path(), "t", {300000, 7, 16384 * 4}, 32768, true);
  Engine engine;
  ManagedTorrentOptions o;
  o.allow_overwrite = true;
  auto t = engine.add(dir.path() / "t.torrent", dir.path() / "t", false, 1, o);
  t->start(std::nullopt, false);
  // We are the fetcher's only source, so the torrent has to be complete before it dials.
  ASSERT_TRUE(wait_finished(*t, 30s));
  // The acceptor listens from here on, so the fetcher's connect cannot come too early, even before
  // serve runs.
  tcp::acceptor acceptor(engine.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(engine.io(), serve(acceptor, t), asio::detached);
  fs::create_directories(dir.path() / "fetch");
  Child fetcher({"/usr/bin/python3", peer_script(), "fetch", dir.path().string(), (dir.path() / "fetch").string(),
                 std::to_string(port)});
  // The files are compared only after this line, which tells that the fetcher is through.
  EXPECT_EQ(fetcher.line(90s), "done");
  for (std::size_t i = 0; i < data.size(); ++i)
    EXPECT_TRUE(read_all(dir.path() / "fetch" / "t" / ("f" + std::to_string(i))) == data[i]) << i;
  auto live = t->live();
  ASSERT_TRUE(live);
  EXPECT_GE(live->peers().counters().seen, 1u);
  bool incoming_seen = false;
  live->peers().for_each([&](PeerEntry& e) {
    // Shows that the peer dialled us; the count of seen peers alone would not tell the direction.
    if (e.counters->incoming_connections > 0) incoming_seen = true;
  });
  EXPECT_TRUE(incoming_seen);
  // 300000 + 7 + 65536 = 365543 bytes, the whole payload; sending a block twice may raise the
  // count.
  EXPECT_GE(t->stats().uploaded_bytes, 300000u + 7 + 16384 * 4);
  acceptor.close();
}

}  // namespace
}  // namespace hv::engine::test
