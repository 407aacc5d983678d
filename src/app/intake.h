#pragma once
// How command-line arguments become files, links and requests.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/host/process_args.h"

namespace hv::app {

using hv::host::is_magnet_link;
// "http://" or "https://" at the start, ASCII case-insensitive.
bool is_web_link(std::string_view text);
// "-f", "--fs" or "--fullscreen", exactly.
bool is_fullscreen_flag(std::string_view arg);
bool has_fullscreen_flag(const std::vector<std::string>& args_after_program);

// The file-list form of one argument: a web link as given; nothing for a
// flag; otherwise a path (absolute, or joined to `cwd`), whether or not it
// names anything (a missing file is told when it fails to open), made valid
// UTF-8 with replacement characters.
std::optional<std::string> filter_cli_args(std::string_view arg, const std::optional<std::string>& cwd);
std::vector<std::string> collect_cli_open_args(const std::vector<std::string>& args_after_program,
                                               const std::optional<std::string>& cwd);
// The "halvane://" (exact case) and magnet arguments, in order, unchanged.
std::vector<std::string> collect_launch_links(const std::vector<std::string>& args_after_program);

// Text with every invalid UTF-8 part replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace hv::app
