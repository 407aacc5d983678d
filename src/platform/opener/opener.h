#pragma once
// Showing a file or folder in the desktop's file manager.
#include <optional>
#include <string>

namespace hv::opener {

// Opens the folder in the file manager; for anything else, the folder that
// holds it, so that a file is shown and never run. An error text, or
// nothing on success.
std::optional<std::string> reveal_item_in_dir(const std::string& path);

}  // namespace hv::opener
