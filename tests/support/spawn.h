#pragma once
// Child processes for tests: the argument and environment arrays they start
// with, helper programs stopped when the object goes, and children talked to
// through pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hv::test {

// Changes to this process's environment: a value sets, nullopt removes.
using Env = std::map<std::string, std::optional<std::string>>;

// This process's environment with `changes` applied, as "NAME=value" texts,
// each name once.
inline std::vector<std::string> environment_with(const Env& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The null-terminated array of pointers into `texts`, for spawn and exec;
// valid while `texts` is.
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct ChildOptions {
  Env env;
  // Its standard output and error go to this file (made anew); empty: nowhere.
  std::string log;
  // In a process group of its own, so that stopping it reaches what it starts.
  bool own_group = false;
};

// A helper program with its input from /dev/null, stopped (by its own pid,
// or its own group) when the object goes. argv[0] is looked up on PATH.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, const Env& env = {})
      : ChildProcess(std::move(argv), ChildOptions{env, {}, false}) {}
  ChildProcess(std::vector<std::string> argv, const ChildOptions& opts) : own_group_(opts.own_group) {
    std::vector<std::string> env_text = environment_with(opts.env);
    std::vector<char*> args = c_strings(argv), envp = c_strings(env_text);
    const char* out = opts.log.empty() ? "/dev/null" : opts.log.c_str();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group_) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Ends it with `sig` (SIGTERM asks, SIGKILL cuts it off) and waits.
  void stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(own_group_ ? -pid_ : pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
};

// A child with pipes on its standard input and output. Closing its input
// asks it to end; it is killed if it has not within `grace`.
class PipedChild {
 public:
  explicit PipedChild(std::vector<std::string> argv, const Env& env = {},
                      std::chrono::milliseconds grace = std::chrono::seconds(5))
      : grace_(grace) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> env_text = environment_with(env);
    std::vector<char*> args = c_strings(argv), envp = c_strings(env_text);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~PipedChild() {
    ::close(in_);
    const auto end = std::chrono::steady_clock::now() + grace_;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool started() const { return pid_ > 0; }
  // One line of its output; what came so far after `limit` or at its end.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string s;
    char c;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return s;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || ::read(out_, &c, 1) != 1 || c == '\n') return s;
      s += c;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::chrono::milliseconds grace_;
};

}  // namespace hv::test
