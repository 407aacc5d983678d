#pragma once
// On-disk caches of the seek-bar storyboards (".ktb") and of posters
// (".hvp"): their keys and file names, the storyboard file format, the size
// limit of the thumbs folder, the private-path list and the cleaning commands.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hv::thumbs {

// The application cache folder (from app_dir) or none when it could not be
// resolved. The subfolders are created when first needed.
struct CacheDirs {
  std::optional<std::filesystem::path> cache;
  std::string cache_error;  // why there is none, as app_dir reported it

  std::optional<std::filesystem::path> thumbs_dir() const;
  std::optional<std::filesystem::path> posters_dir() const;
};

// SipHash-1-3 under the all-zero key.
uint64_t siphash13(std::string_view bytes);
// SipHash with c compression and d finalisation rounds under (k0, k1).
uint64_t siphash(std::string_view bytes, uint64_t k0, uint64_t k1, int c, int d);
// 16 lower-case hexadecimal digits.
std::string key_hex(uint64_t key);

// slot -> (frame time, JPEG)
using ThumbMap = std::unordered_map<uint32_t, std::pair<double, std::string>>;

struct ThumbCacheContents {
  std::string source;
  double interval = 0;
  ThumbMap thumbs;
};

inline constexpr uint64_t kThumbFolderCap = 268'435'456;  // 256 MiB

// Key over the path, a 0xFF byte, the size and the modification second.
std::optional<std::filesystem::path> thumb_cache_file_path(const CacheDirs& dirs,
                                                           const std::string& video_path);
std::optional<ThumbCacheContents> parse_thumb_cache(std::string_view bytes);
std::optional<ThumbCacheContents> read_thumb_cache_file(const std::filesystem::path& file);
// The file of `source`, read only when its stored source is that same path:
// two paths may share a key, and a picture of another file must not show.
std::optional<ThumbCacheContents> read_thumb_cache_for(const std::filesystem::path& file,
                                                       const std::string& source);
std::string encode_thumb_cache(const std::string& source, double interval, const ThumbMap& thumbs);
// Written through a temporary file and a rename, then the folder is trimmed.
// Failures are silent.
void write_thumb_cache_file(const std::filesystem::path& file, const std::string& source,
                            double interval, const ThumbMap& thumbs);

struct ThumbCacheFileInfo {
  int64_t modified;  // last-write time, 100 ns units since 1601
  uint64_t size;
  std::filesystem::path path;
};
// Every ".ktb" entry of the folder with its size and time.
std::vector<ThumbCacheFileInfo> collect_thumb_cache_files(const std::filesystem::path& folder);
// Deletes the oldest cache files until the folder holds at most `cap` bytes,
// never `keep`.
void trim_thumb_folder(const std::filesystem::path& folder, const std::filesystem::path& keep,
                       uint64_t cap = kThumbFolderCap);

std::optional<std::filesystem::path> poster_file_path(const CacheDirs& dirs, const std::string& id);

// Private paths: files under these folders (or every file, with `all`) leave
// nothing on disk.
void set_private_paths(std::vector<std::string> paths, bool all);
bool is_private_path(const std::string& path);
bool path_is_under(const std::string& path, const std::string& folder);
std::string path_compare_form(const std::string& s);

// Poster files: "HVP3", u16 source length, source, JPEG.
struct PosterBlob {
  std::string source;
  std::string image;
};
std::string encode_poster_blob(std::string_view source, std::string_view image);
std::optional<PosterBlob> decode_poster_blob(std::string_view bytes);

// Leftover screenshot files of poster capture ("poster-frame*.jpg") in the
// cache folder.
void remove_stale_poster_frames(const CacheDirs& dirs);

// Cleaning commands. They walk folders: run them off the main thread.
void clear_thumb_cache(const CacheDirs& dirs);
void forget_thumbs(const CacheDirs& dirs, const std::string& path);
uint64_t forget_thumbs_under(const CacheDirs& dirs, const std::string& folder);

}  // namespace hv::thumbs
