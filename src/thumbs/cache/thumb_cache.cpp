/*
 * Keeps video thumbnails and posters as files in two cache folders, named by a hash so that a
 * source leads straight to its file. Each file also stores its source path, which lets readers
 * check that it belongs to them and lets a whole folder's entries be found and deleted. A
 * process-wide list of private paths, guarded by a mutex, stops thumbnail file names from being
 * made for those videos. Path matching works on a normalised form, so different spellings of one
 * location compare equal. Most file errors simply count as a missing cache entry.
 */
#include "src/thumbs/cache/thumb_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/fs/atomic_file.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/platform/unicode/unicode.h"
#include "src/records/listing.h"

namespace hv::thumbs {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxCacheFileBytes = 64u << 20;

// Creates the folder on demand, so even callers that only want to clean it may bring it into
// being. Without a cache folder, or when creation fails, callers get nothing and skip their work.
std::optional<fs::path> subdir(const CacheDirs& d, const char* name) {
  if (!d.cache) return std::nullopt;
  fs::path p = *d.cache / name;
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec || !fs::is_directory(p, ec)) return std::nullopt;
  return p;
}

// Bytes are written lowest first by shifting, so the files do not depend on the machine's byte
// order: 0x0102 is stored as 02 01 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Stores the bit pattern of the double, so the value read back is exactly the one written.
void put_f64(std::string& out, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  put_u64(out, v);
}
// Does no bounds check: the caller must know that n bytes exist at this position, with n at most
// 8. The cast to uint8_t prevents sign extension from spoiling the higher bytes.
uint64_t get_le(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}
double get_f64(std::string_view b, size_t at) {
  uint64_t v = get_le(b, at, 8);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

// b must lie between 1 and 63, since 0 would shift by the full 64 bits, which is undefined.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

std::optional<fs::path> CacheDirs::thumbs_dir() const { return subdir(*this, "thumbs"); }
std::optional<fs::path> CacheDirs::posters_dir() const { return subdir(*this, "posters"); }

// SipHash with c compression and d finalisation rounds; the keyed form is
// kept general so it can be checked against the published 2-4 vectors.
uint64_t siphash(std::string_view m, uint64_t k0, uint64_t k1, int c, int d) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const size_t blocks = m.size() / 8;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t w = get_le(m, i * 8, 8);
    v3 ^= w;
    for (int r = 0; r < c; ++r) round();
    v0 ^= w;
  }
  // The last word holds the 0 to 7 leftover bytes from the bottom and the length modulo 256 in the
  // top byte. For 11 bytes, one block is hashed above, bytes 8 to 10 fill the lowest 24 bits and
  // the top byte is 0x0b. It is mixed in even when nothing is left over.
  uint64_t last = static_cast<uint64_t>(m.size() & 0xFF) << 56;
  for (size_t i = blocks * 8; i < m.size(); ++i) {
    last |= static_cast<uint64_t>(static_cast<uint8_t>(m[i])) << (8 * (i - blocks * 8));
  }
  v3 ^= last;
  for (int r = 0; r < c; ++r) round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The results name files on disk, so changing the keys or round counts would orphan the existing
// cache.
uint64_t siphash13(std::string_view bytes) { return siphash(bytes, 0, 0, 1, 3); }

std::string key_hex(uint64_t key) {
  static const char* digits = "0123456789abcdef";
  std::string s(16, '0');
  // Fills from the right, four bits at a time, so the name has 16 digits whatever the value: 0x2f
  // ends in "2f" after 14 zeros.
  for (int i = 15; i >= 0; --i, key >>= 4) s[i] = digits[key & 0xF];
  return s;
}


// The name depends on path, size and modification time, so an edited video gets a new file and its
// old one is no longer found. Private paths are turned away before the file system is asked; a
// video that cannot be examined has no cache file either.
std::optional<fs::path> thumb_cache_file_path(const CacheDirs& dirs, const std::string& video_path) {
  if (is_private_path(video_path)) return std::nullopt;
  struct stat st {};
  if (::stat(video_path.c_str(), &st) != 0) return std::nullopt;
  std::string bytes = video_path;
  // 0xFF cannot occur in valid UTF-8, so it marks clearly where the path ends and the numbers
  // begin.
  bytes.push_back(static_cast<char>(0xFF));
  put_u64(bytes, static_cast<uint64_t>(st.st_size));
  // A time before 1970 is left out of the hash instead of being converted to a huge unsigned
  // number.
  if (st.st_mtim.tv_sec >= 0) put_u64(bytes, static_cast<uint64_t>(st.st_mtim.tv_sec));
  auto dir = dirs.thumbs_dir();
  if (!dir) return std::nullopt;
  return *dir / (key_hex(siphash13(bytes)) + ".ktb");
}

// Reads the layout that encode_thumb_cache writes and rejects the whole file at the first
// inconsistency, so callers do not see a partial result. Bytes after the last thumbnail are
// ignored.
std::optional<ThumbCacheContents> parse_thumb_cache(std::string_view b) {
  if (b.size() < 4 || b.substr(0, 4) != "6BTK") return std::nullopt;
  if (b.size() < 8) return std::nullopt;
  // Held in 64 bits although only four bytes are read, so sums such as l + 20 below cannot wrap
  // around. With l = 5 the source is bytes 8 to 12, the count starts at 13, the interval at 17 and
  // the first thumbnail at 25.
  const uint64_t l = get_le(b, 4, 4);
  if (b.size() < l + 8) return std::nullopt;
  std::string_view source = b.substr(8, l);
  if (!hv::utf8::valid(source)) return std::nullopt;
  if (b.size() < l + 12 || b.size() < l + 20) return std::nullopt;
  ThumbCacheContents c;
  c.source = std::string(source);
  const uint64_t n = get_le(b, 8 + l, 4);
  c.interval = get_f64(b, 12 + l);
  size_t at = 20 + l;
  for (uint64_t i = 0; i < n; ++i) {
    // at never passes the end of the data, so the subtraction cannot go below zero. The count n is
    // not trusted for any allocation; a count that is too large fails here once the bytes run out.
    if (b.size() - at < 16) return std::nullopt;
    const uint32_t slot = static_cast<uint32_t>(get_le(b, at, 4));
    const double time = get_f64(b, at + 4);
    const uint64_t s = get_le(b, at + 12, 4);
    if (b.size() - at - 16 < s) return std::nullopt;
    // If a slot occurs twice, the later entry replaces the earlier one.
    c.thumbs[slot] = {time, std::string(b.substr(at + 16, s))};
    at += 16 + s;
  }
  return c;
}

std::optional<ThumbCacheContents> read_thumb_cache_file(const fs::path& file) {
  std::string bytes;
  // read_file reports an error as a true value, so true means failure here.
  if (hv::fs::read_file(file, bytes, kMaxCacheFileBytes)) return std::nullopt;
  return parse_thumb_cache(bytes);
}

std::optional<ThumbCacheContents> read_thumb_cache_for(const fs::path& file, const std::string& source) {
  auto c = read_thumb_cache_file(file);
  // Two sources could hash to the same file name; the stored path tells whose thumbnails these
  // are.
  if (!c || c->source != source) return std::nullopt;
  return c;
}

// Must stay in step with parse_thumb_cache: tag, source length, source, count, interval, then
// slot, time, size and image for each thumbnail. Lengths are stored in 32 bits.
std::string encode_thumb_cache(const std::string& source, double interval, const ThumbMap& thumbs) {
  std::string out = "6BTK";
  put_u32(out, static_cast<uint32_t>(source.size()));
  out += source;
  put_u32(out, static_cast<uint32_t>(thumbs.size()));
  put_f64(out, interval);
  for (const auto& [slot, entry] : thumbs) {
    put_u32(out, slot);
    put_f64(out, entry.first);
    put_u32(out, static_cast<uint32_t>(entry.second.size()));
    out += entry.second;
  }
  return out;
}

void write_thumb_cache_file(const fs::path& file, const std::string& source, double interval,
                            const ThumbMap& thumbs) {
  if (hv::fs::write_file_atomic(file, encode_thumb_cache(source, interval, thumbs))) return;
  // Trimming follows a successful write only, and the new file is named as the one to keep.
  trim_thumb_folder(file.parent_path(), file);
}

std::vector<ThumbCacheFileInfo> collect_thumb_cache_files(const fs::path& folder) {
  std::vector<ThumbCacheFileInfo> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (auto e = hv::records::thumb_cache_entry_info(*it, ec))
      out.push_back({static_cast<int64_t>(e->write_time), e->size, e->path});
  return out;
}

// Deletes the oldest files until the total fits. With a cap of 100 and files of 60, 50 and 30 from
// old to new, the total of 140 drops to 80 after the first, and the other two stay.
void trim_thumb_folder(const fs::path& folder, const fs::path& keep, uint64_t cap) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  auto files = collect_thumb_cache_files(folder);
  uint64_t total = 0;
  for (auto& f : files) total += f.size;
  if (total <= cap) return;
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.modified < b.modified; });
  for (auto& f : files) {
    if (total <= cap) break;
    // The kept file still counts towards the total, so the folder can stay above the cap when that
    // file alone exceeds it.
    if (f.path.lexically_normal() == keep.lexically_normal()) continue;
    std::error_code rm;
    // A file that could not be removed still takes up space, so the total falls only on success
    // and the next oldest is tried.
    if (fs::remove(f.path, rm) && !rm) total -= std::min(total, f.size);
  }
}

std::optional<fs::path> poster_file_path(const CacheDirs& dirs, const std::string& id) {
  auto dir = dirs.posters_dir();
  if (!dir) return std::nullopt;
  std::string bytes = id;
  // Only the id is hashed, with no size or time, so a poster keeps its file name when the video
  // changes.
  bytes.push_back(static_cast<char>(0xFF));
  return *dir / (key_hex(siphash13(bytes)) + ".hvp");
}

// ------------------------------------------------------------ private paths

namespace {
// Both fields are read and replaced under the mutex, so a check never sees a new flag with an old
// list.
struct PrivatePathList {
  std::mutex mutex;
  bool all = false;
  std::vector<std::string> paths;
};
PrivatePathList& private_list() {
  static PrivatePathList list;
  return list;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower(const std::string& s) {
  // Text that is not valid UTF-8 has only its ASCII letters lowered.
  if (!hv::utf8::valid(s)) return hv::text::ascii_lower(s);
  return hv::unicode::lower(s);
}
}  // namespace

void set_private_paths(std::vector<std::string> paths, bool all) {
  auto& l = private_list();
  std::lock_guard lock(l.mutex);
  l.all = all;
  // Replaces the earlier list; nothing is merged.
  l.paths = std::move(paths);
}

bool is_private_path(const std::string& path) {
  auto& l = private_list();
  std::lock_guard lock(l.mutex);
  if (l.all) return true;
  for (const auto& f : l.paths) {
    if (path_is_under(path, f)) return true;
  }
  return false;
}

bool path_is_under(const std::string& path, const std::string& folder) {
  std::string f = path_compare_form(folder);
  while (!f.empty() && f.back() == '/') f.pop_back();
  // An empty folder, or one made of slashes alone, contains nothing. Otherwise an empty prefix
  // would match every absolute path.
  if (f.empty()) return false;
  std::string q = path_compare_form(path);
  // The slash after the prefix is what separates folders from mere name beginnings: "/films"
  // covers "/films/a.mkv" and itself, but not "/films2/a.mkv".
  return q == f || (q.size() > f.size() && q.compare(0, f.size(), f) == 0 && q[f.size()] == '/');
}

std::string path_compare_form(const std::string& input) {
  std::string s = input;
  if (hv::text::istarts_with(s, "file://")) {
    std::string rest = s.substr(7);
    size_t slash = rest.find('/');
    std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    // Cut before decoding, so an escaped "%3F" or "%23" stays part of the file name.
    size_t cut = path.find_first_of("?#");
    if (cut != std::string::npos) path.resize(cut);
    std::string decoded;
    bool ok = true;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] != '%') {
        decoded.push_back(path[i]);
        continue;
      }
      if (i + 2 >= path.size() + 0 || hex_value(path[i + 1]) < 0 || hex_value(path[i + 2]) < 0) {
        ok = false;
        break;
      }
      decoded.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    }
    // Decoding is all or nothing: one bad escape, invalid UTF-8 or a zero byte leaves the path in
    // its escaped spelling.
    if (ok && hv::utf8::valid(decoded) && decoded.find('\0') == std::string::npos) path = decoded;
    if (host.empty() || lower(host) == "localhost") {
      if (path.size() > 2 && path[0] == '/' && ascii_letter(path[1]) && path[2] == ':') path.erase(0, 1);
      s = path;
    } else {
      s = "//" + host + path;
    }
  }
  s = lower(s);
  std::replace(s.begin(), s.end(), '\\', '/');
  // Lowering and turning the slashes come first, so one spelling of each Windows prefix is enough.
  // "\\?\UNC\nas\films" arrives as "//?/unc/nas/films" and leaves as "//nas/films".
  if (s.rfind("//?/unc/", 0) == 0 || s.rfind("//./unc/", 0) == 0) {
    s = "//" + s.substr(8);
  } else if (s.size() >= 6 && (s.rfind("//?/", 0) == 0 || s.rfind("//./", 0) == 0) &&
             ascii_letter(s[4]) && s[5] == ':') {
    s.erase(0, 4);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Repeated slashes are dropped from the fourth character on, which keeps the leading "//" of a
    // network share: "//nas//films" becomes "//nas/films".
    if (i >= 2 && s[i] == '/' && out.size() > 2 && out.back() == '/') continue;
    out.push_back(s[i]);
  }
  return out;
}

// ------------------------------------------------------------ posters

std::string encode_poster_blob(std::string_view source, std::string_view image) {
  // The length is stored in two bytes, so a longer source is shortened to at most 65535 bytes.
  size_t t = std::min<size_t>(source.size(), 65535);
  // Cut on a character boundary: back off continuation bytes.
  if (t < source.size()) {
    while (t > 0 && (static_cast<uint8_t>(source[t]) & 0xC0) == 0x80) --t;
  }
  std::string out = "HVP3";
  out.push_back(static_cast<char>(t & 0xFF));
  out.push_back(static_cast<char>((t >> 8) & 0xFF));
  out.append(source.substr(0, t));
  out.append(image);
  return out;
}

std::optional<PosterBlob> decode_poster_blob(std::string_view b) {
  if (b.size() < 6 || b.substr(0, 4) != "HVP3") return std::nullopt;
  const size_t t = get_le(b, 4, 2);
  if (b.size() < 6 + t) return std::nullopt;
  std::string_view source = b.substr(6, t);
  if (!hv::utf8::valid(source)) return std::nullopt;
  // The image has no length of its own: it is whatever follows the source, possibly nothing.
  return PosterBlob{std::string(source), std::string(b.substr(6 + t))};
}

// Looks directly in the cache folder, not in its subfolders, for names such as
// "poster-frame-3.jpg".
void remove_stale_poster_frames(const CacheDirs& dirs) {
  if (!dirs.cache) return;
  std::error_code ec;
  fs::directory_iterator it(*dirs.cache, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("poster-frame", 0) == 0 && name.size() >= 4 &&
        name.compare(name.size() - 4, 4, ".jpg") == 0) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

// ------------------------------------------------------------ cleaning

namespace {
template <class F>
void for_each_entry(const std::optional<fs::path>& dir, F&& f) {
  if (!dir) return;
  // The paths are gathered before the first call, because the callbacks delete entries and that
  // could disturb a running directory iterator.
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (auto& p : entries) f(p);
}
}  // namespace

void clear_thumb_cache(const CacheDirs& dirs) {
  remove_stale_poster_frames(dirs);
  // Poster entries are removed whatever their name, while the thumbs folder loses only its ".ktb"
  // files.
  for_each_entry(dirs.posters_dir(), [](const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
  });
  for_each_entry(dirs.thumbs_dir(), [](const fs::path& p) {
    if (p.extension() != ".ktb") return;
    std::error_code ec;
    fs::remove(p, ec);
  });
}

void forget_thumbs(const CacheDirs& dirs, const std::string& path) {
  // The name is derived from the video's current size and time, so the video must still exist and
  // be unchanged for its file to be found.
  auto file = thumb_cache_file_path(dirs, path);
  if (!file) return;
  std::error_code ec;
  fs::remove(*file, ec);
}

// File names are hashes and say nothing about folders, so each file is opened to learn its source.
// The returned count covers thumbnail files only, not posters.
uint64_t forget_thumbs_under(const CacheDirs& dirs, const std::string& folder) {
  for_each_entry(dirs.posters_dir(), [&](const fs::path& p) {
    std::string bytes;
    std::optional<PosterBlob> blob;
    if (!hv::fs::read_file(p, bytes, kMaxCacheFileBytes)) blob = decode_poster_blob(bytes);
    // A file that cannot be read or decoded has no known source, so it is deleted too instead of
    // being left behind.
    if (!blob || path_is_under(blob->source, folder)) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  });
  uint64_t count = 0;
  for_each_entry(dirs.thumbs_dir(), [&](const fs::path& p) {
    if (p.extension() != ".ktb") return;
    auto c = read_thumb_cache_file(p);
    if (!c || path_is_under(c->source, folder)) {
      std::error_code ec;
      if (fs::remove(p, ec) && !ec) ++count;
    }
  });
  return count;
}

}  // namespace hv::thumbs
