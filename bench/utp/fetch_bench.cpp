// Downloads one 512 MiB torrent over uTP from a python3-libtorrent seeder
// (TCP off) with our engine, then with a python3-libtorrent leecher from the
// same seeder over the same link, and prints both times and their ratio:
// on loopback, and across a veth pair with netem adding 10 ms each way.
// Usage: utp_fetch_bench [MiB]   (root: it makes network namespaces)
#include <cstdio>
#include <fstream>

#include "tests/engine/utp/interop_support.h"
#include "tests/support/netns.h"

namespace fs = std::filesystem;
using namespace hv::engine;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ours, then libtorrent's; negative when a download failed.
std::pair<double, double> run(std::size_t size, const std::vector<std::string>& seeder_prefix,
                              const std::string& seeder_addr, const std::vector<std::string>& leech_prefix,
                              const char* our_addr) {
  hv::test::UtpSeeder seeder(size, 1 << 20, "disabled", seeder_prefix, {"--listen=" + seeder_addr});
  const auto port = seeder.wait_port(std::chrono::seconds(300));
  if (!port) return {-1, -1};
  const std::string payload = hv::test::read_all(seeder.payload());
  double ours = -1, theirs = -1;
  {
    hv::test::Runtime rt(4);
    hv::test::TempDir out;
    auto o = hv::test::utp_session_options(our_addr, ListenMode::UtpOnly, false);
    auto s = rt.run(session_new(out.path(), o));
    const auto t0 = std::chrono::steady_clock::now();
    auto added = rt.run(session_add_torrent(s, TorrentAddSource::bytes(seeder.torrent_bytes()),
                                            hv::test::from_peer(seeder_addr, port)));
    if (hv::test::wait_complete(added.torrent, std::chrono::seconds(900))) ours = seconds_since(t0);
    if (hv::test::read_all(out.path() / "payload.bin") != payload) ours = -1;
    rt.run(session_stop(s));
  }
  hv::test::TempDir leech;
  { std::ofstream(leech.path() / "t.torrent", std::ios::binary) << seeder.torrent_bytes(); }
  auto argv = leech_prefix;
  for (const auto& x : {std::string("/usr/bin/python3"), hv::test::lt_utp_script(), std::string("leech"),
                        leech.path().string(), (leech.path() / "t.torrent").string(),
                        seeder_addr + ":" + std::to_string(port), std::string("disabled")})
    argv.push_back(x);
  const auto t0 = std::chrono::steady_clock::now();
  hv::test::ChildProcess client(argv);
  if (hv::test::wait_for_file(leech.path() / "done.txt", std::chrono::seconds(900))) theirs = seconds_since(t0);
  if (hv::test::read_all(leech.path() / "payload.bin") != payload) theirs = -1;
  return {ours, theirs};
}

void print(const char* where, std::size_t mib, std::pair<double, double> r) {
  std::printf("%s: %zu MiB over uTP: ours %.2f s, python3-libtorrent %.2f s, ratio %.2f\n", where, mib, r.first,
              r.second, r.first > 0 && r.second > 0 ? r.first / r.second : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  const std::size_t size = mib << 20;
  print("loopback", mib, run(size, {}, "127.0.0.1", {}, "127.0.0.1"));
  hv::test::Namespace ns({1}, {2}, "hvutpbench", "10.79.9");
  if (!ns.ok || hv::test::sh("ip netns exec " + ns.ours + " tc qdisc add dev hv0 root netem delay 10ms limit 10000") ||
      hv::test::sh("ip netns exec " + ns.name + " tc qdisc add dev hv1 root netem delay 10ms limit 10000")) {
    std::fprintf(stderr, "could not make the namespaces (needs root, iproute2)\n");
    return 1;
  }
  if (!ns.enter()) return 1;
  print("netem 20 ms", mib,
        run(size, {"ip", "netns", "exec", ns.name}, "10.79.9.2", {"ip", "netns", "exec", ns.ours}, "10.79.9.1"));
  return 0;
}
