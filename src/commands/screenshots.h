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

// "<folder>/halvane-clipboard.png"; `folder` is created when missing and
// made private to the user. The file itself is neither created nor checked.
// Without an argument the folder is "app.halvane" in the user's runtime
// folder, else "clipboard" in the cache folder: never the shared /tmp.
hv::json::Result<std::filesystem::path> screenshot_clip_path(const std::filesystem::path& temp);
hv::json::Result<std::filesystem::path> screenshot_clip_path();

// Puts the image file on the clipboard, then deletes it. On failure the file
// stays and the decoder's or the clipboard's text is the answer.
std::optional<std::string> screenshot_to_clipboard(const std::string& path);

}  // namespace hv::screenshots
