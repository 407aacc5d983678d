// uTP against python3-libtorrent with TCP turned off on its side: we download
// from it, it downloads from us, in plain text and under stream encryption.
#include <gtest/gtest.h>

#include "tests/engine/utp/interop_support.h"

namespace fs = std::filesystem;
using namespace hv::engine;

TEST(UtpInterop, DownloadsFromAUtpOnlySeeder) {
  struct Case {
    const char* theirs;
    hv::mse::MsePolicy ours;
  };
  // Both ends get the same setting in each round, first plain text, then forced encryption.
  for (const Case c : {Case{"disabled", hv::mse::MsePolicy::Disabled}, Case{"forced", hv::mse::MsePolicy::Forced}}) {
    SCOPED_TRACE(c.theirs);
    hv::test::UtpSeeder seeder(3 << 20, 65536, c.theirs);
    // This also loads the torrent file, so it has to run before torrent_bytes() is used; 0 means
    // the seeder never came up.
    const auto port = seeder.wait_port();
    ASSERT_NE(port, 0);
    hv::test::Runtime rt(3);
    hv::test::TempDir out;
    auto [s, torrent] = hv::test::utp_download(rt, out.path(), seeder.torrent_bytes(), port, c.ours);
    ASSERT_TRUE(torrent);
    EXPECT_TRUE(hv::test::wait_complete(torrent, std::chrono::seconds(90))) << seeder.log();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(hv::test::read_all(out.path() / "payload.bin") == hv::test::read_all(seeder.payload()));
    // The finished download alone would not tell which transport carried it. A uTP success
    // together with no TCP attempt at all does.
    EXPECT_GT(s->connector->counters(StreamConnector::kUtp, false).successes.load(), 0u);
    EXPECT_EQ(s->connector->counters(StreamConnector::kTcp, false).attempts.load(), 0u);
    rt.run(session_stop(s));
  }
}

TEST(UtpInterop, ServesAUtpOnlyLeecherEncrypted) {
  // The seeder only makes the torrent; we seed it from a copy of its data.
  hv::test::UtpSeeder maker(2 << 20, 65536, "forced");
  ASSERT_NE(maker.wait_port(), 0);
  hv::test::Runtime rt(3);
  hv::test::TempDir out, leech;
  // The copy must be in the session's folder before the torrent is added, because seed_copy relies
  // on the check finding every byte there.
  fs::copy_file(maker.payload(), out.path() / "payload.bin");
  // This side accepts TCP as well, so it is the leecher that keeps the transfer on uTP.
  auto o = hv::test::utp_session_options("127.0.0.1", ListenMode::TcpAndUtp, true);
  o.encryption = hv::mse::MsePolicy::Forced;
  auto s = rt.run(session_new(out.path(), o));
  auto seeding = hv::test::seed_copy(rt, s, maker.torrent_bytes());
  ASSERT_TRUE(seeding);
  { std::ofstream(leech.path() / "t.torrent", std::ios::binary) << maker.torrent_bytes(); }
  // The torrent file was closed at the end of its own block, so it is complete on disk before the
  // client reads it. The client is given our listening port and dials in.
  hv::test::ChildProcess client({"/usr/bin/python3", hv::test::lt_utp_script(), "leech", leech.path().string(),
                                 (leech.path() / "t.torrent").string(), std::to_string(s->listen_addr->port()),
                                 "forced"});
  EXPECT_TRUE(hv::test::wait_for_file(leech.path() / "done.txt", std::chrono::seconds(90)))
      << hv::test::read_all(leech.path() / "leech.log");
  EXPECT_TRUE(hv::test::read_all(leech.path() / "payload.bin") == hv::test::read_all(maker.payload()));
  // Live figures are optional, hence the assertion before they are read.
  const auto live = seeding->stats().live;
  ASSERT_TRUE(live);
  EXPECT_GT(live->counters.uploaded_bytes, 0u);
  rt.run(session_stop(s));
}

TEST(UtpInterop, DownloadsFromQbittorrentOverUtp) {
  // libtorrent only makes the data and its torrent.
  hv::test::UtpSeeder maker(3 << 20, 65536);
  ASSERT_NE(maker.wait_port(), 0);
  hv::test::TempDir data;
  // The seeder starts with its hash check skipped and this folder as save path, so the full data
  // must be in place before it is launched.
  fs::copy_file(maker.payload(), data.path() / "payload.bin");
  { std::ofstream(data.path() / "t.torrent", std::ios::binary) << maker.torrent_bytes(); }
  hv::test::QbtSeeder qbt(data.path() / "t.torrent", data.path());
  // Its uTP socket is up once the UDP port is taken.
  auto udp_taken = [](std::uint16_t port) {
    // A failed bind counts as taken. The probe's own socket closes on return, so it does not hold
    // the port between polls.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket u(io, boost::asio::ip::udp::v4());
    boost::system::error_code ec;
    u.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return static_cast<bool>(ec);
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!udp_taken(qbt.port()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop also ends after 30 seconds, so the port is probed once more to tell success from a
  // time-out.
  ASSERT_TRUE(udp_taken(qbt.port())) << qbt.log();
  hv::test::Runtime rt(3);
  hv::test::TempDir out;
  // Encryption stays at the helper's default, disabled, and the session neither dials nor listens
  // on TCP.
  auto [s, torrent] = hv::test::utp_download(rt, out.path(), maker.torrent_bytes(), qbt.port());
  ASSERT_TRUE(torrent);
  EXPECT_TRUE(hv::test::wait_complete(torrent, std::chrono::seconds(90))) << qbt.log();
  EXPECT_TRUE(hv::test::read_all(out.path() / "payload.bin") == hv::test::read_all(maker.payload()));
  // qBittorrent may dial back first; either way the bytes came over uTP.
  EXPECT_GT(s->connector->utp_socket()->stats().packets_received, 100u);
  rt.run(session_stop(s));
}
