// Our node among python3-libtorrent and aria2c DHT nodes, in network
// namespaces this test makes: ours and the peers', joined by a veth pair,
// on addresses of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/dht/dht.h"
#include "harness.h"
#include "netns_util.h"

using namespace hv::dht;
using namespace std::chrono_literals;
using hv::dht::test::eventually;
using hv::dht::test::Runtime;
using namespace hv::dht::test;

TEST(DhtNetns, BootstrapsFromLibtorrentAndAria2AndFindsTheirSeeder) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespace ns({1}, {4, 2, 3});
  if (!ns.ok) GTEST_SKIP() << "cannot make a network namespace here";
  auto dir = std::filesystem::temp_directory_path() / ("hv-dht-netns-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string script = std::string(std::getenv("HV_TEST_SOURCE_DIR")) + "/tests/engine/dht/lt_node.py";

  // 10.77.0.2 seeds a torrent, 10.77.0.3 is a plain node; aria2c listens on
  // port 6882 of every address of the peers' side (its DHT cannot be bound
  // to one) and answers us from the first, 10.77.0.4, where we reach it.
  Child seeder(ns.name, {"/usr/bin/python3", "-W", "ignore", script, "--listen", "10.77.0.2:6881", "--bootstrap",
                         "10.77.0.3:6881,10.77.0.4:6882", "--seed", (dir / "seed").string(), "--report",
                         (dir / "seeder.json").string()},
               (dir / "seeder.log").string());
  ASSERT_TRUE(eventually([&] { return !read_report(dir / "seeder.json").value("info_hash", "").empty(); }));
  std::string ih_hex = read_report(dir / "seeder.json")["info_hash"];
  Child plain(ns.name, {"/usr/bin/python3", "-W", "ignore", script, "--listen", "10.77.0.3:6881", "--bootstrap",
                        "10.77.0.2:6881,10.77.0.4:6882", "--report", (dir / "plain.json").string()},
              (dir / "plain.log").string());
  // aria2c keeps its DHT running while it looks for a torrent nobody has.
  Child aria(ns.name, {"aria2c", "--enable-dht=true", "--enable-dht6=false", "--dht-listen-port=6882",
                       "--dht-entry-point=10.77.0.2:6881",
                       "--dht-file-path=" + (dir / "aria-dht.dat").string(), "--bt-enable-lpd=false",
                       "--enable-peer-exchange=false", "--listen-port=6891", "--disable-ipv6=true", "--dir=" + (dir / "aria").string(),
                       "--seed-time=0", "magnet:?xt=urn:btih:" + std::string(40, '7')},
             (dir / "aria.log").string());
  // Every node of the peers' side takes datagrams before ours asks them.
  auto listening = [&](const std::string& filter) {
    return sh("ip netns exec " + ns.name + " ss -Hlun '" + filter + "' | grep -q .") == 0;
  };
  ASSERT_TRUE(eventually(
      [&] {
        return listening("src 10.77.0.2:6881") && listening("src 10.77.0.3:6881") && listening("sport = :6882");
      },
      60000ms));

  ASSERT_TRUE(ns.enter());
  Runtime rt;
  DhtConfig cfg;
  cfg.listen_addr = SocketAddr::v4_addr(10, 77, 0, 1, 0);
  // The plain node too: ours meets it for certain, not only if the others
  // already knew it when ours looked up the torrent.
  cfg.bootstrap_addrs = std::vector<std::string>{"10.77.0.2:6881", "10.77.0.4:6882", "10.77.0.3:6881"};
  Dht ours = Dht::start(rt.ex(), cfg);
  auto knows = [&](const std::string& addr) {
    for (auto& a : ours.table_addrs(false))
      if (a.to_string() == addr) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return knows("10.77.0.2:6881") && knows("10.77.0.4:6882"); }, 30000ms));

  PeerStream peers = ours.get_peers(*Id20::from_hex(ih_hex), std::nullopt);
  SocketAddr found = rt.run(peers.next(), 60s);
  EXPECT_EQ(found.ip_string(), "10.77.0.2");

  // The libtorrent node has put us in its routing table, which it does only
  // for nodes that answered its own queries.
  std::string us = ours.local_addr().to_string();
  bool learned = eventually([&] {
    for (auto& n : read_report(dir / "plain.json").value("live", nlohmann::json::array()))
      if (n == us) return true;
    return false;
  }, 40000ms);
  EXPECT_TRUE(learned) << "plain node's live table: " << read_report(dir / "plain.json").dump();
  ours.stop();
  std::filesystem::remove_all(dir);
}
