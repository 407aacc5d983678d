#pragma once
// Handing files and links to the desktop: a file shown in the file manager,
// a web link opened in the user's browser, the desktop's settings of
// default applications.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::opener {

// http, https, mailto and tel links: the ones the system opens for the page.
bool is_outside_link(std::string_view uri);

// Opens an outside link with the user's default handler. Any other scheme is
// refused, so the page cannot run a program through a crafted URL.
std::optional<std::string> open_url(const std::string& url);

// Shows the file selected in the file manager (FileManager1 ShowItems over
// the session bus), else opens its folder with the default handler.
std::optional<std::string> reveal(const std::string& path);

// The folder the fallback opens, as a file URI; empty for a path that is not
// absolute.
std::string folder_uri(const std::string& path);

// The program and arguments that open the desktop's default-applications
// settings, from XDG_CURRENT_DESKTOP and what is on PATH; empty when the
// desktop has none.
std::vector<std::string> default_apps_command(std::string_view desktop, const std::string& path_env);
std::vector<std::string> default_apps_command();
std::optional<std::string> open_default_apps();

}  // namespace hv::opener
