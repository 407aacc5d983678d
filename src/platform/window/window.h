#pragma once
// The program's two windows: "main" (the video in a GL area under a
// transparent web view) and "veil" (the shutter laid over the screen around
// fullscreen changes). Main-thread only.
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/window/screen_fit.h"

namespace hv::window {

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view veil_label = "veil";

// Both windows are built hidden; an error text when one cannot be. The
// veil's web view and page are made at its first placing or showing.
std::string create_main(const std::string& page_uri);
std::string create_veil(const std::string& page_uri);

bool exists(std::string_view label);
// The window's GtkWindow (as void*, for the dialogs and the drop target of
// the platform layer), or null.
void* gtk_window(std::string_view label);
bool is_visible(std::string_view label);
// Shows without taking the focus.
void show_without_focus(std::string_view label);
// Shows, raises and focuses.
void present(std::string_view label);
// A visible window is un-minimised and focused; a hidden one stays hidden.
void unminimize_and_focus(std::string_view label);
// Moves the window onto the primary monitor when it is off screen.
void ensure_on_screen(std::string_view label);

// Draws the video into "main"'s GL area, under the page (the player bridge
// renders libmpv's frames through it). Called on the main thread with the
// area's GL context current.
class VideoRenderer {
 public:
  virtual ~VideoRenderer() = default;
  // Looks up a GL function by name in the context's own API (EGL or GLX).
  using ProcAddress = void* (*)(void* ctx, const char* name);
  virtual void realize(ProcAddress get_proc_address, void* ctx) = 0;
  // Draws into framebuffer `fbo` of `width` by `height` physical pixels.
  virtual void render(int fbo, int width, int height) = 0;
  virtual void unrealize() = 0;
};
// Main thread; replaces the one before (which is unrealized first).
void set_video_renderer(std::shared_ptr<VideoRenderer> renderer);
// Makes the renderer's GL context on the display, ahead of the window, so
// the player opens its file while the window is built; the GL area of
// "main" then draws in that context, and its page is made after its first
// paint. After set_video_renderer; false when not made.
bool prepare_video_context();
// Runs `fn` once "main" has painted for the first time, or after
// `limit_ms` if it has not by then.
void after_first_paint(std::function<void()> fn, unsigned limit_ms = 1500);
// Asks for a new frame; from any thread.
void queue_video_render();

// ---- window operations of the pages (main thread) ----
// Physical pixels unless said otherwise; nothing when the window is not there.
std::optional<Rect> outer_rect_of(std::string_view label);
std::optional<Point> inner_size(std::string_view label);
int scale_factor(std::string_view label);
struct MonitorInfo {
  std::string name;
  Rect rect;  // physical
  Rect work;  // physical
  int scale = 1;
};
std::optional<MonitorInfo> current_monitor(std::string_view label);
// Logical pixels, as the smallest size the window may be made.
void set_min_size(std::string_view label, int width, int height);
// The inner size.
void set_size(std::string_view label, int width, int height);
void set_position(std::string_view label, int x, int y);
// Outer position and size at once (the frame glide's steps).
void set_outer(std::string_view label, const Rect& r);
void set_always_on_top(std::string_view label, bool on);
void set_fullscreen(std::string_view label, bool on);
bool is_fullscreen(std::string_view label);
bool is_maximized(std::string_view label);
void toggle_maximize(std::string_view label);
void minimize(std::string_view label);
void hide(std::string_view label);
// Asks the window to close as its close button would; destroy does at once.
void close(std::string_view label);
void destroy(std::string_view label);
void set_title(std::string_view label, const std::string& title);
// Client width:height for the window manager's resizing; 0 and 0 frees it.
void set_aspect(std::string_view label, std::uint32_t width, std::uint32_t height);
// Hands the pointer's press to the window manager to move or resize the
// window; false when there is no pointer on the window.
bool begin_move(std::string_view label);
// `direction`: "North", "South", "East", "West", "NorthEast", "NorthWest",
// "SouthEast", "SouthWest".
bool begin_resize(std::string_view label, std::string_view direction);
// Called with the new outer position each time "main" moves.
void on_moved(std::function<void(std::string_view label, int x, int y)> fn);
// Called with the outer rectangle before and after each change of the size
// of "main" the program did not ask for: a resize the window manager runs
// (or another client asks for).
void on_resized_outside(std::function<void(std::string_view label, const Rect& before, const Rect& now)> fn);
// The window's minimum outer size as the window manager is told it, or none.
std::optional<Point> min_size_of(std::string_view label);

// Called once when "main" is destroyed.
void on_main_destroyed(std::function<void()> fn);
// Called each time a window is mapped, with its inner size.
void on_mapped(std::function<void(std::string_view label, int width, int height)> fn);

}  // namespace hv::window
