// The real program casting to gmediarender in a namespace pair of the
// test's own (HV_DLNA_PLAY), while a third address there holds 300 idle
// connections to the program's media server: the renderer's range requests
// after each seek are still answered.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/program_harness.h"

using namespace hv::test;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace {

// The port the program's media server listens on at `address`, once it does.
std::optional<int> listening_port(const std::string& address) {
  const std::string out = run_command("ss -Htln").out;
  std::smatch m;
  const std::regex line(std::regex_replace(address, std::regex("\\."), "\\.") + ":(\\d+)\\s");
  if (std::regex_search(out, m, line)) return std::stoi(m[1]);
  return std::nullopt;
}

// The served-fetch counts of the status lines of the log, oldest first.
std::vector<int> fetch_counts(const std::string& log) {
  std::vector<int> out;
  const std::regex count("\\[dlna\\] state=\\S+ .* fetches=(\\d+)");
  for (std::sregex_iterator it(log.begin(), log.end(), count), end; it != end; ++it) out.push_back(std::stoi((*it)[1]));
  return out;
}

}  // namespace

TEST(DlnaFloodProgram, IdleConnectionsOfAnotherHostLeaveTheRendererServed) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  Namespace ns({1}, {2, 3}, "hvdlnaf", "10.81.0");
  ASSERT_TRUE(ns.ok);
  ASSERT_TRUE(ns.enter());  // the program starts in here
  TempDir t;
  const fs::path clip = t.path() / "long.webm";
  ASSERT_EQ(run_command("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=duration=1000:size=64x48:rate=2 "
                        "-c:v libvpx -b:v 20k -deadline realtime -cpu-used 8 -g 20 " + clip.string())
                .status,
            0);
  const fs::path renderer_log = t.path() / "renderer.log";
  Child renderer(ns.name,
                 {"gmediarender", "-I", "hv1", "-p", "49494", "-u", "5c1e7a0e-0000-4000-8000-00000000f00d", "-f",
                  "Halvane Flooded Renderer", "--gstout-audiopipe=fakesink sync=true",
                  "--gstout-videopipe=fakesink sync=true", "--logfile", "stdout"},
                 renderer_log.string());
  ASSERT_TRUE(file_shows(renderer_log, "Ready for rendering", 20s)) << read_bytes(renderer_log);

  const fs::path report = t.path() / "report.jsonl";
  const fs::path log = t.path() / "program.log";
  Env env = home_env(t.path(), report);
  env["HV_DLNA_PLAY"] = clip.string();
  env["HV_DLNA_TARGET"] = ns.net + ".2";
  Proc program({hv::test::program().string()}, env, log);

  // Once the media server listens, another host of the network fills it
  // with connections that never send a request.
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = listening_port(ns.net + ".1")).has_value(); }, 60s, every(100ms)))
      << read_bytes(log);
  boost::asio::io_context io;
  std::vector<tcp::socket> idle;
  std::string flood_error;
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      flood_error = "cannot enter the peers' namespace";
      return;
    }
    ::close(fd);
    const tcp::endpoint server(boost::asio::ip::make_address(ns.net + ".1"), static_cast<unsigned short>(*port));
    for (int i = 0; i < 300; ++i) {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.open(tcp::v4(), ec);
      if (!ec) s.bind(tcp::endpoint(boost::asio::ip::make_address(ns.net + ".3"), 0), ec);
      if (!ec) s.connect(server, ec);
      if (ec) {
        flood_error = ec.message();
        return;
      }
      idle.push_back(std::move(s));
    }
  }).join();
  ASSERT_EQ(flood_error, "");
  const std::size_t seen_before = fetch_counts(read_bytes(log)).size();

  ASSERT_TRUE(file_shows(log, "[dlna] disconnected at", 150s)) << read_bytes(log);
  const std::string out = read_bytes(log);
  // The seeks came after the flood: each made the renderer ask for a new range.
  ASSERT_LT(out.find("[dlna] selftest on"), out.size()) << out;
  const std::vector<int> counts = fetch_counts(out);
  ASSERT_GT(counts.size(), seen_before + 1) << out;
  EXPECT_NE(out.find("[dlna] seek to 10:00 sent"), std::string::npos) << out;
  EXPECT_NE(out.find("[dlna] state=paused t=900.0/"), std::string::npos) << out;
  EXPECT_GT(counts.back(), seen_before < counts.size() ? counts[seen_before] : 0)
      << "no range request was answered during the flood:\n" << out;
}
