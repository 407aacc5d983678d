#pragma once
// Text in a named encoding turned into UTF-8. Labels are those of the web's
// encoding standard (any case, white space around them ignored); the
// converters are the C library's.
#include <optional>
#include <string>
#include <string_view>

namespace hv::text {

// The encoding a label names, as the standard's name ("windows-1252" for
// "latin1"); none for a label it does not know.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// `bytes` in the encoding of that standard name as UTF-8; malformed or cut
// sequences become U+FFFD. A leading byte-order mark of the encoding is
// dropped. An unknown name is read as UTF-8.
std::string decode_encoding(std::string_view bytes, std::string_view encoding);

}  // namespace hv::text
