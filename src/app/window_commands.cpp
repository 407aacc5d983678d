/*
 * Answers the pages' window calls: the name after the prefix picks the operation, and the JSON
 * arguments give the window's label and a value. A true result means the call was answered here;
 * on false no reply was sent, so the caller has to give one. The file also connects the window
 * layer to the window-shape code, whose work is brought to the main loop's thread by `run_on_ui`.
 */
#include "src/app/window_commands.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "src/host/test_report.h"
#include "src/platform/input/input.h"
#include "src/platform/window/window.h"
#include "src/window_shape/window_shape.h"

namespace hv::app {
using hv::host::test_report;
using hv::host::test_report_on;
namespace {

using nlohmann::json;
namespace win = hv::window;

struct Progress {
  std::string status = "none";
  int progress = 0;
};
// The taskbar progress has no counterpart on X11: kept as state only.
std::map<std::string, Progress, std::less<>>& progress_state() {
  // Allocated once and not freed, so no destructor runs at exit while something may still use it.
  static auto* m = new std::map<std::string, Progress, std::less<>>;
  return *m;
}

json position(int x, int y) { return {{"x", x}, {"y", y}}; }
json size(int w, int h) { return {{"width", w}, {"height", h}}; }

// Reads a number leniently: a missing key, a non-number or a non-object gives 0, and fractions are
// cut, so 12.9 becomes 12.
int int_of(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return 0;
  double v = j[key].get<double>();
  // Clamped first, because casting a double outside int's range is undefined; 1e12 becomes
  // 1000000000.
  return static_cast<int>(std::clamp(v, -1e9, 1e9));
}

// Polls the primary button after a resize drag was handed over: the window
// manager's own loop gives us no end signal.
void watch_resize_end() {
  // The timer repeats every 50 ms while the button is down, then reports the end once and removes
  // itself.
  g_timeout_add(50, [](gpointer) -> gboolean {
    if (hv::input::primary_button_down()) return G_SOURCE_CONTINUE;
    hv::window_shape::resize_ended();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// Runs `fn` on the thread that owns the main loop and waits for it. False means it had not
// finished within five seconds; it may still run later, so `fn` must not refer to the caller's
// locals.
bool run_on_ui(std::function<void()> fn) {
  GMainContext* ctx = g_main_context_default();
  // Already on the loop's thread: waiting here would block the very loop that has to run the job.
  if (g_main_context_is_owner(ctx)) {
    fn();
    return true;
  }
  struct Job {
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  // GLib gets a reference of its own, so the job outlives a caller that gave up waiting; the
  // destroy callback at the end releases it.
  auto* held = new std::shared_ptr<Job>(job);
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& j = *static_cast<std::shared_ptr<Job>*>(p);
        // Runs without the job's mutex, which guards only `done`.
        j->fn();
        std::lock_guard lock(j->m);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer p) { delete static_cast<std::shared_ptr<Job>*>(p); });
  std::unique_lock lock(job->m);
  // A loop that has stopped never runs it.
  return job->cv.wait_for(lock, std::chrono::seconds(5), [&] { return job->done; });
}

}  // namespace

bool handle_window_command(const hv::transport::Call& call) {
  using hv::transport::reply_ok;
  constexpr std::string_view prefix = "plugin:window|";
  std::string_view name = call.name;
  // This call has another prefix, so it is handled before the window prefix is tested.
  if (name == "plugin:event|emit_to") {
    // Parsing without exceptions: malformed JSON is not an object, which leaves the event name
    // empty and ends in the error reply.
    json j = json::parse(call.args, nullptr, false);
    std::string target = j.is_object() ? j.value("target", "") : "";
    std::string event = j.is_object() ? j.value("event", "") : "";
    if (event.empty() || !win::exists(target)) {
      hv::transport::reply_err(call.id, "no such window: " + target);
      return true;
    }
    // An event sent without a payload arrives as null.
    hv::transport::emit_to(target, event, j.contains("payload") ? j["payload"].dump() : "null");
    reply_ok(call.id, "null");
    return true;
  }
  if (name.rfind(prefix, 0) != 0) return false;
  // "plugin:window|set_size" leaves "set_size".
  std::string_view op = name.substr(prefix.size());
  json args = json::parse(call.args, nullptr, false);
  // Without a label in the arguments, the operation applies to the window that made the call.
  std::string label = args.is_object() && args.contains("label") && args["label"].is_string()
                          ? args["label"].get<std::string>()
                          : std::string(call.window);
  // Null when absent, which the operations below read as 0, false or an empty title.
  const json value = args.is_object() && args.contains("value") ? args["value"] : json();
  // Checked before the operation is known, so even an unknown operation gets this error when the
  // window does not exist.
  if (!win::exists(label)) {
    hv::transport::reply_err(call.id, "window not found");
    return true;
  }
  // Stays null for operations that only act, and for `current_monitor` when no monitor is found.
  json out = nullptr;
  if (op == "outer_position") {
    auto r = win::outer_rect_of(label);
    if (!r) return hv::transport::reply_err(call.id, "the window has no position yet"), true;
    out = position(r->x, r->y);
  } else if (op == "outer_size" || op == "inner_size") {
    // Our windows have no frame of their own: both are the same.
    auto s = win::inner_size(label);
    if (!s) return hv::transport::reply_err(call.id, "the window has no size yet"), true;
    out = size(s->x, s->y);
  } else if (op == "scale_factor") {
    out = win::scale_factor(label);
  } else if (op == "current_monitor") {
    if (auto m = win::current_monitor(label))
      out = {{"name", m->name},
             {"position", position(m->rect.x, m->rect.y)},
             {"size", size(m->rect.w, m->rect.h)},
             {"workArea", {{"position", position(m->work.x, m->work.y)}, {"size", size(m->work.w, m->work.h)}}},
             {"scaleFactor", m->scale}};
  } else if (op == "set_min_size") {
    win::set_min_size(label, int_of(value, "width"), int_of(value, "height"));
  } else if (op == "set_size") {
    win::set_size(label, int_of(value, "width"), int_of(value, "height"));
  } else if (op == "set_position") {
    win::set_position(label, int_of(value, "x"), int_of(value, "y"));
  } else if (op == "set_always_on_top") {
    win::set_always_on_top(label, value.is_boolean() && value.get<bool>());
  } else if (op == "set_fullscreen") {
    win::set_fullscreen(label, value.is_boolean() && value.get<bool>());
  } else if (op == "is_fullscreen") {
    out = win::is_fullscreen(label);
  } else if (op == "is_maximized") {
    out = win::is_maximized(label);
  } else if (op == "toggle_maximize") {
    win::toggle_maximize(label);
  } else if (op == "minimize") {
    win::minimize(label);
  } else if (op == "hide") {
    win::hide(label);
  } else if (op == "close") {
    win::close(label);
  } else if (op == "destroy") {
    win::destroy(label);
  } else if (op == "set_title") {
    win::set_title(label, value.is_string() ? value.get<std::string>() : std::string());
  } else if (op == "set_progress_bar") {
    // The first use creates the entry with its defaults. A value that is not an object leaves the
    // state as it was, and a progress of 150 is kept as 100.
    Progress& p = progress_state()[label];
    if (value.is_object()) {
      p.status = value.value("status", std::string("none"));
      p.progress = std::clamp(int_of(value, "progress"), 0, 100);
    }
    if (test_report_on())
      test_report(json{{"event", "progress-bar"}, {"window", label}, {"status", p.status}, {"progress", p.progress}}.dump());
  } else if (op == "start_dragging") {
    win::begin_move(label);
  } else if (op == "start_resize_dragging") {
    std::string dir = value.is_string() ? value.get<std::string>() : "";
    // Only a resize of the main window that did begin is followed to its end; other windows are
    // resized without telling the shape code.
    if (win::begin_resize(label, dir) && label == win::main_label) {
      hv::window_shape::resize_started();
      watch_resize_end();
    }
  } else {
    // An unknown operation is left unanswered, like a name without the prefix.
    return false;
  }
  reply_ok(call.id, out.dump());
  return true;
}

// Hands over the callbacks through which the shape code reads, places and constrains windows by
// label.
void install_window_shape() {
  hv::window_shape::Platform p;
  p.read = [](const std::string& label) -> std::optional<hv::window_shape::RectD> {
    auto r = win::outer_rect_of(label);
    if (!r) return std::nullopt;
    return hv::window_shape::RectD{double(r->x), double(r->y), double(r->w), double(r->h)};
  };
  p.place = [](const std::string& label, const hv::window_shape::RectD& r) {
    win::set_outer(label, {hv::window_shape::trunc_i32(r.x), hv::window_shape::trunc_i32(r.y),
                           hv::window_shape::trunc_i32(r.width), hv::window_shape::trunc_i32(r.height)});
  };
  p.set_aspect = [](const std::string& label, std::uint32_t w, std::uint32_t h) { win::set_aspect(label, w, h); };
  // This version blocks its caller until the job is done or five seconds have passed.
  p.on_ui = run_on_ui;
  p.emit = [](const std::string& event, const std::string& json_text) { hv::transport::emit(event, json_text); };
  hv::window_shape::set_platform(std::move(p));
  win::on_moved([](std::string_view label, int x, int y) {
    // Goes only to the page of the window that moved.
    hv::transport::emit_to(label, "halvane://window-moved", position(x, y).dump());
  });
}

}  // namespace hv::app
