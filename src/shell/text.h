#pragma once
// ASCII case rules of shell registration, and UTF-8 checks.
#include <string>
#include <string_view>

namespace hv::shell {

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequal(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);
bool is_valid_utf8(std::string_view s);

}  // namespace hv::shell
