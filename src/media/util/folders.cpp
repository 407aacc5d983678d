/*
 * Measures, prunes and deletes folder trees, and probes whether a folder is writable. The walkers
 * open each subfolder relative to its parent's descriptor and refuse links, so an entry swapped
 * for a link during the walk is not entered. for_each_entry takes over the descriptor it is given,
 * so its callers must not close it.
 */
#include "src/media/util/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include "base/utf8/utf8.h"

namespace hv::media {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Calls f(dirfd, name) for every entry of the open folder `fd` (taken over).
template <class F>
bool for_each_entry(int fd, F&& f) {
  // Once this succeeds the stream owns fd and closedir closes it; on failure fd must be closed
  // here.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    // Following "." or ".." would make the recursive callers loop or climb out of the folder.
    if (is_dot(e->d_name)) continue;
    f(::dirfd(d), e->d_name);
  }
  ::closedir(d);
  return true;
}

// Recurses through folders: a 100-byte file beside a subfolder holding 20 bytes and a link gives
// 120.
std::uint64_t size_at(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  int fd = ::openat(dirfd, name, kDirFlags);
  if (fd < 0) return 0;  // also when it turned into a link meanwhile
  std::uint64_t sum = 0;
  for_each_entry(fd, [&](int dfd, const char* n) { sum += size_at(dfd, n); });
  return sum;
}

void prune_dir(int fd, const std::set<std::string, std::less<>>& names, std::uint64_t& freed) {
  for_each_entry(fd, [&](int dfd, const char* n) {
    struct stat st;
    if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dfd, n, kDirFlags);
      // Contents go first, because a folder can only be removed when empty. If sub held just a
      // listed file, both go; one unlisted file keeps sub in place.
      if (sub >= 0) prune_dir(sub, names, freed);
      ::unlinkat(dfd, n, AT_REMOVEDIR);  // only succeeds when now empty
      return;
    }
    std::string_view name(n);
    // An empty set deletes no files, though empty subfolders are still removed.
    if (names.empty() || !hv::utf8::valid(name) || names.find(name) == names.end()) return;
    if (::unlinkat(dfd, n, 0) == 0) freed += static_cast<std::uint64_t>(st.st_size);
  });
}

bool remove_tree_at(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dirfd, name, kDirFlags);
    if (fd < 0) return false;
    // Results for the contents are ignored: anything left behind makes the final removal fail, and
    // that is what the caller sees.
    for_each_entry(fd, [](int dfd, const char* n) { remove_tree_at(dfd, n); });
    return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
  }
  return ::unlinkat(dirfd, name, 0) == 0;
}

}  // namespace

std::uint64_t dir_size(const std::filesystem::path& path) {
  return size_at(AT_FDCWD, path.c_str());
}

std::error_code prune_torrent_folder(const std::filesystem::path& folder,
                                     const std::set<std::string, std::less<>>& names, std::uint64_t& freed) {
  // Neither the folder nor anything below it is reached through a link: a
  // folder that is a link would let the names delete files elsewhere.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {errno, std::system_category()};
  prune_dir(fd, names, freed);
  return {};
}

std::uint64_t clear_torrent_cache_files(const TorrentCacheRoots& r) {
  std::uint64_t freed = 0;
  for (const auto& root : r.roots) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    // Without a same_path callback no root counts as the first, so loose files stay everywhere.
    const bool is_first = r.same_path && r.same_path(root, r.first);
    for_each_entry(fd, [&](int dfd, const char* n) {
      // The program's own entries (.session, .meta, the roots record) stay:
      // the chosen download folder must not revert to the default.
      if (n[0] == '.') return;
      struct stat st;
      // Flag 0 follows links, so a link to a folder counts as a folder here. If it is managed,
      // size_at gives 0 for it and remove_tree_at deletes the link, not its target.
      bool folder = ::fstatat(dfd, n, &st, 0) == 0 && S_ISDIR(st.st_mode);
      if (!folder) {
        if (!is_first) return;
        std::uint64_t size = size_at(dfd, n);
        if (::unlinkat(dfd, n, 0) == 0) freed += size;
        return;
      }
      if (!r.is_managed || !r.is_managed(root / n)) return;
      // Measured before the removal, when the files still exist, and added only if the whole tree
      // went.
      std::uint64_t size = size_at(dfd, n);
      if (remove_tree_at(dfd, n)) freed += size;
    });
  }
  return freed;
}

bool folder_write_probe(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) return false;
  const auto probe = folder / "write.probe";
  const auto moved = folder / "write.probe.moved";
  bool ok = false;
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out << "halvane";
    // Closing flushes the data, so a write error such as a full disk shows in the stream state
    // tested next.
    out.close();
    ok = static_cast<bool>(out);
  }
  if (ok) {
    std::filesystem::rename(probe, moved, ec);
    ok = !ec;
  }
  if (ok) ok = std::filesystem::remove(moved, ec) && !ec;
  // Clears both names whichever step failed. ok is already settled, and removing a missing file is
  // not an error.
  std::filesystem::remove(probe, ec);
  std::filesystem::remove(moved, ec);
  return ok;
}

}  // namespace hv::media
