/*
 * Remembers which folders and files the user has granted and answers whether a path falls under
 * them. Paths are resolved before they are stored or compared, so different spellings of one place
 * and links to it match. The grants live in one process-wide set guarded by a mutex, while lies_in
 * compares two paths without consulting it.
 */
#include "src/path_grants/path_grants.h"

#include <mutex>
#include <set>

namespace hv::path_grants {
namespace {

namespace fs = std::filesystem;

struct Grants {
  std::mutex m;
  std::set<fs::path> folders;       // resolved
  std::set<fs::path> files;         // resolved
  std::set<fs::path> file_folders;  // the resolved folders of given files
};

// Never freed, so it can still be used while other static objects are being destroyed at exit.
Grants& grants() {
  static Grants* g = new Grants;
  return *g;
}

// Absolute, links resolved as far as the path exists; empty when relative.
fs::path resolved(const fs::path& p) {
  if (!p.is_absolute()) return {};
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// Compares whole components, so /a/bc is not below /a/b. A folder counts as below itself.
bool below(const fs::path& path, const fs::path& folder) {
  if (path.empty() || folder.empty()) return false;
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

void grant_folder(const fs::path& folder) {
  fs::path r = resolved(folder);
  if (r.empty()) return;
  std::lock_guard lock(grants().m);
  grants().folders.insert(std::move(r));
}

void grant_file(const fs::path& file) {
  fs::path r = resolved(file);
  // The root directory has no relative part and cannot be a file.
  if (r.empty() || !r.has_relative_path()) return;
  std::lock_guard lock(grants().m);
  // Must come before the next line, which moves r away.
  grants().file_folders.insert(r.parent_path());
  grants().files.insert(std::move(r));
}

bool file_given(const fs::path& file) {
  const fs::path r = resolved(file);
  if (r.empty()) return false;
  std::lock_guard lock(grants().m);
  return grants().files.count(r) != 0;
}

bool folder_chosen(const fs::path& folder) {
  const fs::path r = resolved(folder);
  if (r.empty()) return false;
  std::lock_guard lock(grants().m);
  return grants().folders.count(r) != 0;
}

bool may_look(const fs::path& path) {
  const fs::path r = resolved(path);
  if (r.empty()) return false;
  std::lock_guard lock(grants().m);
  for (const fs::path& f : grants().folders)
    if (below(r, f)) return true;
  // A given file opens its folder and that folder's direct entries: after /m/a.mkv, /m and
  // /m/b.srt pass but /m/sub/c.srt does not.
  return grants().file_folders.count(r) != 0 ||
         (r.has_relative_path() && grants().file_folders.count(r.parent_path()) != 0);
}

bool lies_in(const fs::path& path, const fs::path& folder) {
  return below(resolved(path), resolved(folder));
}

void reset() {
  std::lock_guard lock(grants().m);
  grants().folders.clear();
  grants().files.clear();
  grants().file_folders.clear();
}

}  // namespace hv::path_grants
