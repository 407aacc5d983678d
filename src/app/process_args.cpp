/*
 * Keeps a copy of the start arguments; the folder is read afresh on each request.
 */
#include "src/app/process_args.h"

#include <unistd.h>

#include <climits>

namespace hv::app {
namespace {
std::vector<std::string>& stored() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void set_process_args(int argc, char** argv) {
  stored().assign(argv, argv + argc);
}

PendingOpen::ProcessArgs process_args() {
  PendingOpen::ProcessArgs p;
  p.args = stored();
  char buf[PATH_MAX];
  // When the folder cannot be read, `cwd` stays unset and relative arguments are dropped.
  if (::getcwd(buf, sizeof buf) != nullptr) p.cwd = buf;
  return p;
}

}  // namespace hv::app
