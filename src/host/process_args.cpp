/*
 * Keeps a copy of the command line and picks links out of argument lists. The link functions
 * search the list they are handed, not the stored one.
 */
#include "src/host/process_args.h"

#include <unistd.h>

#include <atomic>
#include <climits>

#include "base/text/text.h"

namespace hv::host {
namespace {
// Empty until set_process_args runs. No lock guards it, so that call has to finish before other
// threads read the list.
std::vector<std::string>& stored() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void set_process_args(int argc, char** argv) {
  stored().assign(argv, argv + argc);
}

ProcessArgs process_args() {
  ProcessArgs p;
  p.args = stored();
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) p.cwd = buf;
  return p;
}

bool is_magnet_link(std::string_view text) { return hv::text::istarts_with(text, "magnet:?"); }

std::optional<std::string> take_launch_magnet(const std::vector<std::string>& process_args) {
  static std::atomic<bool> taken{false};
  // The exchange lets a single caller through even when several race, and the turn is spent even
  // if no magnet is found.
  if (taken.exchange(true)) return std::nullopt;
  for (std::size_t i = 1; i < process_args.size(); ++i)
    if (is_magnet_link(process_args[i])) return process_args[i];
  return std::nullopt;
}

std::vector<std::string> launch_own_links(const std::vector<std::string>& process_args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < process_args.size(); ++i)
    if (process_args[i].rfind("halvane://", 0) == 0) out.push_back(process_args[i]);
  return out;
}

}  // namespace hv::host
