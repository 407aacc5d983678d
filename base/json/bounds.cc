/*
 * Scans untrusted JSON text once, tracking only the nesting depth and whether it is inside a
 * string.
 */
#include "base/json/bounds.h"

namespace hv::json {

std::optional<std::string> outside_json_refused(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return std::string("a text holds U+0000");
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        ++i;
        if (text[i] == 'u' && text.substr(i + 1, 4) == "0000") return std::string("a text holds U+0000");
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return "nested deeper than " + std::to_string(max_depth) + " levels";
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps a stray closer from wrapping the unsigned count.
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace hv::json
