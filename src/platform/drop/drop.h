#pragma once
// Files dropped on a window, as the page's "halvane://drag-drop" events:
// {"type":"enter"} when a drag with files comes over the window,
// {"type":"leave"} when it goes, {"type":"drop","paths":[...]} on a drop.
// Main thread only.
#include <functional>
#include <string>
#include <vector>

namespace hv::drop {

inline constexpr const char* event_name = "halvane://drag-drop";

// The payload of a drop of these local paths.
std::string drop_payload(const std::vector<std::string>& paths);

// The local paths of a GdkFileList value (a GValue*); files without a local
// path are left out.
std::vector<std::string> paths_of(const void* gvalue);

// Takes the window's drops before any widget inside it (the web view has a
// drop target of its own); `emit` gets each payload.
void attach(void* gtk_window, std::function<void(std::string payload)> emit);

}  // namespace hv::drop
