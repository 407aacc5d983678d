// Rules applied to lists before they are written or pruned: the order of the
// custom subtitle fonts and the filters over the two cache-folder listings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/json/codec.h"

namespace hv::records {

// One custom subtitle font file.
struct SubtitleFont {
  std::string name;                   // the file's name
  std::vector<std::string> families;  // its family names, possibly none
};

// By first family name (the file name when there is none), then by file
// name, both fully lower-cased and compared as UTF-8 bytes.
bool subtitle_font_less(const SubtitleFont& a, const SubtitleFont& b);

struct CacheEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t write_time = 0;  // 100 ns units since 1601-01-01 UTC
};

// One step of a folder listing; listing_error is the step's failure.
// Thumbnail cache: entries whose extension is exactly "ktb".
std::optional<CacheEntry> thumb_cache_entry_info(const std::filesystem::directory_entry& entry,
                                                 std::error_code listing_error);
// Prepared-track cache: regular files (links followed) other than keep.
std::optional<CacheEntry> track_cache_entry_info(const std::filesystem::directory_entry& entry,
                                                 std::error_code listing_error,
                                                 const std::filesystem::path& keep);

}  // namespace hv::records

HV_JSON_WRITE_CODEC(hv::records::SubtitleFont);
