#pragma once
// What the pages may ask of libmpv: the commands, options and properties the
// interface uses, each with the values it sends, and nothing else. A script
// injected into a page must not become a program, a file writer or a loader
// of code. The native side vouches for exact values it handed out itself
// (the log file, its own folders, the yt-dlp path, the user's own mpv.conf).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::mpv_bridge {

// `name` may take exactly `value` from now on, though its rule says no.
void allow_value(std::string_view name, std::string_view value);
// Forgets every value allowed so far (for tests).
void forget_allowed_values();

// Why the page may not set the option or property `name` (also under
// "file-local-options/" and "options/") to the value text `value`; nothing
// when it may.
std::optional<std::string> option_refused(std::string_view name, std::string_view value);

// The same for an option of the player's start ("init").
std::optional<std::string> init_option_refused(std::string_view name, std::string_view value);

// Why the page may not read the property `name`; nothing when it may.
std::optional<std::string> read_refused(std::string_view name);

// Why the command (its name first, with its leading prefixes such as
// "async") may not run; nothing when it may.
std::optional<std::string> command_refused(const std::vector<std::string>& words);

// Why `key`=`value` (no value: the line goes) may not be written to the
// user's mpv.conf: only the keys the settings write, with their values.
std::optional<std::string> conf_line_refused(std::string_view key, const std::optional<std::string>& value);

// Why a page's call of the plugin operation `op` with the JSON arguments
// `args_json` is refused: unreadable or too deeply nested JSON, a text with
// NUL, or a name or value outside the lists above. Nothing when it may run.
std::optional<std::string> page_call_refused(std::string_view op, std::string_view args_json);

// How many names the lists hold (options and properties, commands).
std::size_t allowed_name_count();

}  // namespace hv::mpv_bridge
