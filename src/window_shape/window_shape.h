#pragma once
// The main window's shape: the aspect lock and its sizing rule, live-resize
// reports, and the frame glide. The rules are pure functions; the window
// layer that applies them is handed in by the program at start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace hv::window_shape {

struct RectI {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const RectI&) const = default;
};
struct Size {
  std::int32_t w = 0, h = 0;
};

// Which border a live resize drags (the values of the sizing message).
enum class Edge { left = 1, right = 2, top = 3, top_left = 4, top_right = 5, bottom = 6, bottom_left = 7, bottom_right = 8 };

// The proposed outer rectangle made to hold client aspect `aspect`, anchored
// at the edge opposite `edge`, never below the minimum tracking size.
RectI sizing_rule(RectI proposed, Edge edge, double aspect, Size frame, Size min_track);

// Halves away from zero, then saturated into 32 bits (NaN gives 0).
std::int32_t round_i32(double v);
// Toward zero, saturated (NaN gives 0).
std::int32_t trunc_i32(double v);

struct RectD {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const RectD&) const = default;
};

// Ease in-out cubic of p clamped to [0, 1].
double ease_in_out_cubic(double p);
// The rectangle of one glide step at eased progress e: the size along the
// curve and the centre along the same curve; the target itself at e >= 1.
RectD glide_step(const RectD& start, const RectD& target, double e);

struct State {
  std::atomic<double> lock_aspect{0};
  std::atomic<bool> resize_active{false};
  std::atomic<std::uint64_t> glide_generation{0};
};
State& state();

// width / height, or 0 (free) when either is 0.
double aspect_of(std::uint32_t width, std::uint32_t height);

// What a glide does to a window; read and place run on the UI thread and
// are awaited. Place's values are already whole pixels.
struct GlideOps {
  std::function<std::optional<RectD>()> read;
  // False when the UI thread could not be reached.
  std::function<bool(const RectD&)> place;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// True when the target was reached or a newer glide took over; false when
// the window could not be read or reached.
bool frame_glide(const RectD& target, std::uint32_t ms, const GlideOps& ops);

// The window layer, set once by the program.
struct Platform {
  // Outer rectangle of a window in physical pixels, on the UI thread.
  std::function<std::optional<RectD>(const std::string& label)> read;
  std::function<void(const std::string& label, const RectD& rect)> place;
  // Tells the window manager the client aspect (0 and 0: free).
  std::function<void(const std::string& label, std::uint32_t w, std::uint32_t h)> set_aspect;
  // Runs `fn` on the UI thread and waits for it; false when it could not.
  std::function<bool(std::function<void()> fn)> on_ui;
  // Sends an event to every page.
  std::function<void(const std::string& event, const std::string& json)> emit;
  // Runs `fn` on the UI thread once, `ms` milliseconds later.
  std::function<void(unsigned ms, std::function<void()> fn)> after;
  // The window's minimum outer size (0 and 0 when it has none).
  std::function<Size(const std::string& label)> min_size;
  // Maximized or fullscreen: the window manager's size is the one to keep.
  std::function<bool(const std::string& label)> fills_screen;
};
void set_platform(Platform p);
const Platform& platform();

// The command bodies.
// `steps`, when given, counts the places made.
bool window_frame_glide(const std::string& label, const RectD& target, std::uint32_t ms, int* steps = nullptr);
void window_shape_lock(const std::string& label, std::uint32_t width, std::uint32_t height);

// A live resize starts or ends: each change is reported once. At the end,
// the size a watched resize left is held to the locked aspect.
void resize_started();
void resize_ended();

// The edge a resize from `before` to `after` dragged (the sides that moved
// tell which); none when the size did not change.
std::optional<Edge> dragged_edge(RectI before, RectI after);

// A live resize the window manager runs shows only as changes of the
// window's size the program did not ask for: the window layer hands each in
// here, on the UI thread. The first starts the live resize, which ends once
// no change came for `kResizeQuiet`; the size it left is then made to hold
// the locked aspect by the sizing rule (for window managers that do not
// keep the aspect hint themselves). A resize the page started reports its
// own start and end; its size is held the same way when it ends.
inline constexpr unsigned kResizeQuiet = 250;  // ms
void window_resized(const std::string& label, RectI before, RectI now);

}  // namespace hv::window_shape
