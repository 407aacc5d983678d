#pragma once
// The desktop's MIME types for the extensions the program registers.
#include <string_view>
#include <vector>

namespace hv::shell {

// The MIME types a file of extension `ext` (ASCII case ignored) carries in
// the shared MIME database, most specific first; empty when unknown.
std::vector<std::string_view> mime_types_for_extension(std::string_view ext);

}  // namespace hv::shell
