#pragma once
// A child process with standard input on /dev/null and its standard output
// and error on pipes; nothing else of ours is inherited.
#include <sys/types.h>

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

// SIGKILL, then reaps it.
void kill_and_reap(pid_t pid);

}  // namespace hv::child_process
