#pragma once
// ASCII case rules of shell registration.
#include <string>
#include <string_view>

namespace hv::shell {

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequal(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

}  // namespace hv::shell
