#include "src/platform/child_process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace hv::child_process {

hv::Result<Spawned> spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                const std::optional<std::filesystem::path>& cwd) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return hv::Failure{std::strerror(errno)};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return hv::Failure{std::strerror(e)};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Sockets made without close-on-exec (Asio's) must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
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
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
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

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace hv::child_process
