#pragma once
// Where a page may look on the disk.
#include <filesystem>
#include <string_view>

namespace hv::commands {

inline constexpr std::string_view kNotOpenedFolder = "not a folder of an opened file or a chosen folder";

// `folder` lies in the program's own folders (data, cache, settings, its
// install folder, the download roots) or in what the user gave it in this
// run (a chosen folder, the folder of an opened file).
bool page_may_look(const std::filesystem::path& folder);

}  // namespace hv::commands
