#pragma once
// The folders that libmpv writes screenshots into, and the clipboard copy of
// one. libmpv itself writes the image files.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/result.h"

namespace hv::screenshots {

// "<pictures or home>/Halvane", created with its parents. "unknown path"
// when neither folder is known; else the system error text.
hv::json::Result<std::filesystem::path> screenshot_dir(const std::optional<std::filesystem::path>& pictures,
                                                       const std::optional<std::filesystem::path>& home);
hv::json::Result<std::filesystem::path> screenshot_dir();

// "<temp>/halvane-clipboard.png"; `temp` is created when missing. The file
// itself is neither created nor checked.
hv::json::Result<std::filesystem::path> screenshot_clip_path(const std::filesystem::path& temp);
hv::json::Result<std::filesystem::path> screenshot_clip_path();

// Puts the image file on the clipboard, then deletes it. On failure the file
// stays and the decoder's or the clipboard's text is the answer.
std::optional<std::string> screenshot_to_clipboard(const std::string& path);

}  // namespace hv::screenshots
