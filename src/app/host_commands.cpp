/*
 * Answers commands sent by the page and, when test reporting is on, drives and watches the page
 * for tests. handle_host_command picks a branch by command name and replies through the transport,
 * at once or later from a callback that carries the call id. The two test functions run on the
 * GLib main loop and talk to the "main" window.
 */
#include "src/app/host_commands.h"

#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "src/app/test_report.h"
#include "src/platform/dialogs/dialogs.h"
#include "src/platform/mpv_bridge/mpv_bridge.h"
#include "src/platform/resources/resources.h"
#include "src/platform/window/window.h"

namespace hv::app {
namespace {

using nlohmann::json;

// Arguments that do not parse, or lack a string label, mean the "main" window.
std::string window_label(std::string_view args) {
  json j = json::parse(args, nullptr, false);
  if (j.is_object() && j.contains("label") && j["label"].is_string()) return j["label"].get<std::string>();
  return "main";
}

}  // namespace

// False tells the caller that no branch here took the command. The dialog and mpv branches return
// what their callee returns.
bool handle_host_command(const ServiceRegistry&, const hv::transport::Call& call) {
  using hv::transport::reply_ok;
  std::string_view name = call.name;
  if (name == "plugin:window|show") {
    hv::window::show_without_focus(window_label(call.args));
    reply_ok(call.id, "null");
  } else if (name == "plugin:window|set_focus") {
    hv::window::present(window_label(call.args));
    reply_ok(call.id, "null");
  } else if (name == "plugin:path|resolve_resource") {
    json j = json::parse(call.args, nullptr, false);
    std::string rel = j.is_object() && j.contains("path") && j["path"].is_string() ? j["path"].get<std::string>() : "";
    hv::resources::Resolved r = hv::resources::resolve(rel);
    if (r.path.empty()) hv::transport::reply_err(call.id, r.error);
    else reply_ok(call.id, json(r.path.string()).dump());
  } else if (name.rfind(hv::dialogs::plugin_prefix, 0) == 0) {
    // The id is copied into the callback because the answer can come after this call, and its
    // reference, has ended.
    hv::transport::CallId id = call.id;
    return hv::dialogs::call(name.substr(hv::dialogs::plugin_prefix.size()), call.args,
                             hv::window::gtk_window(call.window), [id](std::string answer) { reply_ok(id, std::move(answer)); });
  } else if (name.rfind(hv::mpv_bridge::plugin_prefix, 0) == 0) {
    // A local static is initialised once, so the sink is installed at the first mpv command and
    // before call_async runs. The comma expression only supplies the value true.
    static const bool sink_set = (hv::mpv_bridge::set_event_sink([](const std::string& label, const std::string& payload) {
      hv::mpv_bridge::emit_to_page(label, payload);
      if (test_report_on()) test_report(R"({"event":"mpv","window":")" + label + R"(","payload":)" + payload + "}");
    }), true);
    (void)sink_set;
    hv::transport::CallId id = call.id;
    return hv::mpv_bridge::call_async(name.substr(hv::mpv_bridge::plugin_prefix.size()), call.args,
                                      [id](hv::mpv_bridge::Reply reply) {
                                        if (reply.ok) reply_ok(id, std::move(reply.text));
                                        else hv::transport::reply_err(id, std::move(reply.text));
                                      });
  } else if (name == "test_outcome" && test_report_on()) {
    // With reporting off this name falls through to false like an unknown command. Malformed
    // arguments still give a report line, with null outcomes.
    json outcomes = json::parse(call.args, nullptr, false);
    json line{{"event", "test-outcome"}, {"window", call.window},
              {"outcomes", outcomes.is_object() ? outcomes.value("outcomes", json()) : json()}};
    if (outcomes.is_object() && outcomes.contains("step")) line["step"] = outcomes["step"];
    test_report(line.dump());
    reply_ok(call.id, "null");
  } else {
    return false;
  }
  return true;
}

void test_calls_on_page_ready(std::string_view window) {
  static bool sent = false;
  const char* file = std::getenv("HV_TEST_INVOKE");
  if (sent || !test_report_on() || file == nullptr || window != "main") return;
  std::ifstream in(file);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  if (!in || !json::accept(text)) return;
  // Set only after the file was read and holds valid JSON, so a failed attempt can be repeated at
  // the next page-ready signal.
  sent = true;
  // After the page's own call has had its answer.
  auto* calls = new std::string(std::move(text));
  // GLib owns the string from here: the destroy callback deletes it once the source is removed
  // after its single run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        // Only the main page: the veil loads the same page and would make
        // every call a second time.
        hv::transport::emit_to("main", "halvane://test-invoke", *static_cast<std::string*>(p));
        return G_SOURCE_REMOVE;
      },
      calls, [](gpointer p) { delete static_cast<std::string*>(p); });
}

void test_watch_start() {
  const char* expr = std::getenv("HV_TEST_WATCH");
  if (!test_report_on() || expr == nullptr || *expr == 0) return;
  struct Watch {
    std::string script;
    std::string last;
    bool asking = false;
  };
  // The timer and any pending evaluation both hold this raw pointer, so the object must outlive
  // them. The wrapper turns an exception in the expression into null.
  auto* w = new Watch{std::string("try { return await (") + expr + "); } catch (e) { return null; }", "", false};
  g_timeout_add(100, [](gpointer p) -> gboolean {
    auto* w = static_cast<Watch*>(p);
    // One evaluation at a time: if an answer takes 250 ms, the 100 ms ticks in between do nothing.
    if (w->asking) return G_SOURCE_CONTINUE;
    w->asking = true;
    hv::transport::evaluate("main", w->script, [w](std::string value) {
      w->asking = false;
      // Only a changed value is reported; text that is not JSON is reported as null.
      if (value == w->last) return;
      w->last = value;
      json v = json::parse(value, nullptr, false);
      test_report(json{{"event", "watch"}, {"value", v.is_discarded() ? json() : v}}.dump());
    });
    return G_SOURCE_CONTINUE;
  }, w);
}

}  // namespace hv::app
