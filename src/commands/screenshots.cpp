/*
 * Picks and creates the folders for screenshots, and moves a finished image to the clipboard. Each
 * path function without parameters finds the user's folders and hands them to its overload, which
 * does the file work. Failures come back as text.
 */
#include "src/commands/screenshots.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/app_dir/app_dir.h"
#include "src/platform/clipboard/clipboard.h"
#include "src/platform/user_dirs/user_dirs.h"

namespace hv::screenshots {
namespace fs = std::filesystem;
using hv::json::Failure;

hv::json::Result<fs::path> screenshot_dir(const std::optional<fs::path>& pictures,
                                          const std::optional<fs::path>& home) {
  // The home folder counts only when no pictures folder is known. If creating the directory under
  // pictures fails, that error is returned without trying home.
  const std::optional<fs::path>& base = pictures ? pictures : home;
  if (!base) return Failure{"unknown path"};
  fs::path dir = *base / "Halvane";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failure{ec.message()};
  return dir;
}

hv::json::Result<fs::path> screenshot_dir() {
  return screenshot_dir(hv::user_dirs::pictures_dir(), hv::user_dirs::home_dir());
}

hv::json::Result<fs::path> screenshot_clip_path(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Failure{ec.message()};
  // Only this user may read the frame or swap the file under us.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Failure{ec.message()};
  return folder / "halvane-clipboard.png";
}

hv::json::Result<fs::path> screenshot_clip_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value, or one that names no directory, leads to the cache folder
  // below.
  if (runtime != nullptr && *runtime == '/' && fs::is_directory(runtime))
    return screenshot_clip_path(fs::path(runtime) / "app.halvane");
  auto cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
  if (!cache.ok()) return Failure{cache.error};
  return screenshot_clip_path(*cache.path / "clipboard");
}

std::optional<std::string> screenshot_to_clipboard(const std::string& path) {
  if (auto err = hv::clipboard::copy_image_file(path)) return err;
  ::unlink(path.c_str());
  // The unlink result is ignored, so a successful copy is reported as success even if the file
  // remains.
  return std::nullopt;
}

}  // namespace hv::screenshots
