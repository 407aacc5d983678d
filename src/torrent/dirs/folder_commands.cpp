/*
 * Carries out the folder commands: list, forget, relocate, clear, and show or change the download
 * root. Each starts from the roots on disk, and those that delete by path check it with
 * torrent_path_is_managed before touching anything. Where a command takes a LeaveSession callback,
 * it calls it after the checks and before files are changed, so the session lets go of them first.
 * Most commands use the hash in the folder name to reach the stored .torrent file in the default
 * root. Changing the root keeps the former one in the record, so downloads there can still be
 * found.
 */
#include "src/torrent/dirs/folder_commands.h"

#include <algorithm>
#include <filesystem>

#include "engine/meta/metainfo.h"
#include "src/media/util/folders.h"
#include "base/fs/atomic_file.h"
#include "base/utf8/utf8.h"

namespace hv::torrent {

namespace fs = std::filesystem;
using hv::json::Failure;
using hv::json::Result;

namespace {

// Looks at whole components, so "a..b" passes. Without this check, ".." directly under the default
// folder would count as managed, since its parent is that root and any name passes there, and a
// command would act on the folder above.
bool has_dotdot(const fs::path& p) {
  for (const auto& c : p)
    if (c == "..") return true;
  return false;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The hash comes from the last component alone and is lower-case, or is absent when that name is
// not valid UTF-8.
std::optional<std::string> hash_of(const fs::path& folder) {
  const std::string last = folder.filename().native();
  if (!hv::utf8::valid(last)) return std::nullopt;
  return info_hash_from_folder_name(last);
}

// A missing, unreadable or undecodable file and a blank name all give no name, so the caller can
// fall back to the folder's own.
std::optional<std::string> meta_name(const fs::path& meta) {
  std::string bytes;
  if (hv::fs::read_file(meta, bytes)) return std::nullopt;
  try {
    auto decoded = hv::engine::torrent_file_decode(bytes);
    std::string name = lossy_trimmed(decoded.meta.name);
    if (name.empty()) return std::nullopt;
    return name;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The name before " [<hash>]" of a folder name, when there is one.
std::optional<std::string> name_before_hash(std::string_view folder) {
  if (folder.empty() || folder.back() != ']') return std::nullopt;
  auto rest = folder.substr(0, folder.size() - 1);
  auto at = rest.rfind(" [");
  // At position 0 nothing stands before the bracket, so the folder has a hash but no name. "Film
  // [<hash>]" gives "Film".
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  // After the last " [" and without the "]", only a bare hash can match here; "Film [1080p]" gives
  // no name.
  if (!info_hash_from_folder_name(rest.substr(at + 2))) return std::nullopt;
  return std::string(rest.substr(0, at));
}

// Strips a trailing separator so that "/a/b/" names the folder b.
fs::path folder_path(const std::string& text) {
  fs::path p(text);
  while (p.has_parent_path() && !p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

}  // namespace

Result<std::vector<hv::records::TorrentFolderEntry>> torrent_list_entries(const hv::app_dir::DirResult& cache) {
  auto roots = torrent_roots_load(cache);
  if (!roots) return Failure{roots.error()};
  std::vector<hv::records::TorrentFolderEntry> out;
  for (const auto& root : roots->search_roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      const std::string name = path.filename().native();
      // Dot names are the store's own, such as .meta. In the default folder any other name is
      // managed, so .meta would otherwise be listed as a torrent.
      if (!hv::utf8::valid(name) || name.starts_with(".")) continue;
      if (!is_dir(path) || !torrent_path_is_managed(*roots, path)) continue;
      hv::records::TorrentFolderEntry e;
      e.folder = name;
      e.path = path;
      e.info_hash = info_hash_from_folder_name(name);
      // The stored torrent's name comes first, because the folder name was cleaned and may be cut.
      // The store is in the default folder even for downloads in other roots.
      if (e.info_hash) e.name = meta_name(torrent_meta_path(roots->default_dir, *e.info_hash));
      if (!e.name) e.name = name_before_hash(name);
      e.size = hv::media::dir_size(path);
      out.push_back(std::move(e));
    }
  }
  // Largest first; folders of equal size keep the order of the roots and of the listing.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size > b.size; });
  return out;
}

Result<std::uint64_t> torrent_forget_files(const hv::app_dir::DirResult& cache, const std::string& path_text,
                                           const std::vector<std::string>& names, const LeaveSession& leave) {
  auto roots = torrent_roots_load(cache);
  if (!roots) return Failure{roots.error()};
  const fs::path path = folder_path(path_text);
  // Checked on the text before the disk is touched: a relative path would depend on the working
  // directory.
  if (!path.is_absolute() || has_dotdot(path)) return Failure{"bad folder"};
  // A folder that is itself a link is refused: its names would be deleted elsewhere.
  std::error_code lec;
  if (!is_dir(path) || fs::is_symlink(fs::symlink_status(path, lec)) || !torrent_path_is_managed(*roots, path))
    return Failure{"not a torrent folder"};
  // Nothing to do, so the session is not made to leave for it.
  if (names.empty()) return std::uint64_t{0};
  std::set<std::string, std::less<>> set(names.begin(), names.end());
  // The session leaves before the files go. A folder without a hash has no session to name.
  if (auto h = hash_of(path); h && leave) leave(*h);
  std::uint64_t freed = 0;
  // A link met during the pruning gives the same answer as the link check above. On an error the
  // bytes counted so far are not reported.
  if (auto err = hv::media::prune_torrent_folder(path, set, freed))
    return Failure{err == std::errc::too_many_symbolic_link_levels ? "not a torrent folder" : err.message()};
  return freed;
}

Result<std::uint64_t> torrent_forget(const hv::app_dir::DirResult& cache, const std::string& path_text,
                                     const LeaveSession& leave, std::vector<std::string>* poster_ids) {
  auto roots = torrent_roots_load(cache);
  if (!roots) return Failure{roots.error()};
  const fs::path path = folder_path(path_text);
  if (!path.is_absolute() || has_dotdot(path) || !path.has_filename() || !hv::utf8::valid(path.filename().native()))
    return Failure{"bad folder"};
  // Unlike torrent_forget_files, this accepts a link to a folder: the removal below takes away the
  // link and leaves its target alone.
  if (!is_dir(path) || !torrent_path_is_managed(*roots, path)) return Failure{"not a torrent folder"};
  if (auto h = hash_of(path)) {
    if (leave) leave(*h);
    const fs::path meta = torrent_meta_path(roots->default_dir, *h);
    std::string bytes;
    // The ids need the file count from the stored torrent, so this must run before that file is
    // removed. Three files give "torrent:<hash>/0" to "torrent:<hash>/2". A file that cannot be
    // read or decoded adds no ids and does not stop the command.
    if (poster_ids && !hv::fs::read_file(meta, bytes)) {
      try {
        const auto files = hv::engine::torrent_file_decode(bytes).meta.files.size();
        for (std::size_t i = 0; i < files; ++i) poster_ids->push_back("torrent:" + *h + "/" + std::to_string(i));
      } catch (const std::exception&) {
      }
    }
    std::error_code ignored;
    fs::remove(meta, ignored);
  }
  // Measured before the removal, as afterwards there is nothing left to measure.
  const std::uint64_t size = hv::media::dir_size(path);
  std::error_code ec;
  if (!remove_tree_no_follow(path, ec)) return Failure{ec.message()};
  return size;
}

// Returns no value on success and the error text otherwise; two equal hashes are a success with
// nothing done.
std::optional<std::string> torrent_relocate(const hv::app_dir::DirResult& cache, std::string_view old_hash,
                                            std::string_view new_hash, const LeaveSession& leave) {
  auto roots = torrent_roots_load(cache);
  if (!roots) return roots.error();
  if (!info_hash_text(old_hash) || !info_hash_text(new_hash)) return "bad hash";
  // Both texts were just found to be hashes, so these always hold a value; it is the lower-case
  // form, which makes the comparison below ignore case.
  const std::string from = *info_hash_from_folder_name(old_hash);
  const std::string to = *info_hash_from_folder_name(new_hash);
  if (from == to) return std::nullopt;
  auto old_folder = find_torrent_folder(roots->search_roots, from);
  if (!old_folder) return "nothing to move";
  // Same parent, so the rename stays in its root and copies no data. The new folder is the bare
  // hash, without the old name.
  const fs::path target = old_folder->parent_path() / to;
  if (!is_dir(*old_folder)) return "nothing to move";
  // Looks through all search roots, not just this parent: two folders for one hash would make
  // later searches depend on the order of the roots.
  if (find_torrent_folder(roots->search_roots, to)) return "target exists";
  if (leave) leave(from);
  std::error_code ec;
  fs::rename(*old_folder, target, ec);
  if (ec) return ec.message();
  // The stored file belongs to the old hash. The folder has already moved, so a failure here is
  // not reported.
  fs::remove(torrent_meta_path(roots->default_dir, from), ec);
  return std::nullopt;
}

Result<std::uint64_t> torrent_clear_cache(const hv::app_dir::DirResult& cache,
                                          const std::set<std::string, std::less<>>& running) {
  auto roots = torrent_roots_load(cache);
  if (!roots) return Failure{roots.error()};
  hv::media::TorrentCacheRoots r;
  r.first = roots->default_dir;
  r.roots = roots->search_roots;
  r.same_path = [](const fs::path& a, const fs::path& b) { return same_canonical_path(a, b); };
  const TorrentRoots loaded = *roots;
  // A running torrent's folder is reported as not managed, which keeps it out of the clearing.
  // `running` must hold lower-case hashes to match. Both captures are references, so `r` must not
  // outlive this call.
  r.is_managed = [&loaded, &running](const fs::path& p) {
    if (!torrent_path_is_managed(loaded, p)) return false;
    auto h = hash_of(p);
    return !(h && running.count(*h));
  };
  return hv::media::clear_torrent_cache_files(r);
}

Result<TorrentDirInfo> torrent_dir_info(const hv::app_dir::DirResult& cache) {
  auto roots = torrent_roots_load(cache);
  if (!roots) return Failure{roots.error()};
  TorrentDirInfo info;
  info.folder = hv::utf8::lossy(roots->active_root.native());
  // Compares normalised text without touching the disk, so it also works for an active root that
  // does not exist.
  info.is_default = roots->active_root.lexically_normal() == roots->default_dir.lexically_normal();
  return info;
}

std::optional<std::string> torrent_set_dir(const hv::app_dir::DirResult& cache, const std::optional<std::string>& path,
                                           const ChosenFolder& picked) {
  auto dir = default_torrents_dir(cache);
  if (!dir) return dir.error();
  const fs::path record_path = *dir / ".roots.json";
  hv::records::RootsRecord record;
  std::string text;
  // The record is read again here, as its own root and seen list are needed. An unreadable one
  // starts empty.
  if (!hv::fs::read_file(record_path, text, 1u << 20)) {
    if (auto r = hv::records::read_roots_record(text)) record = std::move(*r);
  }
  std::optional<fs::path> chosen;
  if (path && !path->empty()) {
    // Only a folder the user chose, or one the record already holds: a page
    // that names any other would make it a root whose hash-named folders
    // the forget commands then delete.
    const fs::path wanted(*path);
    if (!wanted.is_absolute() || has_dotdot(wanted)) return "not an absolute path: " + *path;
    const auto same = [&](const fs::path& p) { return same_path_text(p, wanted); };
    const bool recorded = same(*dir) || (record.root && same(*record.root)) ||
                          std::any_of(record.seen.begin(), record.seen.end(), same);
    // `picked` is asked only when the record does not already hold the folder, so going back to an
    // earlier root needs no new choice.
    if (!recorded && !(picked && picked(wanted))) return std::string("not a folder chosen in the folder dialog");
    chosen = wanted;
    std::error_code ec;
    // Done before the record is written, so a folder that cannot be made leaves the old root in
    // force.
    fs::create_directories(*chosen, ec);
    if (ec) return "cannot use " + *path + ": " + ec.message();
  }
  // The default folder is recorded as no root at all, the same as when no path or an empty one is
  // given.
  if (chosen && same_path_text(*chosen, *dir)) chosen.reset();
  if (record.root && !record.root->empty() && !(chosen && same_path_text(*record.root, *chosen)))
    record.seen.push_back(*record.root);
  record.root = chosen;
  // std::unique drops only neighbouring equals, so the list must be sorted first.
  std::sort(record.seen.begin(), record.seen.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  record.seen.erase(std::unique(record.seen.begin(), record.seen.end(),
                                [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
                    record.seen.end());
  // The current root is not also listed as seen. With root /a and seen /b, choosing /b gives root
  // /b; seen is first /a, /b and then only /a.
  if (record.root) {
    const fs::path cur = *record.root;
    std::erase_if(record.seen, [&](const fs::path& p) { return p.native() == cur.native(); });
  }
  auto out = hv::records::write_roots_record(record);
  if (!out) return out.error();
  if (auto ec = hv::fs::write_file_atomic(record_path, *out)) return ec.message();
  return std::nullopt;
}

}  // namespace hv::torrent
