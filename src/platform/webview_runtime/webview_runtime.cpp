/*
 * Builds the dotted version of the WebKitGTK library in use and writes it to the log.
 */
#include "src/platform/webview_runtime/webview_runtime.h"

#include <webkit/webkit.h>

#include "base/log/log.h"

namespace hv::webview_runtime {

// The three calls ask the library loaded at run time, which may be newer than the headers compiled
// against.
std::optional<std::string> runtime_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

bool ensure_runtime() {
  std::optional<std::string> v = runtime_version();
  if (!v) {
    hv::log::line("webview2", "no runtime found");
    return false;
  }
  hv::log::line("webview2", "runtime " + *v);
  return true;
}

}  // namespace hv::webview_runtime
