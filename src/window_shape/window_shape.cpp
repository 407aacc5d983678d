/*
 * Holds a window to a locked aspect, moves it along an eased path, and turns bare size changes
 * into one start and one end report. window_resized keeps the first and newest rectangles in
 * Watched and arms a delayed quiet_after; resize_ended then derives the dragged edge and places
 * what sizing_rule returns. Glides run in frame_glide, where a shared generation number lets a
 * newer one stop an older one. Both paths reach the window through the Platform callbacks, read
 * without a lock, so set_platform has to come first.
 */
#include "src/window_shape/window_shape.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace hv::window_shape {
namespace {

// NaN is tested first because clamp would pass it through, and converting NaN or an out-of-range
// double to an integer is undefined.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

bool moves_left(Edge e) { return e == Edge::left || e == Edge::top_left || e == Edge::bottom_left; }
bool moves_top(Edge e) { return e == Edge::top || e == Edge::top_left || e == Edge::top_right; }

// Allocated once and not destroyed, so calls made while the process exits still find it.
Platform& platform_slot() {
  static Platform* p = new Platform;
  return *p;
}

}  // namespace

std::int32_t round_i32(double v) { return saturate(std::round(v)); }
std::int32_t trunc_i32(double v) { return saturate(std::trunc(v)); }

// Works on the client size and adds the frame back at the end. With aspect 2, no frame and no
// minimum, a right-edge drag to 1000 by 600 gives 1000 by 500, while a corner drag takes the
// larger width, max(1000, 1200), and gives 1200 by 600.
RectI sizing_rule(RectI r, Edge edge, double a, Size frame, Size min_track) {
  const std::int32_t fw = frame.w, fh = frame.h;
  // Keeps a client side at 1 or more even when the frame is larger than the rectangle; the 64-bit
  // type keeps differences of extreme coordinates from overflowing.
  auto at_least_one = [](std::int64_t v) { return v < 2 ? std::int64_t{1} : v; };
  const std::int64_t mw = at_least_one(std::int64_t{std::max(min_track.w, 0)} - fw);
  const std::int64_t mh = at_least_one(std::int64_t{std::max(min_track.h, 0)} - fh);
  const std::int64_t cw = at_least_one(std::int64_t{r.right} - r.left - fw);
  const std::int64_t ch = at_least_one(std::int64_t{r.bottom} - r.top - fh);
  double candidate = 0;
  switch (edge) {
    case Edge::left:
    case Edge::right:
      candidate = static_cast<double>(cw);
      break;
    case Edge::top:
    case Edge::bottom:
      candidate = static_cast<double>(ch) * a;
      break;
    default:
      candidate = std::max(static_cast<double>(cw), static_cast<double>(ch) * a);
  }
  // The minimum height is turned into a width, so one number satisfies both minimums: 300 by 200
  // at aspect 2 needs max(300, 400) = 400.
  const std::int32_t w = round_i32(std::max({candidate, static_cast<double>(mw), static_cast<double>(mh) * a}));
  // Rounding the width can lose the minimum height again: at aspect 0.4 a height of 6 gives width
  // 2.4, rounded to 2, which maps back to 5.
  const std::int32_t h = std::max<std::int64_t>(round_i32(w / a), mh);
  const std::int32_t ow = w + fw, oh = h + fh;
  RectI out = r;
  if (moves_left(edge)) out.left = r.right - ow;
  else out.right = r.left + ow;
  if (moves_top(edge)) out.top = r.bottom - oh;
  else out.bottom = r.top + oh;
  return out;
}

// Two mirrored cubics that meet at 0.5: p = 0.25 gives 0.0625 and p = 0.75 gives 0.9375.
double ease_in_out_cubic(double p) {
  double t = std::clamp(p, 0.0, 1.0);
  if (t < 0.5) return 4 * t * t * t;
  double u = 2 - 2 * t;
  return 1 - u * u * u / 2;
}

// The position comes from the already rounded size, which keeps the centre on its curve. From x 0,
// width 100 to x 100, width 200 at e = 0.5, the width is 150, the centre 125 and x 50.
RectD glide_step(const RectD& s, const RectD& t, double e) {
  if (e >= 1) return t;
  auto axis = [e](double sp, double ss, double tp, double ts, double& pos, double& size) {
    size = std::round(ss + (ts - ss) * e);
    double sc = sp + ss / 2, tc = tp + ts / 2;
    double c = sc + (tc - sc) * e;
    pos = std::round(c - size / 2);
  };
  RectD out;
  axis(s.x, s.width, t.x, t.width, out.x, out.width);
  axis(s.y, s.height, t.y, t.height, out.y, out.height);
  return out;
}

State& state() {
  static State* s = new State;
  return *s;
}

double aspect_of(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return 0;
  return static_cast<double>(width) / static_cast<double>(height);
}

bool frame_glide(const RectD& target, std::uint32_t ms, const GlideOps& ops) {
  auto& gen = state().glide_generation;
  // Taking a number retires any glide still running: it sees the mismatch before its next place
  // and returns true.
  const std::uint64_t my = gen.fetch_add(1) + 1;
  std::optional<RectD> start = ops.read();
  if (!start) return false;
  const auto begin = ops.now();
  const double duration = ms / 1000.0;
  for (;;) {
    if (gen.load() != my) return true;
    // A zero duration keeps p at 1, so the target is placed at once.
    double p = 1;
    if (duration > 0) {
      double elapsed = std::chrono::duration<double>(ops.now() - begin).count();
      p = std::min(1.0, elapsed / duration);
    }
    double e = ease_in_out_cubic(p);
    RectD r = glide_step(*start, target, e);
    // The last step returns the target unrounded, so fractions are cut here.
    RectD whole{static_cast<double>(trunc_i32(r.x)), static_cast<double>(trunc_i32(r.y)),
                static_cast<double>(trunc_i32(r.width)), static_cast<double>(trunc_i32(r.height))};
    if (!ops.place(whole)) return false;
    // Tested after the place, so the target itself is placed before the glide ends.
    if (p >= 1) return true;
    ops.sleep(std::chrono::milliseconds(8));
  }
}

void set_platform(Platform p) { platform_slot() = std::move(p); }
const Platform& platform() { return platform_slot(); }

bool window_frame_glide(const std::string& label, const RectD& target, std::uint32_t ms, int* steps) {
  const Platform& pf = platform();
  if (!pf.on_ui || !pf.read || !pf.place) return false;
  GlideOps ops;
  // The lambdas capture locals by reference, which holds because frame_glide finishes before this
  // function returns. An unreachable UI thread and an unreadable window both come out as no
  // rectangle.
  ops.read = [&]() -> std::optional<RectD> {
    std::optional<RectD> r;
    if (!pf.on_ui([&] { r = pf.read(label); })) return std::nullopt;
    return r;
  };
  ops.place = [&](const RectD& r) {
    if (steps) ++*steps;
    return pf.on_ui([&] { pf.place(label, r); });
  };
  ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  ops.now = [] { return std::chrono::steady_clock::now(); };
  return frame_glide(target, ms, ops);
}

void window_shape_lock(const std::string& label, std::uint32_t width, std::uint32_t height) {
  state().lock_aspect.store(aspect_of(width, height), std::memory_order_relaxed);
  const Platform& pf = platform();
  // One zero side frees the aspect, so 1920 by 0 is passed on as 0 and 0.
  if (pf.set_aspect) pf.set_aspect(label, aspect_of(width, height) > 0 ? width : 0, aspect_of(width, height) > 0 ? height : 0);
}

void resize_started() {
  // The exchange lets just the call that flips the flag emit, so repeated starts give one event.
  if (!state().resize_active.exchange(true) && platform().emit) platform().emit("halvane://window-resizing", "true");
}

// A side counts as dragged when it moved and its opposite stayed: left going from 0 to 20 with
// right still 100 gives the left edge. If both sides of an axis moved and the size changed, right
// or bottom is assumed.
std::optional<Edge> dragged_edge(RectI b, RectI a) {
  const bool wide = (a.right - a.left) != (b.right - b.left);
  const bool tall = (a.bottom - a.top) != (b.bottom - b.top);
  const bool left = a.left != b.left && a.right == b.right;
  const bool top = a.top != b.top && a.bottom == b.bottom;
  if (wide && tall) {
    if (left) return top ? Edge::top_left : Edge::bottom_left;
    return top ? Edge::top_right : Edge::bottom_right;
  }
  if (wide) return left ? Edge::left : Edge::right;
  if (tall) return top ? Edge::top : Edge::bottom;
  return std::nullopt;
}

namespace {

// The live resize being watched; UI thread only.
struct Watched {
  bool on = false;
  std::string label;
  // The rectangle before the first change and the newest one; comparing them tells the dragged
  // edge.
  RectI start, last;
  std::uint64_t changes = 0;
  bool page = false;  // the page started it and reports its end
};
Watched& watched() {
  static Watched* w = new Watched;
  return *w;
}

bool within_a_pixel(RectI a, RectI b) {
  auto near = [](std::int32_t x, std::int32_t y) { return x - y <= 1 && y - x <= 1; };
  return near(a.left, b.left) && near(a.top, b.top) && near(a.right, b.right) && near(a.bottom, b.bottom);
}

// The size the drag left, held to the locked aspect.
void hold_aspect(const std::string& label, RectI start, RectI last) {
  const double a = state().lock_aspect.load(std::memory_order_relaxed);
  const Platform& pf = platform();
  if (!(a > 0) || !pf.place || (pf.fills_screen && pf.fills_screen(label))) return;
  std::optional<Edge> edge = dragged_edge(start, last);
  if (!edge) return;
  const Size min = pf.min_size ? pf.min_size(label) : Size{};
  // Our windows draw no frame: the outer rectangle is the client area.
  const RectI want = sizing_rule(last, *edge, a, Size{0, 0}, min);
  // Rounding alone can cause such a difference: 1001 by 500 at aspect 2 asks for height 501, and
  // the window is left as it is.
  if (within_a_pixel(want, last)) return;
  pf.place(label, RectD{double(want.left), double(want.top), double(want.right - want.left),
                        double(want.bottom - want.top)});
}

// Each change the page did not start arms its own delayed check. After three quick changes, the
// checks carrying 1 and 2 find the count at 3 and do nothing.
void quiet_after(std::uint64_t changes) {
  const Watched& w = watched();
  if (w.on && !w.page && w.changes == changes) resize_ended();
}

}  // namespace

void resize_ended() {
  Watched& w = watched();
  if (w.on) {
    // Cleared before the window is placed, so a quiet check that runs meanwhile finds no watch to
    // end.
    w.on = false;
    hold_aspect(w.label, w.start, w.last);
  }
  if (state().resize_active.exchange(false) && platform().emit) platform().emit("halvane://window-resizing", "false");
}

void window_resized(const std::string& label, RectI before, RectI now) {
  Watched& w = watched();
  const Platform& pf = platform();
  if (!w.on) {
    // A resize the page started reports its own start and end.
    const bool page = state().resize_active.load();
    // Without a timer nothing here could notice the end, so the resize is not started.
    if (!page && !pf.after) return;
    w = Watched{true, label, before, now, 0, page};
    if (!page) resize_started();
  }
  w.last = now;
  const std::uint64_t changes = ++w.changes;
  // A page-started resize gets no timer; it can get here with `after` unset.
  if (!w.page) pf.after(kResizeQuiet, [changes] { quiet_after(changes); });
}


}  // namespace hv::window_shape
