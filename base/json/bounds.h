#pragma once
// Bounds on JSON text from outside (a page, a peer) before anything reads it:
// nesting that a recursive reader or writer would follow into a stack
// overflow, and NUL, which C interfaces read as the text's end.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hv::json {

inline constexpr std::size_t kMaxOutsideDepth = 64;

// Why `text` is refused: arrays and objects nested deeper than `max_depth`,
// or a NUL (raw, or as the escape \u0000 in a string). Nothing when it
// passes. The scan is linear and keeps no stack; it does not check that the
// text is valid JSON otherwise.
std::optional<std::string> outside_json_refused(std::string_view text, std::size_t max_depth = kMaxOutsideDepth);

}  // namespace hv::json
