#pragma once
// Character data for XML element content: "&", "<" and ">" escaped, quotes
// left alone (not fit for attribute values).
#include <string>
#include <string_view>

namespace hv::cast {

std::string xml_escape_text(std::string_view text);

}  // namespace hv::cast
