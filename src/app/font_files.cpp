#include "src/app/font_files.h"

namespace hv::app {

bool is_font_file_extension(std::string_view ext) {
  if (ext.size() != 3) return false;
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "ttf" || lower == "otf" || lower == "ttc" || lower == "otc";
}

std::string font_dir_create_error(const std::error_code& error) {
  return "cannot create custom font directory: " + error.message();
}

}  // namespace hv::app
