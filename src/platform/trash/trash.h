#pragma once
// Moving a file to the desktop's trash (the freedesktop trash through GIO),
// so that the user can restore it.
#include <functional>
#include <optional>
#include <string>

namespace hv::trash {

// Hands one file to the trash. An error text, or nothing on success.
// "no recycle bin on this drive" when the file's volume has no trash.
std::optional<std::string> recycle_path(const std::string& path);

// The trash_file command: checks that `path` is an absolute path of a regular
// file (not a link), asks `refused` whether the caller may move it (its
// error text ends the command), calls `release` so that nothing of ours
// keeps the file open, then moves it to the trash.
std::optional<std::string> trash_file(const std::string& path, const std::function<void()>& release,
                                      const std::function<std::optional<std::string>()>& refused = {});

}  // namespace hv::trash
