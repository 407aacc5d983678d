#pragma once
// Small helpers the subtitle-font code shares.
#include <string>
#include <string_view>
#include <system_error>

namespace hv::app {

// "ttf", "otf", "ttc" or "otc", ASCII case-insensitive.
bool is_font_file_extension(std::string_view ext);
std::string font_dir_create_error(const std::error_code& error);

}  // namespace hv::app
