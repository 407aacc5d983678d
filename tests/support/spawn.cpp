#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace hv::test {

std::vector<std::string> environment_with(const Env& changes) {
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

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

CommandResult run_command(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

namespace {

// argv[0] as a path to exec: looked up on PATH here, before the fork, so
// the child only makes calls that are safe after a fork.
std::string resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string cand = (end > at ? dirs.substr(at, end - at) : ".") + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    at = end + 1;
  }
  return name;
}

// A watchdog process, forked once, that outlives this one: it reads the
// groups of our children from a pipe, and when the pipe closes (this process
// ended, a SIGKILL from a ctest time-out included) kills every group still
// listed. A child's own death signal covers the child; this covers what
// the child started.
class GroupWatchdog {
 public:
  static GroupWatchdog& get() {
    static GroupWatchdog* w = new GroupWatchdog;
    return *w;
  }
  void add(pid_t pgid) { send(static_cast<std::int32_t>(pgid)); }
  void forget(pid_t pgid) { send(-static_cast<std::int32_t>(pgid)); }

 private:
  GroupWatchdog() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) watch(p[0]);
    ::close(p[0]);
    if (pid < 0) {
      ::close(p[1]);
      return;
    }
    fd_ = p[1];
  }
  void send(std::int32_t v) {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) (void)!::write(fd_, &v, sizeof v);
  }
  // After fork: only calls that are safe there, no allocation.
  [[noreturn]] static void watch(int in) {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    // Nothing of the test's stays open here: a pipe end held by this process
    // would keep a child from seeing its input close.
    if (in != 3) {
      ::dup2(in, 3);
      in = 3;
    }
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    static pid_t groups[8192];
    std::size_t n = 0;
    for (;;) {
      std::int32_t v = 0;
      const ssize_t got = ::read(in, &v, sizeof v);
      if (got < 0 && errno == EINTR) continue;
      if (got != sizeof v) break;
      if (v > 0 && n < sizeof groups / sizeof groups[0]) {
        groups[n++] = v;
      } else if (v < 0) {
        for (std::size_t i = 0; i < n; ++i)
          if (groups[i] == -v) groups[i] = groups[--n];
      }
    }
    for (std::size_t i = 0; i < n; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
  }

  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace

pid_t spawn_tied(const std::vector<std::string>& argv, const std::vector<std::string>& env, const SpawnIo& io) {
  if (argv.empty()) return -1;
  std::vector<std::string> argv_copy = argv, env_copy = env;
  std::vector<char*> args = c_strings(argv_copy), envp = c_strings(env_copy);
  const std::string exe = resolve(argv[0]);
  const pid_t parent = ::getpid();
  const int out_flags = O_WRONLY | O_CREAT | O_CLOEXEC | (io.truncate ? O_TRUNC : O_APPEND);
  auto& watchdog = GroupWatchdog::get();
  const pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0) {
      ::setpgid(pid, pid);  // also from here: no race with a kill of the group
      watchdog.add(pid);
    }
    return pid;
  }
  // The child: its own group, and killed with the test process.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (!io.in_path.empty()) {
    int fd = ::open(io.in_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(127);
  } else if (io.in_fd >= 0 && ::dup2(io.in_fd, 0) < 0) {
    ::_exit(127);
  }
  if (!io.out_path.empty()) {
    int fd = ::open(io.out_path.c_str(), out_flags, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(127);
  } else if (io.out_fd >= 0 && ::dup2(io.out_fd, 1) < 0) {
    ::_exit(127);
  }
  if (io.err_to_out && (!io.out_path.empty() || io.out_fd >= 0) && ::dup2(1, 2) < 0) ::_exit(127);
  if (!io.cwd.empty() && ::chdir(io.cwd.c_str()) != 0) ::_exit(127);
  ::execve(exe.c_str(), args.data(), envp.data());
  ::_exit(127);
}

int stop_group(pid_t pid, int sig, std::chrono::milliseconds grace) {
  if (pid <= 0) return -1;
  struct Forget {
    pid_t pid;
    ~Forget() { GroupWatchdog::get().forget(pid); }
  } forget{pid};
  int st = 0;
  const pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r == pid || (r < 0 && errno == ECHILD)) {
    ::kill(-pid, SIGKILL);  // what it left behind in its group
    return st;
  }
  ::kill(-pid, sig);
  const auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return st;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const ChildOptions& opts) : own_group_(opts.own_group) {
  SpawnIo io;
  io.in_path = "/dev/null";
  io.out_path = opts.log.empty() ? "/dev/null" : opts.log;
  io.truncate = true;
  pid_ = spawn_tied(argv, environment_with(opts.env), io);
}

void ChildProcess::stop(int sig) {
  if (pid_ <= 0) return;
  stop_group(pid_, sig);
  pid_ = -1;
}

PipedChild::PipedChild(std::vector<std::string> argv, const Env& env, std::chrono::milliseconds grace)
    : grace_(grace) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  SpawnIo io;
  io.in_fd = in[0];
  io.out_fd = out[1];
  io.err_to_out = false;
  pid_ = spawn_tied(argv, environment_with(env), io);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

PipedChild::~PipedChild() {
  ::close(in_);
  // Closing its input asks it to end; its group goes with it.
  const auto end = std::chrono::steady_clock::now() + grace_;
  bool done = false;
  while (pid_ > 0 && !done && std::chrono::steady_clock::now() < end) {
    done = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Reaped or not, the rest of its group goes too.
  if (pid_ > 0) stop_group(pid_, SIGKILL, std::chrono::milliseconds(0));
  ::close(out_);
}

std::string PipedChild::line(std::chrono::milliseconds limit) {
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

bool pid_file_ended(const std::filesystem::path& pid_file) {
  std::ifstream in(pid_file);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace hv::test
