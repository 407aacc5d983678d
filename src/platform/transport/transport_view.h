#pragma once
// For the window layer only: connects a web view to the transport.
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace hv::transport {

// Registers the "hv" message handler on the view's content manager. Calls
// are accepted only while the view shows one of our own pages.
void attach(WebKitWebView* view, std::string window_label);

}  // namespace hv::transport
