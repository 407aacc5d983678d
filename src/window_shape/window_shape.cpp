#include "src/window_shape/window_shape.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace hv::window_shape {
namespace {

std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

bool moves_left(Edge e) { return e == Edge::left || e == Edge::top_left || e == Edge::bottom_left; }
bool moves_top(Edge e) { return e == Edge::top || e == Edge::top_left || e == Edge::top_right; }

Platform& platform_slot() {
  static Platform* p = new Platform;
  return *p;
}

}  // namespace

std::int32_t round_i32(double v) { return saturate(std::round(v)); }
std::int32_t trunc_i32(double v) { return saturate(std::trunc(v)); }

RectI sizing_rule(RectI r, Edge edge, double a, Size frame, Size min_track) {
  const std::int32_t fw = frame.w, fh = frame.h;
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
  const std::int32_t w = round_i32(std::max({candidate, static_cast<double>(mw), static_cast<double>(mh) * a}));
  const std::int32_t h = std::max<std::int64_t>(round_i32(w / a), mh);
  const std::int32_t ow = w + fw, oh = h + fh;
  RectI out = r;
  if (moves_left(edge)) out.left = r.right - ow;
  else out.right = r.left + ow;
  if (moves_top(edge)) out.top = r.bottom - oh;
  else out.bottom = r.top + oh;
  return out;
}

double ease_in_out_cubic(double p) {
  double t = std::clamp(p, 0.0, 1.0);
  if (t < 0.5) return 4 * t * t * t;
  double u = 2 - 2 * t;
  return 1 - u * u * u / 2;
}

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
  const std::uint64_t my = gen.fetch_add(1) + 1;
  std::optional<RectD> start = ops.read();
  if (!start) return false;
  const auto begin = ops.now();
  const double duration = ms / 1000.0;
  for (;;) {
    if (gen.load() != my) return true;
    double p = 1;
    if (duration > 0) {
      double elapsed = std::chrono::duration<double>(ops.now() - begin).count();
      p = std::min(1.0, elapsed / duration);
    }
    double e = ease_in_out_cubic(p);
    RectD r = glide_step(*start, target, e);
    RectD whole{static_cast<double>(trunc_i32(r.x)), static_cast<double>(trunc_i32(r.y)),
                static_cast<double>(trunc_i32(r.width)), static_cast<double>(trunc_i32(r.height))};
    if (!ops.place(whole)) return false;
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
  if (pf.set_aspect) pf.set_aspect(label, aspect_of(width, height) > 0 ? width : 0, aspect_of(width, height) > 0 ? height : 0);
}

void resize_started() {
  if (!state().resize_active.exchange(true) && platform().emit) platform().emit("halvane://window-resizing", "true");
}

void resize_ended() {
  if (state().resize_active.exchange(false) && platform().emit) platform().emit("halvane://window-resizing", "false");
}

}  // namespace hv::window_shape
