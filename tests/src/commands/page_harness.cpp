/*
 * Shows the test page in a real window and runs a GTK main loop until the page reports or the time
 * is up. Each message goes through the transport to one handler, which offers it to the dispatcher
 * first, then takes "report" itself and answers any other name as not found. A second message
 * handler, echo, bypasses transport and dispatcher, so its round trip can be compared with that of
 * a command. Both write their arrival times into the caller's Arrivals when there is one.
 */
#include "tests/src/commands/page_harness.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdlib>
#include <filesystem>

#include "src/commands/dispatch.h"
#include "src/commands/transport_glue.h"
#include "src/platform/transport/transport.h"
#include "src/platform/transport/transport_view.h"
#include "src/platform/webview/webview.h"

namespace hv::commands::testing {
namespace {

struct Run {
  GMainLoop* loop = nullptr;
  std::optional<std::string> report;
};

// The bare WebKit round trip: the message comes straight back.
gboolean echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  // The time is read before any other work, so handling the text does not count as part of the
  // trip.
  auto now = std::chrono::steady_clock::now();
  // Without Arrivals, or with a message that is not a string, the echo still answers but records
  // nothing.
  if (auto* arrivals = static_cast<Arrivals*>(data); arrivals && jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    arrivals->current = text;
    g_free(text);
    arrivals->series[arrivals->current].push_back(now);
  }
  webkit_script_message_reply_return_value(reply, message);
  return TRUE;
}

}  // namespace

std::optional<std::string> run_page(const std::string& query, const hv::host::ServiceRegistry& services,
                                    int timeout_s, Arrivals* arrivals) {
  if (!gtk_init_check()) return std::nullopt;
  // Runs once per process. A failed load of the resource is kept too, so later calls return
  // nothing at once.
  static bool once = [] {
    GError* err = nullptr;
    GResource* res = g_resource_load(HV_TEST_PAGE_GRESOURCE, &err);
    if (res == nullptr) return false;
    g_resources_register(res);
    auto dir = std::filesystem::temp_directory_path() / ("hv-page-" + std::to_string(::getpid()));
    hv::webview::init("/test/commands", {dir / "data", dir / "cache"});
    return true;
  }();
  if (!once) return std::nullopt;

  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  // The handler refers to locals of this function, so it is cleared again before the function
  // returns.
  hv::transport::set_handler([&services, &run, arrivals](const hv::transport::Call& call) {
    if (arrivals && call.name == arrivals->timed_command)
      arrivals->series[arrivals->current].push_back(std::chrono::steady_clock::now());
    if (dispatch(services, call)) return;
    if (call.name == "report") {
      run.report = std::string(call.args);
      hv::transport::reply_ok(call.id, "null");
      g_main_loop_quit(run.loop);
      return;
    }
    hv::transport::reply_err(call.id, not_found_text(call.name));
  });

  WebKitWebView* view = hv::webview::create_view({});
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  hv::transport::attach(view, "main");
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  // Connected before the handler is registered and the page loads, so no early message is lost.
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), arrivals);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  gtk_window_present(GTK_WINDOW(window));
  webkit_web_view_load_uri(view, (hv::webview::page_uri("index.html") + query).c_str());

  guint timer = g_timeout_add_seconds(timeout_s, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, run.loop);
  g_main_loop_run(run.loop);
  // A timer that fired has already removed itself; only after a report is it still there to
  // remove.
  if (run.report) g_source_remove(timer);
  gtk_window_destroy(GTK_WINDOW(window));
  g_main_loop_unref(run.loop);
  hv::transport::set_handler(nullptr);
  return run.report;
}

}  // namespace hv::commands::testing
