#pragma once
// What the pages may not ask of libmpv: commands and options that run
// programs, load code, open control channels or write files at a path of the
// page's choosing. A script injected into a page must not become a program.
// The native side may vouch for exact values it handed out itself (the log
// file, the yt-dlp path, the user's own mpv.conf).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::mpv_bridge {

// `name` may take exactly `value` from now on, though it is guarded.
void allow_value(std::string_view name, std::string_view value);
// Forgets every value allowed so far (for tests).
void forget_allowed_values();

// Why an option or property `name` may not be set to `value`; nothing when it
// may. Names under "options/" and "file-local-options/" and the list
// actions ("-append", "-add", ...) count as their option.
std::optional<std::string> option_refused(std::string_view name, std::string_view value);

// Why the command (its name first, with its leading prefixes such as
// "async") may not run; nothing when it may.
std::optional<std::string> command_refused(const std::vector<std::string>& words);

}  // namespace hv::mpv_bridge
