/*
 * Measures and empties the prepared-media cache and deletes single files from it on request. Both
 * deleting commands ask is_busy first, so that output still being written stays, and clearing also
 * spares the entry being served.
 */
#include "src/cast/prepare/cache_commands.h"

#include <filesystem>

#include "src/cast/prepare/busy.h"
#include "src/cast/prepare/cache.h"
#include "src/cast/prepare/folders.h"
#include "src/cast/server/media_server.h"
#include "src/media/util/folders.h"

namespace fs = std::filesystem;

namespace hv::cast {
namespace {

// Compares by text after normalising, without resolving links; with nothing served it is false.
bool same_path(const fs::path& a, const std::optional<fs::path>& b) {
  return b && a.lexically_normal() == b->lexically_normal();
}

}  // namespace

std::optional<std::string> cast_forget_prepared(const std::string& path) {
  auto dir = cast_cache_dir();
  if (!dir.ok()) return dir.error;
  std::error_code ec;
  // Normalised before the test, so that ".." cannot lead out of the folder unnoticed.
  const fs::path p = fs::absolute(path, ec).lexically_normal();
  if (ec || !path_inside(p, *dir.path)) return std::string("not a prepared file");
  // Only files: a folder of the cache is not one prepared copy.
  if (fs::is_directory(fs::symlink_status(p, ec))) return std::string("not a prepared file");
  // A busy file is left in place, and the caller still gets no error.
  if (!is_busy(p)) fs::remove(p, ec);
  return std::nullopt;
}

std::uint64_t cast_cache_size() {
  auto dir = cast_cache_dir();
  return dir.ok() ? hv::media::dir_size(*dir.path) : 0;
}

hv::Result<std::uint64_t> cast_clear_cache(hv::host::CastService& cast) {
  auto dir = cast_cache_dir();
  if (!dir.ok()) return hv::Failure{dir.error};
  const std::optional<fs::path> kept = cast_served_entry_snapshot(cast);
  std::error_code ec;
  fs::directory_iterator it(*dir.path, ec);
  // A cache folder that cannot be opened, for instance because it was never made, counts as
  // nothing freed.
  if (ec) return std::uint64_t(0);
  std::uint64_t freed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (same_path(p, kept) || is_busy(p)) continue;
    std::error_code e2;
    if (fs::is_directory(fs::symlink_status(p, e2))) {
      // Folders at the top level, such as ".hls", stay themselves. Only the folders directly
      // inside them are removed, each as a whole; loose files there are left.
      fs::directory_iterator inner(p, e2);
      for (; !e2 && inner != fs::directory_iterator(); inner.increment(e2)) {
        const fs::path q = inner->path();
        std::error_code e3;
        if (same_path(q, kept) || is_busy(q) || !fs::is_directory(fs::symlink_status(q, e3))) continue;
        // Measured first, since nothing is left to measure afterwards; it counts only when the
        // whole folder went.
        const auto size = hv::media::dir_size(q);
        if (fs::remove_all(q, e3) != static_cast<std::uintmax_t>(-1) && !e3) freed += size;
      }
      continue;
    }
    const auto size = it->file_size(e2);
    if (fs::remove(p, e2) && !e2) freed += size;
  }
  return freed;
}

}  // namespace hv::cast
