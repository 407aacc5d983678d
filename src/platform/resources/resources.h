#pragma once
// Files the program ships beside its executable (the mpv scripts, the
// upscaling shaders), found by their path relative to that folder.
#include <filesystem>
#include <string>
#include <string_view>

namespace hv::resources {

struct Resolved {
  std::filesystem::path path;  // empty on failure
  std::string error;
};

// `relative` under `root`: "/"-separated, no empty, "." or ".." component,
// no NUL; the entry must exist.
Resolved resolve_under(const std::filesystem::path& root, std::string_view relative);

// The same under the executable's folder.
Resolved resolve(std::string_view relative);

}  // namespace hv::resources
