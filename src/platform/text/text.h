#pragma once
// Text operations that need the toolkit's Unicode tables.
#include <string>
#include <string_view>

namespace hv::text {

// The full Unicode lower-case mapping of UTF-8 text; text that is not valid
// UTF-8 comes back unchanged.
std::string lower_utf8(std::string_view text);

}  // namespace hv::text
