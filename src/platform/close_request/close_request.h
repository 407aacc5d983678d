#pragma once
// A window asked to close (by its close button or the window manager) first
// tells its page, which saves its state, and closes a moment later. Main
// thread only.
#include <functional>

namespace hv::close_request {

inline constexpr const char* event_name = "halvane://close-requested";

// `tell_page` runs once per request; the window is destroyed `delay_ms` later.
void attach(void* gtk_window, std::function<void()> tell_page, unsigned delay_ms = 250);

}  // namespace hv::close_request
