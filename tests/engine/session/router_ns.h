#pragma once
// A home router for tests that run inside a network namespace of their own
// (see netns_child.h): a public side ext0 and a LAN side int0, both veth
// pairs, and miniupnpd on the LAN side with its nftables chains ready.
// ext0 gets 11.0.0.1: miniupnpd treats a private or documentation address
// as "not suitable for external IP" and then reports the gateway as not
// connected. The address exists only inside the namespace.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace hv::test {

inline constexpr const char* kRouterLanAddress = "10.77.0.1";

namespace router_detail {

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }


}  // namespace router_detail

// The links, addresses and default route of the router, and the nft chains
// miniupnpd's backend adds its rules to (its default chain names). Empty on
// success, else what failed. Call it inside the namespace.
inline std::string router_network_up(const std::filesystem::path& dir) {
  const char* setup[] = {
      "ip link set lo up",
      "ip link add ext0 type veth peer name ext1",
      "ip link add int0 type veth peer name int1",
      "ip addr add 11.0.0.1/24 dev ext0",
      "ip addr add 10.77.0.1/24 dev int0",
      "ip link set ext0 up", "ip link set ext1 up", "ip link set int0 up", "ip link set int1 up",
      "ip route add default via 11.0.0.254 dev ext0",
  };
  for (auto* c : setup)
    if (router_detail::sh(std::string(c) + " 2>/dev/null") != 0) return std::string("setup failed: ") + c;
  const auto rules = dir / "router.nft";
  std::ofstream(rules) << "table inet filter {\n"
                          "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                          "  chain miniupnpd { }\n"
                          "  chain prerouting { type nat hook prerouting priority -100; policy accept;"
                          " jump prerouting_miniupnpd; }\n"
                          "  chain postrouting { type nat hook postrouting priority 100; policy accept;"
                          " jump postrouting_miniupnpd; }\n"
                          "  chain prerouting_miniupnpd { }\n"
                          "  chain postrouting_miniupnpd { }\n"
                          "}\n";
  if (router_detail::sh("nft -f " + rules.string() + " 2>/dev/null") != 0) return "setup failed: nft -f";
  return {};
}

// miniupnpd in the foreground, logging to dir/miniupnpd.log; ended on
// destruction. Start it after router_network_up.
class Miniupnpd {
 public:
  // `permissions`: the allow/deny lines of its configuration.
  std::string start(const std::filesystem::path& dir,
                    const std::string& permissions = "allow 1024-65535 10.77.0.0/24 1024-65535\n"
                                                     "deny 0-65535 0.0.0.0/0 0-65535\n") {
    if (!std::filesystem::exists("/usr/sbin/miniupnpd")) return "SKIP: miniupnpd not installed";
    const auto conf = dir / "miniupnpd.conf";
    log_ = dir / "miniupnpd.log";
    std::ofstream(conf) << "ext_ifname=ext0\nlistening_ip=int0\nhttp_port=0\nenable_natpmp=no\n"
                           "enable_upnp=yes\nsecure_mode=yes\nforce_igd_desc_v1=yes\nsystem_uptime=yes\n"
                           "uuid=3a4c1c2e-3b5c-4d1e-9f00-000000000001\n"
                        << permissions;
    const auto pidfile = dir / "miniupnpd.pid";
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      freopen(log_.c_str(), "w", stderr);
      freopen(log_.c_str(), "a", stdout);
      execl("/usr/sbin/miniupnpd", "miniupnpd", "-f", conf.c_str(), "-P", pidfile.c_str(), "-d", (char*)nullptr);
      _exit(127);
    }
    // Ready once it has opened its HTTP port; give up after 10 s.
    for (int i = 0; i < 100; ++i) {
      if (log().find("HTTP listening on port") != std::string::npos) {
        // Its SSDP sockets open just after.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return {};
      }
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return "miniupnpd ended at start:\n" + log();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "miniupnpd did not start:\n" + log();
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid_, &st, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }

  ~Miniupnpd() { stop(); }

  std::string log() const { return read_bytes(log_); }

  // The redirect rules the daemon holds in the firewall, as nft lists them.
  static std::string redirects() {
    return command_output("nft list chain inet filter prerouting_miniupnpd 2>&1");
  }

  // True once the firewall redirects external TCP `port` to `client:port`;
  // waits at most `limit`.
  static bool wait_for_redirect(std::uint16_t port, const std::string& client, std::chrono::seconds limit) {
    const std::string want = "dport " + std::to_string(port) + " dnat ip to " + client + ":" + std::to_string(port);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (redirects().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

}  // namespace hv::test
