#pragma once
// The system's browser and file manager for the pages ("plugin:opener|...").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::opener {

// Only web, mail and telephone links leave the program; a page cannot start other
// handlers (files, custom schemes) through this. The error text, or nothing.
bool is_web_link(std::string_view url);
std::optional<std::string> open_url(std::string_view url);

// Shows an existing file selected in the file manager (the freedesktop
// FileManager1 interface), else opens its folder. The error text, or nothing.
std::optional<std::string> reveal(std::string_view path);

inline constexpr std::string_view plugin_prefix = "plugin:opener|";

// The program and arguments that open the desktop's default-applications
// settings, from XDG_CURRENT_DESKTOP and what is on PATH; empty when the
// desktop has none.
std::vector<std::string> default_apps_command(std::string_view desktop, const std::string& path_env);
std::vector<std::string> default_apps_command();
std::optional<std::string> open_default_apps();

}  // namespace hv::opener
