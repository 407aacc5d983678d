/*
 * Tests font file extensions and words the error for a failed font directory.
 */
#include "src/app/font_files.h"

#include "base/text/text.h"

namespace hv::app {

bool is_font_file_extension(std::string_view ext) {
  // The extension comes without its dot: ".ttf" has four characters and fails.
  if (ext.size() != 3) return false;
  const std::string lower = hv::text::ascii_lower(ext);
  return lower == "ttf" || lower == "otf" || lower == "ttc" || lower == "otc";
}

std::string font_dir_create_error(const std::error_code& error) {
  return "cannot create custom font directory: " + error.message();
}

}  // namespace hv::app
