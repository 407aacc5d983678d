/*
 * Builds the preparation folders' paths by nesting, each adding a name to the one above, and
 * decides whether a given path belongs to them. A failure to find the application cache is handed
 * on unchanged through the whole chain, so callers check ok() before using the path.
 */
#include "src/cast/prepare/folders.h"

#include <openssl/rand.h>

#include <cstdio>
#include <random>

namespace fs = std::filesystem;

namespace hv::cast {

hv::app_dir::DirResult cast_cache_dir() {
  auto cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
  if (cache.ok()) cache.path = *cache.path / "cast";
  return cache;
}

hv::app_dir::DirResult hls_work_dir() {
  auto cast = cast_cache_dir();
  if (cast.ok()) cast.path = *cast.path / ".hls";
  return cast;
}

hv::app_dir::DirResult caption_dir() {
  auto cast = cast_cache_dir();
  if (cast.ok()) cast.path = *cast.path / ".subs";
  return cast;
}

bool is_package_folder_in(const fs::path& dir, const fs::path& root) {
  if (dir.empty() || root.empty()) return false;
  const fs::path d = dir.lexically_normal();
  fs::path name = d.filename();
  fs::path parent = d.parent_path();
  // For "a/b/" the file name is empty and the parent is "a/b", so one more step yields the name
  // "b" and the parent "a".
  if (name.empty()) {  // "dir/" form
    name = parent.filename();
    parent = parent.parent_path();
  }
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  auto st = fs::symlink_status(d, ec);
  if (ec || !fs::is_directory(st)) return false;
  // Links are resolved in both parents, so a root reached by two routes still compares equal.
  fs::path a = fs::weakly_canonical(parent, ec);
  if (ec) return false;
  fs::path b = fs::weakly_canonical(root, ec);
  if (ec) return false;
  return a == b;
}

bool is_hls_package_folder(const fs::path& dir) {
  auto root = hls_work_dir();
  return root.ok() && is_package_folder_in(dir, *root.path);
}

bool path_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec).lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto pi = p.begin();
  // Whole components are compared: "/c/cast2/x" shares its opening letters with "/c/cast" but is
  // not inside it.
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // trailing "/"
    if (pi == p.end() || *pi != *fi) return false;
  }
  // Something below the folder, not the folder itself.
  return pi != p.end() && !pi->empty();
}

std::string random_hex16() {
  std::uint64_t v = 0;
  // If the library yields no random bytes, two 32-bit draws from the system fill the upper and
  // lower halves.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = std::random_device{}() ^ (std::uint64_t(std::random_device{}()) << 32);
  char buf[17];
  // Padded with zeros, so that small values also give 16 digits.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace hv::cast
