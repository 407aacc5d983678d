#pragma once
// Text rules shared by parsers of headers, lists, tags and file formats:
// white space (ASCII, or Unicode in UTF-8) and ASCII letter case, which
// leaves every byte past 0x7F as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace hv::text {

// ASCII white space: space, tab, LF, VT, FF, CR.
bool is_space(char c);

// Without ASCII white space at either end.
std::string_view trim(std::string_view s);

// Without Unicode White_Space (U+0009..000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8 at
// either end; bytes that are not one of those sequences stay.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);
// Bytes of the one White_Space character that `s` starts with; 0 for none.
std::size_t unicode_space_length(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Equal when only ASCII letter case differs.
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);

}  // namespace hv::text
