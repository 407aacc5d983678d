#pragma once
// The web-view runtime is WebKitGTK, linked into the program, so it is
// always present; the check reports the version in use.
#include <optional>
#include <string>

namespace hv::webview_runtime {

// "major.minor.micro" of the WebKitGTK library the program runs with.
std::optional<std::string> runtime_version();

// Writes "[webview2] runtime <version>"; true when the runtime is there.
bool ensure_runtime();

}  // namespace hv::webview_runtime
