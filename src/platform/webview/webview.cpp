/*
 * Makes the program's web views and answers their requests from the embedded resource bundle. init
 * registers the scheme and makes the one session, so it has to run before create_view. A request
 * enters at serve, which turns its path into a bundle path with resource_path and sends the bytes
 * with a type from mime_for. Navigation passes on_decide_policy, which takes one page load per web
 * process. When that process ends, one handler clears the mark of the taken page and another loads
 * the page again, at once or through the hook in g_lost.
 */
#include "src/platform/webview/webview.h"

#include <webkit/webkit.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>

#include "base/log/log.h"
#include "src/platform/opener/opener.h"

namespace hv::webview {
namespace {

std::string g_prefix;
// Set once by init and given to each view; a session that is not null is also the sign that init
// has already run.
WebKitNetworkSession* g_session = nullptr;
std::function<void(const std::string&, Reload)> g_lost;

// What a view keeps for the loss of its web process.
struct ViewData {
  // Attached to the view under "hv-view" and deleted with it, so a handler that holds the view can
  // reach it through data_of.
  std::string label;
  std::deque<std::chrono::steady_clock::time_point> ends;  // the latest ends of its web process
  // A reference of our own, apart from the one the content manager takes, which lets the same
  // script be found again and removed.
  WebKitUserScript* first = nullptr;  // for the next load only
};

// A page whose process ends every time it loads would be loaded without end.
constexpr std::size_t max_ends = 3;
constexpr auto ends_window = std::chrono::seconds(60);

ViewData* data_of(WebKitWebView* view) { return static_cast<ViewData*>(g_object_get_data(G_OBJECT(view), "hv-view")); }

// Removes the script from the content manager before giving up our reference. Both on_load_changed
// and reload call it, so it accepts a view with no script waiting.
void drop_first_script(WebKitWebView* view, ViewData& d) {
  if (d.first == nullptr) return;
  webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view), d.first);
  webkit_user_script_unref(d.first);
  d.first = nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // The finished event also follows a load that failed. From here on the script must not stay with
  // the manager, or it would run again in a later document.
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (ViewData* d = data_of(view)) drop_first_script(view, *d);
}

void reload(WebKitWebView* view, const std::string& first_script) {
  ViewData* d = data_of(view);
  if (d == nullptr) return;
  // A script left from a reload that never finished goes first, or both would run in the new page.
  drop_first_script(view, *d);
  if (!first_script.empty()) {
    const std::string own = page_uri("*");
    const char* allow[] = {own.c_str(), nullptr};
    d->first = webkit_user_script_new(first_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), d->first);
  }
  // The reload passes on_decide_policy like any navigation and is let through because
  // on_web_process_gone has cleared the mark of the taken page.
  webkit_web_view_reload(view);
}

void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  ViewData* d = data_of(view);
  if (d == nullptr) return;
  const std::string what = "the page of window " + d->label + " lost its web process (" +
                           std::string(end_reason_text(reason)) + ")";
  // Ends older than the window are dropped from the front, which works because they are stored in
  // time order. Ends at 0, 10 and 20 seconds each load the page again; a fourth at 30 makes the
  // size 4, above max_ends, and the page stays down. Had the fourth come at 65 seconds, the one at
  // 0 would be gone and the page would load.
  const auto now = std::chrono::steady_clock::now();
  while (!d->ends.empty() && now - d->ends.front() > ends_window) d->ends.pop_front();
  d->ends.push_back(now);
  if (d->ends.size() > max_ends) {
    hv::log::line("webview2", what + " again: it is not loaded again");
    return;
  }
  hv::log::line("webview2", what + "; loading it again");
  // The view outlives neither its window nor this call's hook.
  auto held = std::shared_ptr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view)), [](WebKitWebView* v) { g_object_unref(v); });
  // The function shares the held reference with its copies, so a hook may keep it and call it
  // later; the view is released when the last copy goes.
  Reload again = [held](std::string first_script) { reload(held.get(), first_script); };
  if (g_lost) g_lost(d->label, std::move(again));
  else again("");
}

constexpr std::string_view own_prefix_tail = "://app/";

// Works on the resolved bundle path, not on the request: "/veil" has become ".../index.html" by
// then and is served as HTML. The match is case-sensitive, and an unknown ending gets the general
// binary type.
const char* mime_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".webp")) return "image/webp";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string res;
  // A URI outside our own leaves the path empty, and so does a path that resource_path refuses;
  // both end in the same "not found" answer as a missing resource.
  if (uri != nullptr && is_own_uri(uri)) res = resource_path(g_prefix, path ? path : "/");
  GBytes* bytes = res.empty() ? nullptr
                              : g_resources_lookup_data(res.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The stream keeps its own reference to the bytes, and the request keeps what it needs of the
  // response, so the three references held here are dropped once the request is finished.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_content_type(response, mime_for(res));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_uri("").substr(0, page_uri("").size() - 1).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The headers set here replace the response's own: the type goes in too,
  // or a stylesheet under nosniff is refused.
  soup_message_headers_append(headers, "Content-Type", mime_for(res));
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The page is loaded once: nothing a person does in the window (the
// engine's Reload, its key paths, back and forward, a dropped link) may
// throw away the playing film with the page. Only the first navigation of a
// view to our own page is taken, and again after its web process ended.
constexpr const char* kPageTaken = "hv-page-taken";

// Tests and sets the mark in one step: the first call for a view returns true, and later ones
// return false until on_web_process_gone clears it.
bool take_first_page_load(WebKitWebView* view) {
  if (g_object_get_data(G_OBJECT(view), kPageTaken) != nullptr) return false;
  g_object_set_data(G_OBJECT(view), kPageTaken, GINT_TO_POINTER(1));
  return true;
}

void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  g_object_set_data(G_OBJECT(view), kPageTaken, nullptr);
}

// The engine's own menu (Back, Forward, Reload) never shows: the page draws
// its own, and cancels the default where it wants none.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*, gpointer) { return TRUE; }

void guard_page(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // Returning FALSE leaves the other kind of decision, about a response, to the engine's default.
  // For the two kinds handled below the function decides and returns TRUE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && uri != nullptr && hv::opener::is_web_link(uri)) {
    // A link meant for a new window goes to the user's browser.
    if (auto err = hv::opener::open_url(uri)) hv::log::line("shell", "could not open a link: " + *err);
    webkit_policy_decision_ignore(decision);
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_own_uri(uri)) {
    if (take_first_page_load(view)) {
      webkit_policy_decision_use(decision);
    } else {
      hv::log::line("webview2", "the page stays: a reload or a navigation was refused");
      webkit_policy_decision_ignore(decision);
    }
  } else if (uri != nullptr && std::strncmp(uri, "about:blank", 11) == 0 &&
             type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
  } else {
    // What is left is refused: a navigation to a foreign address, a new window that is no web
    // link, and a request without a URI.
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace

std::string page_uri(std::string_view page) {
  return std::string(scheme) + std::string(own_prefix_tail) + std::string(page);
}

bool is_own_uri(std::string_view uri) {
  std::string base = page_uri("");
  return uri.substr(0, base.size()) == base;
}

// With the prefix "/app/halvane/ui", "/assets/a.js?v=1" gives "/app/halvane/ui/assets/a.js", while
// "/veil" gives "/app/halvane/ui/index.html". Leading slashes are dropped together, so "//" also
// means the start page, but "/assets/" gives nothing because its last component is empty.
std::string resource_path(std::string_view prefix, std::string_view request_path) {
  std::string_view p = request_path;
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.find('\0') != std::string_view::npos) return {};
  std::string out(prefix);
  std::size_t start = 0;
  bool last_has_dot = false;
  if (!p.empty()) {
    for (;;) {
      std::size_t slash = p.find('/', start);
      std::string_view part = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
      if (part.empty() || part == "." || part == "..") return {};
      out += '/';
      out += part;
      // Overwritten by each component, so only the last one counts: "/v1.2/page" is a page route
      // and gets the start page.
      last_has_dot = part.find('.') != std::string_view::npos;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (!last_has_dot) return std::string(prefix) + "/index.html";
  return out;
}

void init(std::string resource_prefix, const SessionDirs& dirs) {
  // A second call changes nothing, not even the prefix.
  if (g_session != nullptr) return;
  g_prefix = std::move(resource_prefix);
  WebKitWebContext* context = webkit_web_context_get_default();
  std::string name(scheme);
  webkit_web_context_register_uri_scheme(context, name.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages of a custom scheme count as secure and may take part in cross-origin requests only after
  // these two registrations.
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  g_session = webkit_network_session_new(dirs.data.c_str(), dirs.cache.c_str());
}

WebKitWebView* create_view(const ViewOptions& options) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* w = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", g_session,
                                         "user-content-manager", content, nullptr));
  // The view holds the content manager from here on, so the reference from its creation is given
  // back.
  g_object_unref(content);
  WebKitWebView* view = WEBKIT_WEB_VIEW(w);
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // Handlers run in the order they are connected. guard_page therefore comes before
  // on_process_terminated below: the taken mark has to be cleared before the page is loaded again,
  // or that load could be refused.
  guard_page(view);
  auto* data = new ViewData{options.label, {}, nullptr};
  g_object_set_data_full(G_OBJECT(view), "hv-view", data, [](gpointer p) {
    auto* d = static_cast<ViewData*>(p);
    if (d->first) webkit_user_script_unref(d->first);
    delete d;
  });
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_terminated), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  return view;
}

void on_page_lost(std::function<void(const std::string& label, Reload reload)> hook) { g_lost = std::move(hook); }

// Takes a plain int so that the header needs no WebKit include; a reason outside the three named
// ones falls to the last text.
std::string_view end_reason_text(int webkit_termination_reason) {
  switch (webkit_termination_reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended by the program";
    default: return "for a reason this build does not know";
  }
}

}  // namespace hv::webview
