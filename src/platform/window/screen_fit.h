#pragma once
// Placement rules for windows, as pure functions the window layer applies.
#include <cstdint>
#include <optional>
#include <vector>

namespace hv::window {

struct Rect {
  std::int32_t x = 0, y = 0;
  std::int32_t w = 0, h = 0;
};
struct Point {
  std::int32_t x = 0, y = 0;
};

// Where to move a window that is not visible enough on any monitor: each
// direction must overlap some monitor by min(own size, 100). Nothing when it
// is visible enough or there is no primary monitor; otherwise centred on the
// primary monitor, clamped to its top-left corner.
std::optional<Point> ensure_window_on_screen(const Rect& window, const std::vector<Rect>& monitors,
                                             const std::optional<Rect>& primary);

// The top-left corner that centres a `w` by `h` window on `monitor`.
Point centred_on(const Rect& monitor, std::int32_t w, std::int32_t h);

}  // namespace hv::window
