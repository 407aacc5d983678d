#pragma once
// The process's own arguments, program path first, as given at start.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::host {

struct ProcessArgs {
  std::vector<std::string> args;
  std::optional<std::string> cwd;
};

void set_process_args(int argc, char** argv);
// The arguments and the current folder as it is now.
ProcessArgs process_args();

// "magnet:?" at the start, ASCII case-insensitive.
bool is_magnet_link(std::string_view text);
// The first magnet argument of the process, once; nothing afterwards.
std::optional<std::string> take_launch_magnet(const std::vector<std::string>& process_args);
// The program's own links ("halvane://...") among the arguments after the program path.
std::vector<std::string> launch_own_links(const std::vector<std::string>& process_args);

}  // namespace hv::host
