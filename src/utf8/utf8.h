#pragma once
// The one UTF-8 check of the program: strict (no overlong forms, no
// surrogates, nothing past U+10FFFF).
#include <cstddef>
#include <string>
#include <string_view>

namespace hv::utf8 {

// Length of the valid sequence starting at s[i] (i < s.size()), or 0.
std::size_t sequence_length(std::string_view s, std::size_t i);

bool valid(std::string_view s);

// Each maximal invalid part becomes one U+FFFD.
std::string lossy(std::string_view s);

}  // namespace hv::utf8
