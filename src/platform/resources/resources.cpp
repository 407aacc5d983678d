/*
 * Turns a relative resource name into a path below a root folder and checks that the entry exists.
 * Failures come back as text in the result with an empty path, including a failure to find the
 * executable's folder.
 */
#include "src/platform/resources/resources.h"

#include <system_error>

#include "base/app_dir/app_dir.h"

namespace hv::resources {

Resolved resolve_under(const std::filesystem::path& root, std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos)
    return {{}, "not a resource path: " + std::string(relative)};
  std::filesystem::path out = root;
  size_t start = 0;
  // The bound includes the size so that a trailing slash is caught: for "a/" the second round
  // starts at 2, finds an empty part and refuses it.
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    std::string_view part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return {{}, "not a resource path: " + std::string(relative)};
    out /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  if (!std::filesystem::exists(out, ec)) return {{}, "resource not found: " + std::string(relative)};
  return {out, {}};
}

Resolved resolve(std::string_view relative) {
  hv::app_dir::DirResult dir = hv::app_dir::exe_dir();
  if (!dir.ok()) return {{}, dir.error};
  return resolve_under(*dir.path, relative);
}

}  // namespace hv::resources
