#pragma once
// The web views of the program: pages served from the embedded resource
// bundle over the custom scheme "halvane-ui", each view on one network
// session whose data and cache folders are the program's own.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace hv::webview {

inline constexpr std::string_view scheme = "halvane-ui";

// "halvane-ui://app/" + page.
std::string page_uri(std::string_view page);
// True for a URI of our scheme and host (the only origin allowed commands).
bool is_own_uri(std::string_view uri);
// The resource path for a request path under `prefix`: "/" and paths without
// an extension (page routes such as "/veil") give the start page; "..",
// empty and NUL-holding components give nothing.
std::string resource_path(std::string_view prefix, std::string_view request_path);

struct SessionDirs {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// Once per process, before the first view: serves resources under
// `resource_prefix` (e.g. "/app/halvane/ui") and makes the one session.
void init(std::string resource_prefix, const SessionDirs& dirs);

struct ViewOptions {
  bool transparent = false;
  std::string label;  // the window's, for the log and the hook below
};
// A new view on the session; navigation away from our own pages is refused,
// and so is any navigation or reload once the first page is taken (until
// the view's web process ends). The engine's own context menu never shows.
// A view whose web process ends loads its page again.
WebKitWebView* create_view(const ViewOptions& options);

// Called on the main thread when the web process of the view of window
// `label` ended, before its page loads again: `reload` loads it, first
// running `first_script` (when not empty) in the new page before any script
// of the page's own. Without a hook the page loads again at once.
using Reload = std::function<void(std::string first_script)>;
void on_page_lost(std::function<void(const std::string& label, Reload reload)> hook);

// Why a web process ended, as the log says it.
std::string_view end_reason_text(int webkit_termination_reason);

}  // namespace hv::webview
