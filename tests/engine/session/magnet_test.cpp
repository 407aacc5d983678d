// Magnet listings whose info dictionary comes from a rate-limited
// python3-libtorrent seeder on loopback, on a runtime of several threads.
#include <gtest/gtest.h>

#include "engine/meta/magnet.h"
#include "engine/session/add.h"
#include "engine/session/ops.h"
#include "engine/session/session.h"
#include "tests/engine/session/net_fixture.h"
#include "tests/engine/session/session_harness.h"

using namespace hv::engine;
using namespace std::chrono_literals;

// Two adds of the same magnet at once, round after round: the seeder may
// drop one of two connections with the same peer id, but the fetch that
// gets the info ends with it rather than at its 60 s deadline.
TEST(SessionMagnet, ListingsFromARateLimitedSeederEndWithTheInfo) {
  hv::test::TrackedSeeder seeder(3 << 20, 65536, {}, {"--rate=20000"});
  ASSERT_TRUE(seeder.start());
  hv::test::Runtime rt(4);
  hv::test::TempDir out;
  auto o = hv::test::loopback_options();
  o.listen = hv::test::listen_on("127.0.0.1");
  o.encryption = hv::mse::MsePolicy::Preferred;
  auto s = rt.run(session_new(out.path(), o));
  Magnet m;
  m.info_hash = seeder.info_hash();
  TorrentAddOptions lo;
  lo.list_only = true;
  lo.initial_peers = {{boost::asio::ip::make_address("127.0.0.1"), seeder.port()}};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::future<TorrentAddResponse>> adds;
    for (int i = 0; i < 2; ++i)
      adds.push_back(boost::asio::co_spawn(rt.io(), session_add_torrent(s, TorrentAddSource::link(m.to_string()), lo),
                                           boost::asio::use_future));
    int listed = 0;
    for (auto& f : adds) {
      ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
      try {
        auto r = f.get();
        ASSERT_EQ(r.kind, TorrentAddResponse::Kind::Listing);
        EXPECT_EQ(r.listing->torrent_file.empty(), false);
        EXPECT_EQ(r.listing->info_hash, seeder.info_hash());
        ++listed;
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "input address stream exhausted, no way to discover torrent metainfo");
      }
    }
    EXPECT_GE(listed, 1);
  }
  rt.run(session_stop(s));
}

// Two adds of one magnet at once while its tracker keeps the address stream
// open: both answer with the listing, so the add whose connection the seeder
// dropped neither waits for addresses that never come nor for its deadline.
TEST(SessionMagnet, TwoAddsOfOneTrackedMagnetBothList) {
  const std::uint16_t tport = hv::test::free_tcp_udp_port();
  const std::string tracker_url = "http://127.0.0.1:" + std::to_string(tport) + "/announce";
  hv::test::TrackedSeeder seeder(1 << 20, 65536, {tracker_url});
  hv::test::OpenTracker tracker({seeder.info_hash()}, tport);
  ASSERT_TRUE(tracker.ready());
  ASSERT_TRUE(seeder.start());
  hv::test::Runtime rt(4);
  hv::test::TempDir out;
  auto o = hv::test::loopback_options();
  o.listen = hv::test::listen_on("127.0.0.1");
  auto s = rt.run(session_new(out.path(), o));
  Magnet m;
  m.info_hash = seeder.info_hash();
  m.trackers = {tracker_url};
  TorrentAddOptions lo;
  lo.list_only = true;
  lo.initial_peers = {{boost::asio::ip::make_address("127.0.0.1"), seeder.port()}};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::future<TorrentAddResponse>> adds;
    for (int i = 0; i < 2; ++i)
      adds.push_back(boost::asio::co_spawn(rt.io(), session_add_torrent(s, TorrentAddSource::link(m.to_string()), lo),
                                           boost::asio::use_future));
    for (auto& f : adds) {
      ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
      auto r = f.get();
      ASSERT_EQ(r.kind, TorrentAddResponse::Kind::Listing);
      EXPECT_EQ(r.listing->info_hash, seeder.info_hash());
      EXPECT_EQ(torrent_file_decode(r.listing->torrent_file).meta.info_hash, seeder.info_hash());
    }
  }
  rt.run(session_stop(s));
}

// A link's "so" list is written without the file list at hand: indices past
// the last file are dropped when the info arrives, an explicit selection is
// still held to the files there are.
TEST(SessionMagnet, LinkSelectionPastTheLastFileIsDropped) {
  hv::test::TrackedSeeder seeder(64 * 1024, 16384, {});
  ASSERT_TRUE(seeder.start());
  hv::test::Runtime rt(2);
  hv::test::TempDir out;
  auto o = hv::test::loopback_options();
  o.listen = hv::test::listen_on("127.0.0.1");
  auto s = rt.run(session_new(out.path(), o));
  TorrentAddOptions lo;
  lo.list_only = true;
  lo.initial_peers = {{boost::asio::ip::make_address("127.0.0.1"), seeder.port()}};
  const std::string link = "magnet:?xt=urn:btih:" + id20_fmt_hex(seeder.info_hash());
  struct Case {
    std::string query;
    std::optional<std::vector<std::size_t>> want;
  } cases[] = {
      {"&so=0,3", std::vector<std::size_t>{0}},
      {"&SO=2-4&so=x", std::nullopt},  // nothing left: every file, as without a list
      {"&so=0", std::vector<std::size_t>{0}},
  };
  for (const auto& c : cases) {
    auto r = rt.run(session_add_torrent(s, TorrentAddSource::link(link + c.query), lo));
    ASSERT_EQ(r.kind, TorrentAddResponse::Kind::Listing) << c.query;
    EXPECT_EQ(r.listing->only_files, c.want) << c.query;
  }
  TorrentAddOptions explicit_files = lo;
  explicit_files.only_files = std::vector<std::size_t>{3};
  try {
    rt.run(session_add_torrent(s, TorrentAddSource::link(link + "&so=0"), explicit_files));
    ADD_FAILURE() << "an explicit index past the last file was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "file id 3 is out of range");
  }
  rt.run(session_stop(s));
}

// A magnet's own peers ("x.pe") are dialled: with no tracker and no other
// peer the info comes from them. A host name is not looked up.
TEST(SessionMagnet, LinkPeersAreDialled) {
  hv::test::TrackedSeeder seeder(64 * 1024, 16384, {});
  ASSERT_TRUE(seeder.start());
  hv::test::Runtime rt(2);
  hv::test::TempDir out;
  auto o = hv::test::loopback_options();
  o.listen = hv::test::listen_on("127.0.0.1");
  auto s = rt.run(session_new(out.path(), o));
  TorrentAddOptions lo;
  lo.list_only = true;
  const std::string link = "magnet:?xt=urn:btih:" + id20_fmt_hex(seeder.info_hash()) +
                           "&x.pe=localhost:1&x.pe=127.0.0.1:" + std::to_string(seeder.port());
  auto r = rt.run(session_add_torrent(s, TorrentAddSource::link(link), lo));
  ASSERT_EQ(r.kind, TorrentAddResponse::Kind::Listing);
  EXPECT_EQ(r.listing->info_hash, seeder.info_hash());
  rt.run(session_stop(s));

  EXPECT_EQ(magnet_peer_endpoint("[::1]:6881"), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 6881));
  for (const char* bad : {"localhost:6881", "1.2.3.4", "1.2.3.4:0", "1.2.3.4:65536", "::1:6881", "1.2.3.4:80x"})
    EXPECT_FALSE(magnet_peer_endpoint(bad)) << bad;
}
