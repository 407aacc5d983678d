#pragma once
// Child processes for tests: the argument and environment arrays they start
// with, helper programs stopped when the object goes, children talked to
// through pipes, and shell commands whose output is wanted.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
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

// How a child's standard streams and folder are set up: each stream from a
// file (opened for it) or from a descriptor of ours; -1 and empty leave it
// as ours.
struct SpawnIo {
  std::string in_path, out_path;  // out_path is appended to unless truncate
  bool truncate = false;
  bool err_to_out = true;  // standard error goes where standard output goes
  int in_fd = -1, out_fd = -1;
  std::string cwd;
};

// Starts argv (argv[0] looked up on PATH) with `env` ("NAME=value" texts)
// in a process group of its own, tied to this process: it is killed when
// the test process ends, however it ends (a ctest time-out included), and
// stopping its group reaches what it starts. -1 when it cannot start.
pid_t spawn_tied(const std::vector<std::string>& argv, const std::vector<std::string>& env, const SpawnIo& io);

// Ends the child's whole group with `sig`, then SIGKILL if it has not ended
// within `grace`, and reaps the child. Answers its wait status.
int stop_group(pid_t pid, int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5));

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
  // Kept for callers: every child is in a process group of its own now.
  bool own_group = false;
};

// A helper program with its input from /dev/null, stopped with its whole
// process group when the object goes. argv[0] is looked up on PATH.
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

// Whether the process the pid file names has ended (gone, or a zombie not yet
// reaped): a hanging stand-in that ended was cut off.
bool pid_file_ended(const std::filesystem::path& pid_file);

}  // namespace hv::test
