// Our node among python3-libtorrent and aria2c DHT nodes, all inside a
// network namespace this test makes, on addresses of its own.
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

using namespace hv::dht;
using namespace std::chrono_literals;
using hv::dht::test::eventually;
using hv::dht::test::Runtime;

namespace {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct Namespace {
  std::string name = "hvdht" + std::to_string(::getpid());
  bool ok = false;
  Namespace() {
    sh("ip netns del " + name);
    ok = sh("ip netns add " + name) == 0 && sh("ip -n " + name + " link set lo up") == 0;
    for (int i = 1; ok && i <= 5; ++i)
      ok = sh("ip -n " + name + " addr add 10.77.0." + std::to_string(i) + "/32 dev lo") == 0;
  }
  ~Namespace() { sh("ip netns del " + name); }
  // Moves this thread into the namespace (sockets made afterwards live there).
  bool enter() {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return done;
  }
};

struct Child {
  pid_t pid = -1;
  Child(const std::string& ns, std::vector<std::string> argv, const std::string& log) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (auto& a : full) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

nlohmann::json read_report(const std::filesystem::path& p) {
  std::ifstream in(p);
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

}  // namespace

TEST(DhtNetns, BootstrapsFromLibtorrentAndAria2AndFindsTheirSeeder) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespace ns;
  if (!ns.ok) GTEST_SKIP() << "cannot make a network namespace here";
  auto dir = std::filesystem::temp_directory_path() / ("hv-dht-netns-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string script = std::string(std::getenv("HV_TEST_SOURCE_DIR")) + "/tests/dht/lt_node.py";

  // 10.77.0.2 seeds a torrent, 10.77.0.3 is a plain node; aria2c listens on
  // port 6882 of every address (it cannot be bound to one), and answers us
  // from ours, 10.77.0.1, so that is where we reach it.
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
  std::this_thread::sleep_for(2s);

  ASSERT_TRUE(ns.enter());
  Runtime rt;
  DhtConfig cfg;
  cfg.listen_addr = SocketAddr::v4_addr(10, 77, 0, 1, 0);
  cfg.bootstrap_addrs = std::vector<std::string>{"10.77.0.2:6881", "10.77.0.1:6882"};
  Dht ours = Dht::start(rt.ex(), cfg);
  auto knows = [&](const std::string& addr) {
    for (auto& a : ours.table_addrs(false))
      if (a.to_string() == addr) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return knows("10.77.0.2:6881") && knows("10.77.0.1:6882"); }, 30000ms));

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
