#include "src/commands/screenshots.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "src/platform/clipboard/clipboard.h"
#include "src/platform/user_dirs/user_dirs.h"

namespace hv::screenshots {
namespace fs = std::filesystem;
using hv::json::Failure;

hv::json::Result<fs::path> screenshot_dir(const std::optional<fs::path>& pictures,
                                          const std::optional<fs::path>& home) {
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

hv::json::Result<fs::path> screenshot_clip_path(const fs::path& temp) {
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return Failure{ec.message()};
  return temp / "halvane-clipboard.png";
}

hv::json::Result<fs::path> screenshot_clip_path() {
  const char* t = std::getenv("TMPDIR");
  return screenshot_clip_path(t != nullptr && *t == '/' ? fs::path(t) : fs::path("/tmp"));
}

std::optional<std::string> screenshot_to_clipboard(const std::string& path) {
  if (auto err = hv::clipboard::copy_image_file(path)) return err;
  ::unlink(path.c_str());
  return std::nullopt;
}

}  // namespace hv::screenshots
