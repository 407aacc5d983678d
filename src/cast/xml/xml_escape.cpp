#include "src/cast/xml/xml_escape.h"

namespace hv::cast {

std::string xml_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass gives what the three passes "&", then "<", then ">" give.
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

}  // namespace hv::cast
