#pragma once
// The taskbar progress of the desktops' docks and task managers (KDE
// Plasma, the Ubuntu dock, Dash to Dock, Plank): the launcher-entry signal
// on the session bus, which they match to the program by its desktop file.
#include <optional>
#include <string>
#include <string_view>

namespace hv::launcher_entry {

struct Progress {
  bool visible = false;
  double value = 0;  // 0..1
  bool urgent = false;
  bool operator==(const Progress&) const = default;
};

// What a window's progress state shows: "none" hides it, "error" also asks
// for attention, the others ("normal", "paused", "indeterminate") show the
// percent (0..100, clamped; not a number counts as 0).
Progress from_status(std::string_view status, double percent);

// Sends com.canonical.Unity.LauncherEntry.Update for the app URI
// "application://" + `desktop_id` with "progress", "progress-visible" and
// "urgent". The connection to the session bus is the layer's own and is
// made again after the bus went away; an error text when there is no bus.
// Any thread.
std::optional<std::string> send(std::string_view desktop_id, const Progress& p);

}  // namespace hv::launcher_entry
