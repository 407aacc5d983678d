#pragma once
// Child processes for tests: the argument and environment arrays they start
// with, helper programs stopped when the object goes, children talked to
// through pipes, and shell commands whose output is wanted.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hv::test {

// Changes to this process's environment: a value sets, nullopt removes.
using Env = std::map<std::string, std::optional<std::string>>;

// This process's environment with `changes` applied, as "NAME=value" texts,
// each name once.
std::vector<std::string> environment_with(const Env& changes);

// The null-terminated array of pointers into `texts`, for spawn and exec;
// valid while `texts` is.
std::vector<char*> c_strings(std::vector<std::string>& texts);

struct CommandResult {
  int status = -1;  // the exit status, -1 when it did not exit normally
  std::string out;
};

// Runs `cmd` through the shell and collects its standard output.
CommandResult run_command(const std::string& cmd);
inline std::string command_output(const std::string& cmd) { return run_command(cmd).out; }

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
  ChildProcess(std::vector<std::string> argv, const ChildOptions& opts);
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Ends it with `sig` (SIGTERM asks, SIGKILL cuts it off) and waits.
  void stop(int sig = SIGTERM);

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
};

// A child with pipes on its standard input and output. Closing its input
// asks it to end; it is killed if it has not within `grace`.
class PipedChild {
 public:
  explicit PipedChild(std::vector<std::string> argv, const Env& env = {},
                      std::chrono::milliseconds grace = std::chrono::seconds(5));
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool started() const { return pid_ > 0; }
  // One line of its output; what came so far after `limit` or at its end.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::chrono::milliseconds grace_;
};

}  // namespace hv::test
