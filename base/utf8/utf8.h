#pragma once
// The one UTF-8 check of the program: strict (no overlong forms, no
// surrogates, nothing past U+10FFFF), and its encoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::utf8 {

// Length of the valid sequence starting at s[i] (i < s.size()), or 0.
std::size_t sequence_length(std::string_view s, std::size_t i);

bool valid(std::string_view s);

// Each maximal invalid part becomes one U+FFFD.
std::string lossy(std::string_view s);

// Appends the code point's bytes; a surrogate or a value past U+10FFFF
// appends U+FFFD, so that the text stays valid.
void append(std::string& out, std::uint32_t cp);

// UTF-16 code units, two bytes each (an odd last byte is ignored), as UTF-8;
// nothing when a surrogate is unpaired.
std::optional<std::string> from_utf16(std::string_view bytes, bool little_endian);

}  // namespace hv::utf8
