/*
 * Works out the download roots from the roots record and ties a folder to its torrent by the hash
 * in the folder's name. The loaded search roots are scanned in order for a hash, and when none
 * matches, a new name is composed under the active root. The composer and the parser of folder
 * names must agree on the " [<hash>]" ending, or a folder just made would not be found again.
 * Stored .torrent files sit in the default folder's .meta, whichever root holds the download.
 * Deletion works on directory descriptors rather than on paths.
 */
#include "src/torrent/dirs/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/text/text.h"
#include "engine/meta/metainfo.h"
#include "base/fs/atomic_file.h"
#include "src/records/torrent.h"
#include "base/utf8/utf8.h"

namespace hv::torrent {

namespace fs = std::filesystem;
using hv::json::Failure;
using hv::json::Result;

namespace {

constexpr std::size_t kMaxNameBytes = 255;
// A UTF-8 character takes up to four bytes, so 80 of them can reach 320 bytes. The byte limit
// therefore still has to be applied after this one.
constexpr std::size_t kNameChars = 80;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


// "/a//b/" gives "/", "a", "b": empty parts vanish, and the leading "/" entry keeps an absolute
// path different from the relative "a/b".
std::vector<std::string> path_components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  std::string cur;
  if (!s.empty() && (s[0] == '/' || s[0] == '\\')) out.emplace_back("/");
  for (char c : s) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Follows links, so a link to a folder counts as one. An error, such as a missing path, reads as
// false.
bool is_dir_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// One code point of valid UTF-8 at s[i]; invalid bytes stand for themselves.
struct CodePoint {
  char32_t cp;
  std::size_t len;
};
// The lead byte gives its low bits and each later byte six more: C3 A9 gives 3, then 3 * 64 + 0x29
// = 0xE9. The length is at least 1 even for an invalid byte, which is what keeps the loops that
// step by it moving. `i` must lie inside `s`.
CodePoint decode_at(std::string_view s, std::size_t i) {
  std::size_t n = hv::utf8::sequence_length(s, i);
  if (n == 0) return {0xFFFD, 1};
  auto b = static_cast<unsigned char>(s[i]);
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// Device names that Windows reserves, in either letter case. "com1" matches; "COM0" and "COM10" do
// not, as one digit from 1 to 9 must follow.
bool reserved_stem(std::string_view stem) {
  std::string up;
  for (char c : stem) up.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.compare(0, 3, "COM") == 0 || up.compare(0, 3, "LPT") == 0) && up[3] >= '1' &&
         up[3] <= '9';
}

}  // namespace

std::string lossy_trimmed(std::string_view raw) {
  return std::string(hv::text::trim_unicode(hv::utf8::lossy(raw)));
}

Result<fs::path> default_torrents_dir(const hv::app_dir::DirResult& cache) {
  if (!cache.ok()) return Failure{cache.error};
  auto made = hv::app_dir::ensure(*cache.path / "torrents");
  if (!made.ok()) return Failure{made.error};
  return *made.path;
}

Result<fs::path> default_torrents_dir() { return default_torrents_dir(hv::app_dir::app_dir(hv::app_dir::Kind::cache)); }

Result<TorrentRoots> torrent_roots_load(const hv::app_dir::DirResult& cache) {
  auto dir = default_torrents_dir(cache);
  if (!dir) return Failure{dir.error()};
  TorrentRoots roots;
  roots.default_dir = *dir;
  hv::records::RootsRecord record;
  std::string text;
  // read_file gives an error that tests true, so this branch is the success. An unreadable or
  // unparsable record leaves `record` empty, and the default folder becomes the active root.
  if (!hv::fs::read_file(roots.default_dir / ".roots.json", text, 1u << 20)) {
    if (auto r = hv::records::read_roots_record(text)) record = std::move(*r);
  }
  roots.active_root = record.root ? *record.root : roots.default_dir;

  // The order matters: a search by hash returns its first match, so the active root wins over
  // earlier roots and the default folder comes last.
  std::vector<fs::path> candidates{roots.active_root};
  candidates.insert(candidates.end(), record.seen.begin(), record.seen.end());
  candidates.push_back(roots.default_dir);
  std::vector<fs::path> deduped;
  for (auto& c : candidates)
    if (deduped.empty() || !same_path_text(deduped.back(), c)) deduped.push_back(c);
  // The pass above drops only neighbouring repeats; this one drops later ones too, so /a, /b, /a
  // gives /a, /b. Comparison is by text, so two spellings that meet through a link both stay. A
  // root that is not an existing folder is left out, even the active one.
  std::vector<fs::path> met;
  for (auto& c : deduped) {
    bool seen_before = false;
    for (auto& m : met) seen_before = seen_before || same_path_text(m, c);
    met.push_back(c);
    if (!seen_before && is_dir_followed(c)) roots.search_roots.push_back(c);
  }
  return roots;
}

Result<TorrentRoots> torrent_roots_load() { return torrent_roots_load(hv::app_dir::app_dir(hv::app_dir::Kind::cache)); }

bool same_path_text(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

// Links are resolved on both sides before comparing. A path that cannot be resolved equals
// nothing, not even itself.
bool same_canonical_path(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea);
  auto cb = fs::canonical(b, eb);
  if (ea || eb) return false;
  return same_path_text(ca, cb);
}

std::optional<std::string> info_hash_text(std::string_view s) {
  if (s.size() != 40) return std::nullopt;
  for (char c : s)
    if (!is_hex(c)) return std::nullopt;
  return hv::text::ascii_lower(s);
}

std::optional<std::string> info_hash_from_folder_name(std::string_view name) {
  if (auto h = info_hash_text(name)) return h;
  if (name.empty() || name.back() != ']') return std::nullopt;
  name.remove_suffix(1);
  // The last " [" is taken, so brackets earlier in the name do no harm: "A [x] [<hash>]" still
  // yields the hash.
  auto at = name.rfind(" [");
  if (at == std::string_view::npos) return std::nullopt;
  return info_hash_text(name.substr(at + 2));
}

bool torrent_path_is_managed(const TorrentRoots& roots, const fs::path& path) {
  // A path with a trailing separator has no file name and is refused here, so callers strip it
  // first.
  if (!path.has_parent_path() || !path.has_filename()) return false;
  const std::string last = path.filename().native();
  if (!hv::utf8::valid(last)) return false;
  const fs::path parent = path.parent_path();
  bool in_root = false;
  for (const auto& r : roots.search_roots) {
    if (same_canonical_path(parent, r)) {
      in_root = true;
      break;
    }
  }
  if (!in_root) return false;
  // In the default folder any name passes. In other roots, which may hold the user's own folders,
  // only a name with a hash does.
  return same_canonical_path(parent, roots.default_dir) || info_hash_from_folder_name(last).has_value();
}

std::string torrent_folder_name(std::string_view hash, const std::optional<std::string>& name) {
  const std::string h = hv::text::ascii_lower(hash);
  if (!name) return h;
  const std::string_view raw = *name;
  // Characters one by one: the first 80, control and reserved ones as spaces.
  std::string cleaned;
  std::size_t count = 0;
  // `count` grows by one per character while `i` grows by its bytes. An invalid byte counts as one
  // character.
  for (std::size_t i = 0; i < raw.size() && count < kNameChars; ++count) {
    auto cp = decode_at(raw, i);
    std::string_view piece = raw.substr(i, cp.len);
    i += cp.len;
    // Only one-byte characters are tested, so the bytes of longer ones cannot be mistaken for a
    // separator. "A/B: C" becomes "A B  C" here and "A B C" after the joining below.
    if (cp.len == 1 && (static_cast<unsigned char>(piece[0]) < 0x20 || std::string_view("\"*/:<>?[\\]|").find(piece[0]) != std::string_view::npos)) {
      cleaned.push_back(' ');
    } else if (hv::utf8::sequence_length(piece, 0) == 0) {
      cleaned += "\xEF\xBF\xBD";
    } else {
      cleaned += piece;
    }
  }
  // Runs of white space become single spaces.
  std::string joined;
  for (std::size_t i = 0; i < cleaned.size();) {
    std::size_t sp = hv::text::unicode_space_length(std::string_view(cleaned).substr(i));
    if (sp > 0) {
      i += sp;
      continue;
    }
    std::size_t j = i;
    while (j < cleaned.size() && hv::text::unicode_space_length(std::string_view(cleaned).substr(j)) == 0) j += decode_at(cleaned, j).len;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(cleaned, i, j - i);
    i = j;
  }
  // The whole name must fit one file-name component; cut at a character.
  const std::size_t budget = kMaxNameBytes - (h.size() + 3) - 1;  // room for a "_" after a reserved stem
  if (joined.size() > budget) {
    std::size_t cut = 0;
    for (std::size_t i = 0; i < joined.size();) {
      std::size_t n = decode_at(joined, i).len;
      // Stops before a character that would cross the budget, so none is split and the result
      // stays valid UTF-8.
      if (i + n > budget) break;
      i += n;
      cut = i;
    }
    joined.resize(cut);
  }
  while (!joined.empty() && joined.back() == '.') joined.pop_back();
  // A leading dot would hide the folder from the listing and the cache clear.
  std::string_view kept = hv::text::trim_unicode(joined);
  while (!kept.empty() && kept.front() == '.') kept = hv::text::trim_unicode(kept.substr(1));
  std::string out(kept);
  // The stem ends at the first dot, or is the whole name without one: "con.txt" becomes
  // "con_.txt", and "con" becomes "con_".
  const std::size_t dot = out.find('.');
  const std::string_view stem = std::string_view(out).substr(0, dot);
  if (!stem.empty() && reserved_stem(stem)) out.insert(stem.size(), "_");
  // A name made up only of dots, spaces or replaced characters ends up empty; the bare hash is
  // still a name the parser accepts.
  if (out.empty()) return h;
  return out + " [" + h + "]";
}

// Compares lower-case hashes, so the case used in the folder name or by the caller does not
// matter. A root that cannot be listed is skipped, and a match that is not a folder does not end
// the search.
std::optional<fs::path> find_torrent_folder(const std::vector<fs::path>& roots, std::string_view hash) {
  const std::string wanted = hv::text::ascii_lower(hash);
  for (const auto& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      if (!hv::utf8::valid(name)) continue;
      auto h = info_hash_from_folder_name(name);
      if (h && *h == wanted && is_dir_followed(it->path())) return it->path();
    }
  }
  return std::nullopt;
}

fs::path torrent_folder_path(const TorrentRoots& roots, std::string_view hash, const std::optional<std::string>& name) {
  if (auto found = find_torrent_folder(roots.search_roots, hash)) return *found;
  return roots.active_root / torrent_folder_name(hash, name);
}

// The hash goes into the file name as given, so callers pass the lower-case form to reach the same
// file each time.
fs::path torrent_meta_path(const fs::path& root, std::string_view hash) {
  return root / ".meta" / (std::string(hash) + ".torrent");
}

Result<StoredTorrent> store_downloaded_torrent(const hv::app_dir::DirResult& cache, std::string_view bytes) {
  StoredTorrent out;
  // Decoding comes before any folder is made, so bytes that are not a torrent leave no trace on
  // disk. A blank name stays unset.
  try {
    auto decoded = hv::engine::torrent_file_decode(bytes);
    out.info_hash = hv::engine::id20_fmt_hex(decoded.meta.info_hash);
    std::string name = lossy_trimmed(decoded.meta.name);
    if (!name.empty()) out.name = std::move(name);
  } catch (const std::exception&) {
    return Failure{"not_torrent"};
  }
  auto roots = torrent_roots_load(cache);
  if (!roots) return Failure{roots.error()};
  const fs::path target = torrent_meta_path(roots->default_dir, out.info_hash);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Failure{ec.message()};
  fs::permissions(target.parent_path(), fs::perms::owner_all, ec);  // .torrent files carry passkeys
  // The file is readable and writable by its owner only.
  if (auto werr = hv::fs::write_file_atomic(target, bytes, 0600)) return Failure{werr.message()};
  return out;
}

std::vector<std::string> torrent_file_trackers(std::string_view bytes) {
  std::vector<std::string> out;
  hv::engine::TorrentFileDecoded decoded;
  try {
    decoded = hv::engine::torrent_file_decode(bytes);
  } catch (const std::exception&) {
    return out;
  }
  std::vector<std::string> urls;
  for (const auto& tier : decoded.announce_list) urls.insert(urls.end(), tier.begin(), tier.end());
  // The single announce URL counts only when the list holds no URLs at all; a list of unsupported
  // ones does not bring it back.
  if (urls.empty() && !decoded.announce.empty()) urls.push_back(decoded.announce);
  for (const auto& raw : urls) {
    std::string url = lossy_trimmed(raw);
    if (url.empty()) continue;
    const std::string_view u = url;
    if (!(u.starts_with("http://") || u.starts_with("https://") || u.starts_with("udp://"))) continue;
    bool dup = false;
    for (const auto& k : out) dup = dup || k == url;
    if (dup) continue;
    out.push_back(std::move(url));
    // Counted after the filter and the duplicate check, so rejected URLs do not use up places.
    if (out.size() == 6) break;
  }
  return out;
}

namespace {

// Removes one entry of the open directory `dirfd`, depth first. Children are reached through their
// parent's descriptor, so a path component replaced meanwhile cannot lead the deletion elsewhere.
bool remove_at(int dirfd, const char* name, std::error_code& error) {
  auto fail = [&] {
    // Keeps the first error: a later "directory not empty" would hide the reason a child stayed.
    if (!error) error = std::error_code(errno, std::system_category());
    return false;
  };
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 || fail();
  // The entry may have changed since the fstatat; O_NOFOLLOW makes the open fail if it is now a
  // link.
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail();
  // On success the stream owns `fd`, and closedir closes it; only the failure path closes it
  // directly.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return fail();
  }
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // The call stands before `&& ok` so that the remaining entries are still tried after one has
    // failed.
    ok = remove_at(::dirfd(d), e->d_name, error) && ok;
  }
  ::closedir(d);
  return (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || fail()) && ok;
}

}  // namespace

bool remove_tree_no_follow(const fs::path& path, std::error_code& error) {
  // remove_at records an error only into an empty `error`, so one left from an earlier call would
  // mask the new one.
  error.clear();
  return remove_at(AT_FDCWD, path.c_str(), error);
}

}  // namespace hv::torrent
