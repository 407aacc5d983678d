/*
 * Builds an isolated network with the ip tool and offers two ways into it: Child starts a program
 * there through ip netns exec, and enter() moves the calling thread. Check ok before using either.
 * Declare the Namespace before its Child objects, so that destruction in reverse order stops the
 * programs before the name is deleted.
 */
#pragma once
// A network namespace made by a test or benchmark, with addresses of its
// own on its loopback device, and child processes run inside it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace hv::dht::test {

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct Namespace {
  std::string name = "hvdht" + std::to_string(::getpid());
  bool ok = false;
  Namespace() {
    // A leftover of the same name would make the add below fail; the result is ignored because
    // usually there is none.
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
    // The switch holds for the calling thread and threads it starts later; those already running
    // stay where they were.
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
      // These pointers lead into full, which must therefore stay unchanged until execvp.
      for (auto& a : full) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // After a failed fork pid is -1, and -pid would be 1, the init process.
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

inline nlohmann::json read_report(const std::filesystem::path& p) {
  std::ifstream in(p);
  // With exceptions off, a missing or half-written file gives a discarded value; the empty object
  // returned for it lets a caller poll with value(key, default).
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

}  // namespace hv::dht::test
