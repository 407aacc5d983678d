// Downloads one 512 MiB torrent over uTP from a python3-libtorrent seeder
// (TCP off) with our engine, then with a python3-libtorrent leecher from the
// same seeder over the same link, and prints both times and their ratio:
// on loopback, and through a relay on loopback that holds every datagram
// 10 ms each way (this kernel has no netem qdisc).
// Usage: utp_fetch_bench [MiB]
#include <cstdio>
#include <fstream>

#include "tests/engine/utp/interop_support.h"
#include "tests/engine/utp/impaired_link.h"

namespace fs = std::filesystem;
using namespace hv::engine;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ours, then libtorrent's; negative when a download failed. With a delay,
// both reach the seeder through a relay that adds it.
std::pair<double, double> run(std::size_t size, std::chrono::milliseconds delay) {
  hv::test::UtpSeeder seeder(size, 1 << 20, "disabled");
  const auto port = seeder.wait_port(std::chrono::seconds(300));
  if (!port) return {-1, -1};
  const std::string payload = hv::test::read_all(seeder.payload());
  std::optional<hv::test::ImpairedLink> link;
  std::uint16_t via = port;
  auto dial = [&] {
    // One relay per client: it knows one client only.
    link.reset();
    if (delay.count() == 0) return port;
    link.emplace(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                 hv::test::ImpairedLink::Shape{delay, 0, 0});
    return link->port();
  };
  double ours = -1, theirs = -1;
  {
    via = dial();
    hv::test::Runtime rt(4);
    hv::test::TempDir out;
    const auto t0 = std::chrono::steady_clock::now();
    auto [s, torrent] = hv::test::utp_download(rt, out.path(), seeder.torrent_bytes(), via);
    if (torrent && hv::test::wait_complete(torrent, std::chrono::seconds(900))) ours = seconds_since(t0);
    if (hv::test::read_all(out.path() / "payload.bin") != payload) ours = -1;
    rt.run(session_stop(s));
  }
  via = dial();
  hv::test::TempDir leech;
  { std::ofstream(leech.path() / "t.torrent", std::ios::binary) << seeder.torrent_bytes(); }
  const auto t0 = std::chrono::steady_clock::now();
  hv::test::ChildProcess client({"/usr/bin/python3", hv::test::lt_utp_script(), "leech", leech.path().string(),
                                 (leech.path() / "t.torrent").string(), "127.0.0.1:" + std::to_string(via),
                                 "disabled"});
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
  print("loopback", mib, run(mib << 20, std::chrono::milliseconds(0)));
  print("20 ms round trip", mib, run(mib << 20, std::chrono::milliseconds(10)));
  return 0;
}
