#include "src/window_shape/window_shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace hv::window_shape;

namespace {

const double A = 1920.0 / 1080.0;
const Size frame{16, 39};
const Size min_track{496, 359};

TEST(SizingRule, Examples) {
  struct Case {
    const char* what;
    RectI proposed;
    Edge edge;
    RectI expected;
  };
  const Case cases[] = {
      // Right edge: client 1000 x 562.5 -> 563; the bottom follows, the top stays.
      {"right edge", {100, 100, 1116, 739}, Edge::right, {100, 100, 1116, 702}},
      // Top edge to a client height of 300: width 568.9 -> 569, height 320; the bottom stays.
      {"top edge", {100, 400, 700, 739}, Edge::top, {100, 739 - (320 + 39), 100 + 569 + 16, 739}},
      // Left edge: the right side stays.
      {"left edge", {200, 100, 1116, 739}, Edge::left, {1116 - (900 + 16), 100, 1116, 100 + 506 + 39}},
      // A corner wider but less tall keeps the width.
      {"corner, wider", {100, 100, 1316, 600}, Edge::bottom_right, {100, 100, 1316, 100 + 675 + 39}},
      // Taller but narrower: the width comes from the height.
      {"corner, taller", {100, 100, 700, 1000}, Edge::bottom_right, {100, 100, 100 + 1531 + 16, 1000}},
      // The top-left corner moves the top and the left side.
      {"top-left corner", {300, 300, 1116, 739}, Edge::top_left, {1116 - (800 + 16), 739 - (450 + 39), 1116, 739}},
      // Below the minimum: the minimum box of the aspect.
      {"too small", {100, 100, 200, 200}, Edge::bottom, {100, 100, 100 + 569 + 16, 100 + 320 + 39}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sizing_rule(c.proposed, c.edge, A, frame, min_track), c.expected) << c.what;
  }
}

TEST(SizingRule, RoundingAndSaturation) {
  EXPECT_EQ(round_i32(562.5), 563);
  EXPECT_EQ(round_i32(-2.5), -3);
  EXPECT_EQ(round_i32(std::nan("")), 0);
  EXPECT_EQ(round_i32(1e12), 2147483647);
  EXPECT_EQ(trunc_i32(-1.9), -1);
  EXPECT_EQ(trunc_i32(1e12), 2147483647);
}

TEST(ShapeLock, ZeroSideFreesTheAspect) {
  EXPECT_DOUBLE_EQ(aspect_of(1920, 1080), A);
  EXPECT_EQ(aspect_of(0, 1080), 0);
  EXPECT_EQ(aspect_of(1920, 0), 0);
}

TEST(Glide, EaseInOutCubic) {
  EXPECT_DOUBLE_EQ(ease_in_out_cubic(0.25), 0.0625);
  EXPECT_DOUBLE_EQ(ease_in_out_cubic(0.5), 0.5);
  EXPECT_DOUBLE_EQ(ease_in_out_cubic(0.75), 0.9375);
  EXPECT_DOUBLE_EQ(ease_in_out_cubic(-1), 0);
  EXPECT_DOUBLE_EQ(ease_in_out_cubic(2), 1);
}

TEST(Glide, StepsAlongTheCurve) {
  RectD from{100, 100, 800, 450}, to{0, 0, 1600, 900};
  struct Case {
    double e;
    RectD expected;
  };
  const Case cases[] = {
      {0.0625, {94, 94, 850, 478}},
      {0.5, {50, 50, 1200, 675}},
      {0.9375, {6, 6, 1550, 872}},
      {1, {0, 0, 1600, 900}},
  };
  for (const Case& c : cases) EXPECT_EQ(glide_step(from, to, c.e), c.expected) << c.e;
  // The last step is the target as given.
  EXPECT_EQ(glide_step(from, {0.7, 0.2, 100.9, 50.5}, 1), (RectD{0.7, 0.2, 100.9, 50.5}));
}

// A window that glides on a clock the test moves.
struct FakeWindow {
  std::optional<RectD> rect = RectD{100, 100, 800, 450};
  std::vector<RectD> placed;
  std::chrono::steady_clock::time_point t{};
  std::function<void()> on_sleep;
  GlideOps ops() {
    GlideOps o;
    o.read = [this] { return rect; };
    o.place = [this](const RectD& r) {
      placed.push_back(r);
      rect = r;
      return true;
    };
    o.sleep = [this](std::chrono::milliseconds d) {
      t += d;
      if (on_sleep) on_sleep();
    };
    o.now = [this] { return t; };
    return o;
  }
};

TEST(Glide, ZeroDurationIsOnePlaceAtTheTarget) {
  FakeWindow w;
  EXPECT_TRUE(frame_glide({10.9, 20.2, 640.7, 360}, 0, w.ops()));
  ASSERT_EQ(w.placed.size(), 1u);
  EXPECT_EQ(w.placed[0], (RectD{10, 20, 640, 360}));  // truncated
}

TEST(Glide, RunsToTheTargetInEightMillisecondSteps) {
  FakeWindow w;
  EXPECT_TRUE(frame_glide({0, 0, 1600, 900}, 240, w.ops()));
  ASSERT_EQ(w.placed.size(), 31u);  // at 0, 8, ..., 240 ms
  EXPECT_EQ(w.placed.front(), (RectD{100, 100, 800, 450}));
  EXPECT_EQ(w.placed.back(), (RectD{0, 0, 1600, 900}));
}

TEST(Glide, AnUnreadableWindowAnswersFalse) {
  FakeWindow w;
  w.rect.reset();
  EXPECT_FALSE(frame_glide({0, 0, 10, 10}, 100, w.ops()));
  EXPECT_TRUE(w.placed.empty());
  FakeWindow gone;
  GlideOps o = gone.ops();
  o.place = [](const RectD&) { return false; };
  EXPECT_FALSE(frame_glide({0, 0, 10, 10}, 100, o));
}

TEST(Glide, ANewerGlideTakesOver) {
  FakeWindow w;
  int sleeps = 0;
  w.on_sleep = [&] {
    // Halfway through, another glide starts (its own run ends at once).
    if (++sleeps == 15) {
      FakeWindow other;
      EXPECT_TRUE(frame_glide({5, 5, 50, 50}, 0, other.ops()));
    }
  };
  EXPECT_TRUE(frame_glide({0, 0, 1600, 900}, 240, w.ops()));
  EXPECT_EQ(w.placed.size(), 15u);
  EXPECT_NE(w.placed.back(), (RectD{0, 0, 1600, 900}));
}

TEST(LiveResize, TheEdgeFromTheSidesThatMoved) {
  struct Case {
    RectI before, after;
    std::optional<Edge> edge;
  } cases[] = {
      {{0, 0, 100, 100}, {0, 0, 150, 100}, Edge::right},
      {{0, 0, 100, 100}, {-50, 0, 100, 100}, Edge::left},
      {{0, 0, 100, 100}, {0, 0, 100, 130}, Edge::bottom},
      {{0, 0, 100, 100}, {0, -30, 100, 100}, Edge::top},
      {{0, 0, 100, 100}, {0, 0, 150, 130}, Edge::bottom_right},
      {{0, 0, 100, 100}, {-50, -30, 100, 100}, Edge::top_left},
      {{0, 0, 100, 100}, {-50, 0, 100, 130}, Edge::bottom_left},
      {{0, 0, 100, 100}, {0, -30, 150, 100}, Edge::top_right},
      {{0, 0, 100, 100}, {40, 40, 140, 140}, std::nullopt},  // moved, same size
  };
  for (const auto& c : cases) EXPECT_EQ(dragged_edge(c.before, c.after), c.edge) << c.after.left << "," << c.after.top;
}

// The window manager's resize, as the window layer hands its size changes
// in: one start, one end after the last change, and the size it left held
// to the locked aspect by the sizing rule.
TEST(LiveResize, ConfigureChangesStartAndEndOneResize) {
  struct Case {
    const char* what;
    std::uint32_t lock_w, lock_h;
    bool page_drag;  // the page started it: it reports its own end
    std::vector<RectI> sizes;  // the first is where it started
    std::optional<RectD> placed;
    std::vector<std::string> sent;
    bool fills_screen = false;
  };
  const std::vector<std::string> both = {"halvane://window-resizing true", "halvane://window-resizing false"};
  const Case cases[] = {
      {"free", 0, 0, false, {{0, 0, 800, 450}, {0, 0, 900, 450}, {0, 0, 1000, 450}}, std::nullopt, both},
      // Right edge to 1160 wide: 1160 / 1.777 = 652.5 -> 653 tall.
      {"locked, aspect lost", 1920, 1080, false, {{100, 100, 1060, 640}, {100, 100, 1160, 640}, {100, 100, 1260, 640}},
       RectD{100, 100, 1160, 653}, both},
      {"locked, aspect kept", 1920, 1080, false, {{0, 0, 1600, 900}, {0, 0, 1440, 810}, {0, 0, 1280, 720}},
       std::nullopt, both},
      // Left edge below the minimum (480 x 320): the right side stays.
      {"locked, too small", 16, 9, false, {{500, 0, 1300, 450}, {900, 0, 1300, 450}}, RectD{1300 - 569, 0, 569, 320},
       both},
      // The page's own drag ends when the page says; its size is held the same way.
      {"the page's own drag", 16, 9, true, {{0, 0, 800, 450}, {0, 0, 900, 450}}, RectD{0, 0, 900, 506}, both},
      // Maximized by the window manager: its size stays.
      {"maximized", 16, 9, false, {{0, 0, 800, 450}, {0, 0, 1920, 1040}}, std::nullopt, both, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sent;
    std::vector<std::function<void()>> timers;
    std::optional<RectD> placed;
    Platform p;
    p.emit = [&](const std::string& e, const std::string& j) { sent.push_back(e + " " + j); };
    p.after = [&](unsigned ms, std::function<void()> fn) {
      EXPECT_EQ(ms, kResizeQuiet);
      timers.push_back(std::move(fn));
    };
    p.place = [&](const std::string& label, const RectD& r) {
      EXPECT_EQ(label, "main");
      placed = r;
    };
    p.min_size = [](const std::string&) { return Size{480, 320}; };
    p.fills_screen = [&](const std::string&) { return c.fills_screen; };
    set_platform(p);
    window_shape_lock("main", c.lock_w, c.lock_h);
    if (c.page_drag) resize_started();
    for (std::size_t i = 1; i < c.sizes.size(); ++i) window_resized("main", c.sizes[i - 1], c.sizes[i]);
    // Only the quiet after the last change ends it.
    for (std::size_t i = 0; i + 1 < timers.size(); ++i) timers[i]();
    EXPECT_TRUE(sent.size() <= 1) << c.what;
    EXPECT_EQ(placed, std::nullopt) << c.what;
    if (!timers.empty()) timers.back()();
    if (c.page_drag) {
      EXPECT_TRUE(timers.empty()) << c.what;
      resize_ended();
    }
    EXPECT_EQ(sent, c.sent) << c.what;
    EXPECT_EQ(placed, c.placed) << c.what;
    set_platform({});
  }
  window_shape_lock("main", 0, 0);
}

TEST(Glide, ResizeReportsEachChangeOnce) {
  std::vector<std::string> sent;
  Platform p;
  p.emit = [&](const std::string& e, const std::string& j) { sent.push_back(e + " " + j); };
  set_platform(p);
  resize_started();
  resize_started();
  resize_ended();
  resize_ended();
  EXPECT_EQ(sent, (std::vector<std::string>{"halvane://window-resizing true", "halvane://window-resizing false"}));
  set_platform({});
}

}  // namespace
