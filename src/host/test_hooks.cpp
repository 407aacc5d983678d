#include "src/host/test_hooks.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "src/host/test_report.h"
#include "src/platform/main_loop/main_loop.h"
#include "src/platform/transport/transport.h"

namespace hv::host {

using nlohmann::json;

void test_calls_on_page_ready(std::string_view window) {
  static bool sent = false;
  const char* file = std::getenv("HV_TEST_INVOKE");
  if (sent || !test_report_on() || file == nullptr || window != "main") return;
  std::ifstream in(file);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  if (!in || !json::accept(text)) return;
  sent = true;
  // After the page's own call has had its answer; to the main page only,
  // since the veil loads the same page and would make every call twice.
  hv::main_loop::post_idle([calls = std::move(text)] { hv::transport::emit_to("main", "halvane://test-invoke", calls); });
}

void test_settings_on_page_ready(std::string_view window) {
  static bool sent = false;
  const char* text = std::getenv("HV_TEST_PAGE_SETTINGS");
  if (sent || !test_report_on() || text == nullptr || window != "main") return;
  json settings = json::parse(text, nullptr, false);
  if (!settings.is_object()) return;
  sent = true;
  hv::main_loop::post_idle([s = settings.dump()] { hv::transport::emit_to("main", "halvane://test-settings", s); });
}

void test_watch_start() {
  const char* expr = std::getenv("HV_TEST_WATCH");
  if (!test_report_on() || expr == nullptr || *expr == 0) return;
  struct Watch {
    std::string script;
    std::string last;
    int asked = 0;  // the ask in flight, or 0
    std::chrono::steady_clock::time_point since;
  };
  auto w = std::make_shared<Watch>();
  // Until the web view has its size, every position the page reports points
  // nowhere (it lays out at 0 x 0): the watch still runs (tests seed the
  // page's storage from it, before the page reads it) but reports nothing.
  static constexpr std::string_view unsized = "\"halvane:unsized\"";
  w->script = std::string("const sized = innerWidth && innerHeight; let v = null; try { v = await (") + expr +
              "); } catch (e) {} return sized && innerWidth && innerHeight ? v : 'halvane:unsized';";
  hv::main_loop::every(100, [w] {
    // An answer can be lost (the page's own call never answered, a document
    // replaced mid-ask): after a while the watch asks again, so one lost
    // answer does not end it.
    auto now = std::chrono::steady_clock::now();
    if (w->asked != 0 && now - w->since < std::chrono::seconds(5)) return true;
    if (w->asked != 0) hv::log::line("test-watch", "no answer in 5 s; asking again");
    static int next = 0;
    int ask = ++next;
    w->asked = ask;
    w->since = now;
    hv::transport::evaluate("main", w->script, [w, ask](std::string value) {
      if (w->asked != ask) return;
      w->asked = 0;
      if (value == unsized || value == w->last) return;
      w->last = value;
      json v = json::parse(value, nullptr, false);
      test_report(json{{"event", "watch"}, {"value", v.is_discarded() ? json() : v}}.dump());
    });
    return true;
  });
}

}  // namespace hv::host
