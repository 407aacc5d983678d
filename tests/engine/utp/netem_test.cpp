// uTP over an impaired link: a download through delay, loss and
// reordering; and LEDBAT giving way to a TCP bulk flow on a narrow link
// behind a router between network namespaces the test makes.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/engine/utp/impaired_link.h"
#include "tests/engine/utp/interop_support.h"
#include "tests/support/netns.h"

namespace fs = std::filesystem;
using namespace hv::engine;
using hv::test::sh;

namespace {
std::vector<std::string> in(const std::string& ns) { return {"ip", "netns", "exec", ns}; }

std::uint64_t read_count(const fs::path& p) {
  try {
    return std::stoull(hv::test::read_all(p));
  } catch (...) {
    return 0;
  }
}
}  // namespace

// This kernel has no netem qdisc: the link's delay, loss and reordering come
// from a relay on loopback instead.
TEST(UtpNetem, DownloadCompletesThroughLossAndReordering) {
  hv::test::UtpSeeder seeder(8 << 20, 65536);
  const auto port = seeder.wait_port();
  ASSERT_NE(port, 0);
  // 10 ms each way, 1 % lost, 5 % sent ahead of the rest.
  hv::test::ImpairedLink link({boost::asio::ip::make_address("127.0.0.1"), port},
                              {std::chrono::milliseconds(10), 0.01, 0.05});
  hv::test::Runtime rt(3);
  hv::test::TempDir out;
  const auto t0 = std::chrono::steady_clock::now();
  auto [s, torrent] = hv::test::utp_download(rt, out.path(), seeder.torrent_bytes(), link.port());
  ASSERT_TRUE(torrent);
  EXPECT_TRUE(hv::test::wait_complete(torrent, std::chrono::seconds(150))) << seeder.log();
  const auto st = s->connector->utp_socket()->stats();
  std::printf("8 MiB over uTP through the impaired link: %.1f s, %lu dropped by the link, %lu retransmits\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
              static_cast<unsigned long>(link.dropped()), static_cast<unsigned long>(st.retransmits));
  EXPECT_GT(link.dropped(), 0u);
  EXPECT_TRUE(hv::test::read_all(out.path() / "payload.bin") == hv::test::read_all(seeder.payload()));
  rt.run(session_stop(s));
}

TEST(UtpNetem, LedbatGivesWayToTcp) {
  hv::test::RoutedNamespaces ns("hvutpb", "10.79.1", "10.79.2");
  ASSERT_TRUE(ns.ok);
  const std::string a = "10.79.1.1", b = "10.79.2.1";
  // The router's way to the peers is the narrow part, with a queue deep
  // enough for TCP to fill (a token bucket: this kernel has no netem; its
  // burst takes a whole segmentation-offloaded TCP packet).
  ASSERT_EQ(sh("ip netns exec " + ns.router() + " tc qdisc add dev " + ns.to_peers +
               " root tbf rate 20mbit burst 128kb limit 3000000"),
            0);
  hv::test::UtpSeeder maker(96 << 20, 1 << 18, "enabled", in(ns.peers), {"--listen=" + b});
  ASSERT_NE(maker.wait_port(), 0);
  ASSERT_TRUE(ns.enter());
  hv::test::Runtime rt(3);
  hv::test::TempDir out, leech, flow;
  fs::copy_file(maker.payload(), out.path() / "payload.bin");
  auto o = hv::test::utp_session_options(a.c_str(), ListenMode::UtpOnly, false);
  auto s = rt.run(session_new(out.path(), o));
  auto seeding = hv::test::seed_copy(rt, s, maker.torrent_bytes());
  ASSERT_TRUE(seeding);
  // TCP first, alone on the link.
  const auto tport = hv::test::free_port();
  const auto sink_file = flow.path() / "sink.txt";
  auto sink_argv = in(ns.peers);
  for (const auto& x : {std::string("/usr/bin/python3"), std::string(HV_UTP_TEST_DIR) + "/tcp_flow.py",
                        std::string("sink"), b, std::to_string(tport), sink_file.string()})
    sink_argv.push_back(x);
  hv::test::ChildProcess sink(sink_argv);
  ASSERT_TRUE(hv::test::wait_for_file(sink_file));
  auto source_argv = in(ns.left.ours);
  for (const auto& x : {std::string("/usr/bin/python3"), std::string(HV_UTP_TEST_DIR) + "/tcp_flow.py",
                        std::string("source"), b, std::to_string(tport)})
    source_argv.push_back(x);
  hv::test::ChildProcess source(source_argv);
  auto tcp_bytes = [&] { return read_count(sink_file); };
  auto uploaded = [&] {
    auto st = seeding->stats();
    return st.live ? st.live->counters.uploaded_bytes : 0;
  };
  auto rate = [](const std::function<std::uint64_t()>& count, double secs) {
    const auto c0 = count();
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    return double(count() - c0) / secs;
  };
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double tcp_alone = rate(tcp_bytes, 4);

  // Then a libtorrent leecher downloads from us over uTP on the same link.
  { std::ofstream(leech.path() / "t.torrent", std::ios::binary) << maker.torrent_bytes(); }
  auto argv = in(ns.peers);
  for (const auto& x : {std::string("/usr/bin/python3"), hv::test::lt_utp_script(), std::string("leech"),
                        leech.path().string(), (leech.path() / "t.torrent").string(),
                        a + ":" + std::to_string(s->listen_addr->port()), std::string("enabled"),
                        "--listen=" + b})
    argv.push_back(x);
  hv::test::ChildProcess client(argv);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (uploaded() < (256u << 10) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(uploaded(), 256u << 10) << hv::test::read_all(leech.path() / "leech.log");
  // LEDBAT moves its window by at most a few packets a round trip: it is
  // given time to settle.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const auto u0 = uploaded();
  const auto t0 = tcp_bytes();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const double utp = double(uploaded() - u0) / 8;
  const double tcp = double(tcp_bytes() - t0) / 8;
  std::printf("TCP alone %.0f KiB/s; together: TCP %.0f KiB/s, our uTP %.0f KiB/s\n", tcp_alone / 1024, tcp / 1024,
              utp / 1024);
  EXPECT_GT(tcp_alone, 1.0e6);
  // LEDBAT leaves TCP most of the link.
  EXPECT_GT(tcp, tcp_alone / 2);
  EXPECT_LT(utp, tcp);
  EXPECT_GT(utp, 0);
  rt.run(session_stop(s));
}
