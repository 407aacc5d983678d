/*
 * Tests whether a window shows enough on some monitor and otherwise works out a centred place for
 * it, by plain arithmetic on rectangles.
 */
#include "src/platform/window/screen_fit.h"

#include <algorithm>

namespace hv::window {

Point centred_on(const Rect& m, std::int32_t w, std::int32_t h) {
  // Half the spare room: 1920 and 1100 give 410. A window wider than the monitor gives 0, so its
  // left edge stays reachable.
  std::int64_t dx = std::max<std::int64_t>((std::int64_t(m.w) - w) / 2, 0);
  std::int64_t dy = std::max<std::int64_t>((std::int64_t(m.h) - h) / 2, 0);
  return {static_cast<std::int32_t>(m.x + dx), static_cast<std::int32_t>(m.y + dy)};
}

std::optional<Point> ensure_window_on_screen(const Rect& win, const std::vector<Rect>& monitors,
                                             const std::optional<Rect>& primary) {
  std::int64_t x = win.x, y = win.y, w = win.w, h = win.h;
  for (const Rect& m : monitors) {
    // Summed in 64 bits, so large coordinates cannot overflow. A window at x 1850 on a monitor
    // ending at 1920 overlaps by 70, too little; rectangles that do not meet give a negative
    // number.
    std::int64_t across = std::min(x + w, std::int64_t(m.x) + m.w) - std::max<std::int64_t>(m.x, x);
    std::int64_t down = std::min(y + h, std::int64_t(m.y) + m.h) - std::max<std::int64_t>(m.y, y);
    if (across >= std::min<std::int64_t>(w, 100) && down >= std::min<std::int64_t>(h, 100)) return std::nullopt;
  }
  if (!primary) return std::nullopt;
  return centred_on(*primary, win.w, win.h);
}

}  // namespace hv::window
