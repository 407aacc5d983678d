/*
 * Starts children with posix_spawn and collects their output and exit status. spawn_piped leaves
 * its caller two duties: closing both read ends, and reaping the pid through wait_exit or
 * kill_and_reap. run_captured does both itself, polling the pipes until they close or the deadline
 * passes, and then reaping the child.
 */
#include "src/platform/child_process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace hv::child_process {

hv::Result<Spawned> spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                const std::optional<std::filesystem::path>& cwd) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return hv::Failure{std::strerror(errno)};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Kept aside, since the closes below may change errno.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return hv::Failure{std::strerror(e)};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the child in the order added: the copies on 1 and 2 lose close-on-exec, and
  // only then is everything from 3 up closed.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Sockets made without close-on-exec (Asio's) must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // handling instead of ours.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The write ends are closed next: while the parent held one, its reader would never see end of
  // file.
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error number and does not promise to set errno.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return hv::Failure{std::strerror(rc)};
  }
  return Spawned{pid, out[0], err[0]};
}

hv::Result<int> wait_exit(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno == EINTR) continue;
    return hv::Failure{std::strerror(errno)};
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

hv::Result<Finished> run_captured(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout, std::size_t max_err) {
  auto sp = spawn_piped(program, argv);
  if (!sp) return hv::Failure{sp.error()};
  Finished f;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2] = {sp->out, sp->err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // Worked out anew each round. With 2500 ms left, poll waits at most 1000, and the cap also
    // keeps the value within an int.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      f.timed_out = true;
      break;
    }
    pollfd p[2];
    int n = 0;
    for (int fd : fds)
      if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    int r = ::poll(p, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got > 0) {
        // Both pipes are read on even when the bytes are dropped, or the child would block on a
        // full one. With max_err 65536 and 65000 bytes kept, a read of 4096 adds 536.
        if (p[i].fd == sp->err && f.err.size() < max_err)
          f.err.append(buf, std::min<std::size_t>(got, max_err - f.err.size()));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      for (int& fd : fds)
        if (fd == p[i].fd) fd = -1;
      ::close(p[i].fd);
      --open;
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  if (f.timed_out) {
    kill_and_reap(sp->pid);
    return f;
  }
  auto code = wait_exit(sp->pid);
  if (!code) return hv::Failure{code.error()};
  f.exit_code = *code;
  return f;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace hv::child_process
