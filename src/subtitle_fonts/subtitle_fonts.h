#pragma once
// The folder of custom subtitle fonts that libmpv is pointed at: listing its
// fonts with their family names, and adding a checked copy of a font file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json/result.h"
#include "src/records/listing.h"

namespace hv::subtitle_fonts {

inline constexpr std::uint64_t kMaxFontBytes = 104'857'600;
inline constexpr std::uint32_t kMaxCollectionFonts = 64;
inline constexpr std::uint64_t kMaxNameTable = 1'048'576;

// "ttf", "otf", "ttc" or "otc", ASCII case-insensitive.
bool is_font_file_extension(std::string_view ext);
// A bare file name with a font extension ("ttf", "otf", "ttc", "otc").
bool is_font_file_name(std::string_view name);
std::string font_dir_create_error(const std::error_code& error);

// "<data>/subtitle-fonts", created with its parents.
hv::json::Result<std::filesystem::path> font_dir(const std::filesystem::path& data_dir);

// The distinct family names of the fonts in an open file (descriptor), in
// font order. Never fails: what cannot be read gives fewer names.
std::vector<std::string> read_font_families(int fd);

// The folder's font files with their families, sorted.
hv::json::Result<std::vector<hv::records::SubtitleFont>> list_custom_fonts(const std::filesystem::path& folder);

// Copies `source` into `folder` under its own file name, never over an
// existing file. Short keys "font_invalid", "font_size", "font_exists" for
// the page to translate; other failures in words.
hv::json::Result<hv::records::SubtitleFont> install_custom_font(const std::string& source,
                                                                const std::filesystem::path& folder);

}  // namespace hv::subtitle_fonts
