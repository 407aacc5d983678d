#include "src/commands/page_paths.h"

#include "base/app_dir/app_dir.h"
#include "src/path_grants/path_grants.h"
#include "src/torrent/dirs/dirs.h"

namespace hv::commands {

namespace fs = std::filesystem;

// The places a page may list or probe: the program's own folders (its
// data, cache and settings folders, its install folder, the download roots)
// and what the user gave it in this run (chosen folders, the folders of
// opened files). Anywhere else the answer would tell the page what the
// user's disk holds.
bool page_may_look(const fs::path& p) {
  if (!p.is_absolute()) return false;
  if (hv::path_grants::may_look(p)) return true;
  for (auto kind : {hv::app_dir::Kind::data, hv::app_dir::Kind::cache, hv::app_dir::Kind::config})
    if (std::optional<fs::path> own = hv::app_dir::app_dir(kind).path; own && hv::path_grants::lies_in(p, *own)) return true;
  if (auto exe = hv::app_dir::exe_dir(); exe.ok() && hv::path_grants::lies_in(p, *exe.path)) return true;
  if (auto roots = hv::torrent::torrent_roots_load()) {
    if (hv::path_grants::lies_in(p, roots->active_root)) return true;
    for (const fs::path& r : roots->search_roots)
      if (hv::path_grants::lies_in(p, r)) return true;
  }
  return false;
}

}  // namespace hv::commands
