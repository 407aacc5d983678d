// Time to the first peer of one info hash, from a fresh start, in network
// namespaces of its own (ours and the peers', joined by a veth pair): our node beside aria2c's DHT, in the same run and
// against the same python3-libtorrent seeder and node. Prints both and the
// ratio. Runs as root (namespaces); not part of the tests. HV_BENCH_KEEP=1
// keeps the run's folder and logs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <iostream>
#include <thread>

#include "engine/dht/dht.h"
#include "tests/engine/dht/harness.h"
#include "tests/engine/dht/netns_util.h"

using namespace hv::dht;
using namespace hv::dht::test;
using namespace std::chrono_literals;
using Secs = std::chrono::duration<double>;

namespace fs = std::filesystem;

// Seconds of a "YYYY-MM-DD HH:MM:SS.micro ..." log line's clock.
std::optional<double> clock_of(const std::string& line) {
  int h = 0, m = 0;
  double sec = 0;
  if (line.size() < 26 || std::sscanf(line.c_str() + 11, "%d:%d:%lf", &h, &m, &sec) != 3) return std::nullopt;
  return h * 3600.0 + m * 60.0 + sec;
}

// From aria2c's first log line to its first "Adding peer" line.
std::optional<double> first_peer_seconds(const fs::path& log) {
  std::ifstream in(log);
  std::string line;
  std::optional<double> start;
  while (std::getline(in, line)) {
    auto t = clock_of(line);
    if (!t) continue;
    if (!start) start = t;
    if (line.find("Adding peer ") != std::string::npos) return *t - *start;
  }
  return std::nullopt;
}

int main(int argc, char** argv) {
  std::string src = argc > 1 ? argv[1] : HV_SOURCE_DIR;
  // Our nodes at .1 and .5; the seeder, the plain node and aria2c at .2 to .4.
  Namespace ns({1, 5}, {4, 2, 3});
  if (!ns.ok) {
    std::cerr << "cannot make a network namespace (run as root)\n";
    return 1;
  }
  auto dir = std::filesystem::temp_directory_path() / ("hv-dht-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string script = src + "/tests/engine/dht/lt_node.py";
  Child seeder(ns.name, {"/usr/bin/python3", "-W", "ignore", script, "--listen", "10.77.0.2:6881", "--bootstrap",
                         "10.77.0.3:6881", "--seed", (dir / "seed").string(), "--report", (dir / "seeder.json").string()},
               (dir / "seeder.log").string());
  Child plain(ns.name, {"/usr/bin/python3", "-W", "ignore", script, "--listen", "10.77.0.3:6881", "--bootstrap",
                        "10.77.0.2:6881", "--report", (dir / "plain.json").string()},
              (dir / "plain.log").string());
  if (!eventually([&] { return !read_report(dir / "seeder.json").value("info_hash", "").empty(); })) return 1;
  std::string ih = read_report(dir / "seeder.json")["info_hash"];
  if (!ns.enter()) return 1;
  Runtime rt;
  // A node of ours that stores announces for any info hash, so the seeder
  // has somewhere to announce to; both clients then find it the same way.
  DhtConfig hcfg;
  hcfg.listen_addr = SocketAddr::v4_addr(10, 77, 0, 5, 0);
  hcfg.bootstrap_addrs = std::vector<std::string>{"10.77.0.2:6881"};
  Id20 hid = random_id();
  hcfg.peer_id = hid;
  auto doc = hv::json::Doc::parse("{\"self_id\":\"" + id20_fmt_hex(hid) +
                                  "\",\"max_remembered_tokens\":1000,\"max_remembered_peers\":1000,"
                                  "\"max_distance\":\"" + id20_fmt_hex(Id20::max()) + "\",\"tokens\":[],\"peers\":{}}");
  hcfg.peer_store = PeerStore::from_json(doc->root());
  Dht helper = Dht::start(rt.ex(), hcfg);
  // Let the seeder learn the helper and announce to it.
  std::this_thread::sleep_for(12s);

  // aria2c: from its first log line to the first peer its DHT hands the
  // torrent, both read from its debug log's own clock. It gets its own
  // address: the seeder drops connections that come from its own address.
  std::optional<double> aria_s;
  {
    fs::path log = dir / "aria-debug.log";
    Child aria(ns.name, {"aria2c", "--enable-dht=true", "--enable-dht6=false", "--dht-listen-port=6882",
                         "--dht-entry-point=10.77.0.2:6881", "--dht-file-path=" + (dir / "aria-dht.dat").string(),
                         "--interface=10.77.0.4", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                         "--listen-port=6891", "--disable-ipv6=true", "--seed-time=0",
                         "--log-level=debug", "--log=" + log.string(), "--dir=" + (dir / "aria").string(),
                         "magnet:?xt=urn:btih:" + ih},
               (dir / "aria.log").string());
    for (int i = 0; i < 1200 && !aria_s; ++i) {
      std::this_thread::sleep_for(50ms);
      aria_s = first_peer_seconds(log);
    }
  }

  double ours_s;
  {
    DhtConfig cfg;
    cfg.listen_addr = SocketAddr::v4_addr(10, 77, 0, 1, 0);
    cfg.bootstrap_addrs = std::vector<std::string>{"10.77.0.2:6881"};
    auto t1 = std::chrono::steady_clock::now();
    Dht ours = Dht::start(rt.ex(), cfg);
    // The first search starts as soon as bootstrap has given us a node.
    while (ours.node_counts().v4 == 0) std::this_thread::sleep_for(5ms);
    PeerStream peers = ours.get_peers(*Id20::from_hex(ih), std::nullopt);
    SocketAddr first = rt.run(peers.next(), 60s);
    ours_s = Secs(std::chrono::steady_clock::now() - t1).count();
    std::printf("ours: first peer %s\n", first.to_string().c_str());
    ours.stop();
  }
  if (aria_s)
    std::printf("time to first peer: ours %.3f s, aria2c %.3f s, ratio ours/aria2c %.4f\n", ours_s, *aria_s,
                ours_s / *aria_s);
  else
    std::printf("time to first peer: ours %.3f s, aria2c none within 60 s\n", ours_s);
  helper.stop();
  if (!std::getenv("HV_BENCH_KEEP")) std::filesystem::remove_all(dir);
  else std::printf("kept %s\n", dir.c_str());
  return 0;
}
