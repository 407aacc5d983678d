#pragma once
// A child process with standard input on /dev/null and its standard output
// and error on pipes; nothing else of ours is inherited.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace hv::child_process {

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // read ends, close-on-exec
  int err = -1;
};

// `argv[0]` is the program's name as the child sees it; `cwd` sets its
// working folder. The failure text is the system's.
hv::Result<Spawned> spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Waits for the child; its exit code, or -1 when a signal ended it. The
// failure text is the system's.
hv::Result<int> wait_exit(pid_t pid);

// Runs the child to its end with its standard output dropped and its error
// output kept (at most `max_err` bytes). When it outlives `timeout` it is
// killed and `timed_out` is set.
struct Finished {
  int exit_code = -1;
  bool timed_out = false;
  std::string err;
};
hv::Result<Finished> run_captured(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout, std::size_t max_err = 64 * 1024);

// SIGKILL, then reaps it.
void kill_and_reap(pid_t pid);

}  // namespace hv::child_process
