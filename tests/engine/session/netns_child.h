#pragma once
// Runs a scenario in a forked child inside a network namespace of its own
// and hands back the text it returns ("SKIP: ..." when no namespace can be
// made here).
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace hv::test {

inline std::string run_in_new_netns(const std::function<std::string()>& scenario) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(pipefd[0]);
    std::string out = unshare(CLONE_NEWNET) != 0 ? "SKIP: cannot make a network namespace" : scenario();
    (void)!write(pipefd[1], out.data(), out.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) return "scenario died, status " + std::to_string(st);
  return out;
}

}  // namespace hv::test
