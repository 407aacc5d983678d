#pragma once
// Two network namespaces made by a test or benchmark, joined by a veth pair:
// ours, where the test's own thread lives, and the peers', where the child
// processes run. Each side has addresses of its own on its end of the pair;
// nothing is made in the host's namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/spawn.h"

namespace hv::test {

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct Namespace {
  std::string name;  // the peers' side, for Child
  std::string ours;
  std::string net;  // the first three octets, "10.77.0"
  bool ok = false;
  // `mine` go on our end, `theirs` on the peers' end, all in `net`.0/24.
  // The first of `theirs` is the source of what an unbound socket there
  // sends to us. `tag` keeps tests that run at once apart.
  Namespace(const std::vector<int>& mine, const std::vector<int>& theirs, const std::string& tag = "hvdht",
            std::string subnet = "10.77.0")
      : name(tag + std::to_string(::getpid())), ours(name + "o"), net(std::move(subnet)) {
    sh("ip netns del " + name);
    sh("ip netns del " + ours);
    ok = sh("ip netns add " + name) == 0 && sh("ip netns add " + ours) == 0 &&
         sh("ip -n " + name + " link set lo up") == 0 && sh("ip -n " + ours + " link set lo up") == 0 &&
         sh("ip -n " + ours + " link add hv0 type veth peer name hv1 netns " + name) == 0;
    for (int i : mine)
      ok = ok && sh("ip -n " + ours + " addr add " + net + "." + std::to_string(i) + "/24 dev hv0") == 0;
    for (int i : theirs)
      ok = ok && sh("ip -n " + name + " addr add " + net + "." + std::to_string(i) + "/24 dev hv1") == 0;
    ok = ok && sh("ip -n " + ours + " link set hv0 up") == 0 && sh("ip -n " + name + " link set hv1 up") == 0;
  }
  ~Namespace() {
    sh("ip netns del " + ours);
    sh("ip netns del " + name);
  }
  // Moves this thread into our namespace (sockets made afterwards live there).
  bool enter() {
    int fd = ::open(("/run/netns/" + ours).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return done;
  }
};

// Ours and the peers' namespaces with a router namespace between them, for
// a narrow link whose queue is not on either end's host (a sender's own
// qdisc holds back its TCP: small-queue limits). Ours is `net`.1 on
// `net`.0/24, the peers are `net2`.1 on `net2`.0/24, the router is .254 on
// both; `to_peers` is the router's interface toward the peers.
struct RoutedNamespaces {
  Namespace left;  // left.ours: ours; left.name: the router
  std::string peers;
  std::string to_peers = "hv2";
  bool ok = false;
  RoutedNamespaces(const std::string& tag, const std::string& net, const std::string& net2)
      : left({1}, {254}, tag, net), peers(left.name + "p") {
    sh("ip netns del " + peers);
    const std::string r = "ip -n " + left.name + " ", p = "ip -n " + peers + " ";
    ok = left.ok && sh("ip netns add " + peers) == 0 && sh(p + "link set lo up") == 0 &&
         sh(r + "link add hv2 type veth peer name hv3 netns " + peers) == 0 &&
         sh(r + "addr add " + net2 + ".254/24 dev hv2") == 0 && sh(p + "addr add " + net2 + ".1/24 dev hv3") == 0 &&
         sh(r + "link set hv2 up") == 0 && sh(p + "link set hv3 up") == 0 &&
         sh("ip -n " + left.ours + " route add default via " + net + ".254") == 0 &&
         sh(p + "route add default via " + net2 + ".254") == 0 &&
         sh("ip netns exec " + left.name + " sysctl -w net.ipv4.ip_forward=1") == 0;
  }
  ~RoutedNamespaces() { sh("ip netns del " + peers); }
  const std::string& router() const { return left.name; }
  bool enter() { return left.enter(); }
};

// A child run in the peers' namespace `ns`, its output and errors in `log`;
// it and what it starts are ended together.
struct Child : ChildProcess {
  Child(const std::string& ns, std::vector<std::string> argv, const std::string& log)
      : ChildProcess(in_netns(ns, std::move(argv)), ChildOptions{{}, log, true}) {}

 private:
  static std::vector<std::string> in_netns(const std::string& ns, std::vector<std::string> argv) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
};

}  // namespace hv::test
