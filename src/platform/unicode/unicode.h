#pragma once
// Text operations that need the toolkit's Unicode tables.
#include <string>
#include <string_view>

namespace hv::unicode {

// The full Unicode lower-case mapping of UTF-8 text; text that is not valid
// UTF-8 comes back unchanged.
std::string lower(std::string_view text);

}  // namespace hv::unicode
