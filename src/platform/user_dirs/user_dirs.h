#pragma once
// The user's own folders as the desktop names them.
#include <filesystem>
#include <optional>

namespace hv::user_dirs {

// The Pictures folder of the XDG user directories, when one is configured.
std::optional<std::filesystem::path> pictures_dir();
// $HOME, else the home folder of the user's account entry.
std::optional<std::filesystem::path> home_dir();

}  // namespace hv::user_dirs
