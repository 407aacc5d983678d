// A session against real peers on loopback: opentracker, a python3-libtorrent
// seeder found through it, and a libtorrent client that dials our listener.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/managed_torrent/managed_torrent.h"
#include "engine/meta/magnet.h"
#include "engine/session/add.h"
#include "engine/session/ops.h"
#include "engine/session/session.h"
#include "tests/engine/session/net_fixture.h"
#include "tests/engine/session/session_harness.h"

namespace fs = std::filesystem;
using namespace hv::engine;

namespace {
constexpr std::size_t kSize = 384 * 1024;
constexpr std::size_t kPiece = 16384;


bool wait_finished(const std::shared_ptr<ManagedTorrent>& t, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto st = t->stats();
    if (st.state == TorrentStatsState::Error) return false;
    // While the first check runs, progress counts the bytes checked, not held.
    if (st.state == TorrentStatsState::Live && st.total_bytes > 0 && st.progress_bytes == st.total_bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A session listening on a port it also announces, so the tracker lists it.
std::shared_ptr<TorrentSession> tracked_session(hv::test::Runtime& rt, const fs::path& out) {
  auto o = hv::test::loopback_options();
  const auto port = hv::test::free_tcp_udp_port();
  o.listen = hv::test::listen_on("127.0.0.1", port);
  o.listen->announce_port = port;
  return rt.run(session_new(out, o));
}
}  // namespace

TEST(SessionNet, AddsThreeWaysFindsSeederAndServesAnIncomingClient) {
  const auto tport = hv::test::free_tcp_udp_port();
  const std::string http_tracker = "http://127.0.0.1:" + std::to_string(tport) + "/announce";
  hv::test::TrackedSeeder seeder(kSize, kPiece, {http_tracker});
  hv::test::TrackedSeeder other(64 * 1024, kPiece, {http_tracker});
  hv::test::OpenTracker tracker({seeder.info_hash(), other.info_hash()}, tport);
  ASSERT_TRUE(tracker.ready());
  ASSERT_TRUE(seeder.start());
  const std::string payload = hv::test::read_all(seeder.payload());

  // The torrent file, served over loopback HTTP.
  hv::test::TempDir web;
  { std::ofstream(web.path() / "t.torrent", std::ios::binary) << seeder.torrent_bytes(); }
  const auto wport = hv::test::free_port();
  hv::test::ChildProcess server({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                 web.path().string(), std::to_string(wport)});
  ASSERT_TRUE(hv::test::wait_for_listener(wport));

  hv::test::Runtime rt(3);
  hv::test::TempDir out_a, out_b, out_c;
  auto a = tracked_session(rt, out_a.path());
  auto b = tracked_session(rt, out_b.path());
  auto c = tracked_session(rt, out_c.path());
  // Stopped on every way out of the test, before the runtime goes.
  struct StopAll {
    hv::test::Runtime& rt;
    std::vector<std::shared_ptr<TorrentSession>> sessions;
    ~StopAll() {
      for (auto& s : sessions) rt.run(session_stop(s));
    }
  } stop_all{rt, {a, b, c}};

  auto by_bytes = rt.run(session_add_torrent(a, TorrentAddSource::bytes(seeder.torrent_bytes())));
  ASSERT_EQ(by_bytes.kind, TorrentAddResponse::Kind::Added);
  auto by_link = rt.run(session_add_torrent(
      b, TorrentAddSource::link("http://127.0.0.1:" + std::to_string(wport) + "/t.torrent")));
  ASSERT_EQ(by_link.kind, TorrentAddResponse::Kind::Added);
  Magnet m;
  m.info_hash = seeder.info_hash();
  m.trackers = {http_tracker};
  auto by_magnet = rt.run(session_add_torrent(c, TorrentAddSource::link(m.to_string())), std::chrono::seconds(90));
  ASSERT_EQ(by_magnet.kind, TorrentAddResponse::Kind::Added);

  for (auto* r : {&by_bytes, &by_link, &by_magnet}) EXPECT_EQ(r->torrent->info_hash(), seeder.info_hash());
  ASSERT_TRUE(wait_finished(by_bytes.torrent)) << by_bytes.torrent->state_name();
  ASSERT_TRUE(wait_finished(by_link.torrent)) << by_link.torrent->state_name();
  ASSERT_TRUE(wait_finished(by_magnet.torrent)) << by_magnet.torrent->state_name();
  EXPECT_EQ(hv::test::read_all(out_a.path() / "payload.bin"), payload);
  EXPECT_EQ(hv::test::read_all(out_b.path() / "payload.bin"), payload);
  EXPECT_EQ(hv::test::read_all(out_c.path() / "payload.bin"), payload);

  // The same hash again is the torrent already there.
  auto again = rt.run(session_add_torrent(a, TorrentAddSource::link(m.to_string())), std::chrono::seconds(90));
  EXPECT_EQ(again.kind, TorrentAddResponse::Kind::Existing);
  EXPECT_EQ(again.id, by_bytes.id);

  // Session a holds a second, paused torrent; a libtorrent client that dials
  // a's listener for the first one is handed to it and downloads everything.
  TorrentAddOptions paused;
  paused.paused = true;
  paused.sub_folder = "other";
  auto second = rt.run(session_add_torrent(a, TorrentAddSource::bytes(other.torrent_bytes()), paused));
  ASSERT_EQ(second.kind, TorrentAddResponse::Kind::Added);
  EXPECT_NE(second.id, by_bytes.id);
  hv::test::TempDir leech;
  { std::ofstream(leech.path() / "t.torrent", std::ios::binary) << seeder.torrent_bytes(); }
  hv::test::ChildProcess client({"/usr/bin/python3", std::string(HV_SESSION_TEST_DIR) + "/lt_leech.py",
                                 leech.path().string(), (leech.path() / "t.torrent").string(),
                                 std::to_string(a->listen_addr->port())});
  ASSERT_TRUE(hv::test::wait_for_file(leech.path() / "done.txt", std::chrono::seconds(90))) << hv::test::read_all(leech.path() / "leech.log");
  EXPECT_EQ(hv::test::read_all(leech.path() / "payload.bin"), payload);
  const auto live = by_bytes.torrent->stats().live;
  ASSERT_TRUE(live);
  EXPECT_GT(live->counters.uploaded_bytes, 0u);
}
