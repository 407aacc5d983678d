/*
 * Reads the pointer's double-click interval and button state from GTK and GDK at the moment of the
 * call, keeping nothing between calls. With no settings, display or pointer to ask, the answer is
 * 0 or false.
 */
#include "src/platform/input/input.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

namespace hv::input {

std::uint32_t double_click_time_ms() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return 0;
  int ms = 0;
  g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
  // A negative setting would wrap to a huge unsigned interval, so it becomes 0 too.
  return ms > 0 ? static_cast<std::uint32_t>(ms) : 0;
}

bool primary_button_down() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  if (GDK_IS_X11_DISPLAY(display)) {
    // Asked of the server: the state now, not as of the last event.
    Display* x = gdk_x11_display_get_xdisplay(display);
    Window root, child;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    return (mask & Button1Mask) != 0;
  }
  // Displays other than X11 report through the default seat's pointer device.
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  return pointer != nullptr && (gdk_device_get_modifier_state(pointer) & GDK_BUTTON1_MASK) != 0;
}

}  // namespace hv::input
