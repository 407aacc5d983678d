// The pages' window operations ("plugin:window|..."), events between pages,
// and the platform plugins: dialogs, the libmpv bridge, resource paths; with
// the program's test hook.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "src/path_grants/path_grants.h"
#include "src/commands/params.h"
#include "src/host/test_report.h"
#include "src/platform/dialogs/dialogs.h"
#include "src/platform/input/input.h"
#include "src/platform/launcher_entry/launcher_entry.h"
#include "src/platform/main_loop/main_loop.h"
#include "src/platform/mpv_bridge/mpv_bridge.h"
#include "src/platform/opener/opener.h"
#include "src/platform/resources/resources.h"
#include "src/platform/transport/transport.h"
#include "src/platform/window/window.h"
#include "src/shell/shell.h"
#include "src/window_shape/window_shape.h"

namespace hv::commands {
namespace {

using nlohmann::json;
using S = std::string;
using Jsons = std::vector<json>;
using hv::records::TaskbarProgress;
using hv::records::WindowPosition;
using hv::records::WindowSize;
namespace win = hv::window;
using hv::host::test_report;
using hv::host::test_report_on;
constexpr Mode Sync = Mode::Sync;

// Each inner pair starts with a string, so the braces build a JSON object and not an array.
json position(int x, int y) { return {{"x", x}, {"y", y}}; }
json size(int w, int h) { return {{"width", w}, {"height", h}}; }

// Whole pixels, as the window layer takes them.
int pixels(double v) { return static_cast<int>(std::clamp(v, -1e9, 1e9)); }

// A window operation answers "window not found" for a label that names none.
template <class Body>
auto on_window(Body body) {
  // The label is looked up at each call, not at registration, and the body runs only for a window
  // that exists. The remaining arguments pass through unchanged, so one wrapper serves operations
  // with none, one or more values.
  return [body](const S& label, const auto&... value) {
    if (!win::exists(label)) return Reply::error("window not found");
    return body(label, value...);
  };
}

// An operation with no answer of its own.
template <void (*Op)(std::string_view)>
Reply done(const S& label) {
  Op(label);
  return Reply::null();
}

// The rectangle can be absent although on_window() found the window; the page then gets an error
// and no made-up 0,0.
Reply outer_position(const S& label) {
  auto r = win::outer_rect_of(label);
  if (!r) return Reply::error("the window has no position yet");
  return Reply::json(position(r->x, r->y).dump());
}

// Our windows have no frame of their own: the outer and the inner size are
// the same.
Reply inner_size(const S& label) {
  auto s = win::inner_size(label);
  if (!s) return Reply::error("the window has no size yet");
  return Reply::json(size(s->x, s->y).dump());
}

// Converted to a 32-bit integer before it is written, unlike the scaleFactor of current_monitor(),
// which is passed on as the window layer gives it.
Reply scale_factor(const S& label) { return json_reply(std::int32_t(win::scale_factor(label))); }

// No monitor is a plain null answer here, not an error as with a missing position or size. The
// work area is nested with the same position and size shape as the monitor itself.
Reply current_monitor(const S& label) {
  auto m = win::current_monitor(label);
  if (!m) return Reply::null();
  json out = {{"name", m->name},
              {"position", position(m->rect.x, m->rect.y)},
              {"size", size(m->rect.w, m->rect.h)},
              {"workArea", {{"position", position(m->work.x, m->work.y)}, {"size", size(m->work.w, m->work.h)}}},
              {"scaleFactor", m->scale}};
  return Reply::json(out.dump());
}

// The page sends fractional sizes; pixels() cuts them toward zero, so 640.9 becomes 640, and
// bounds them first so that a huge number still fits an int.
Reply set_min_size(const S& label, const WindowSize& s) {
  win::set_min_size(label, pixels(s.width), pixels(s.height));
  return Reply::null();
}

Reply set_size(const S& label, const WindowSize& s) {
  win::set_size(label, pixels(s.width), pixels(s.height));
  return Reply::null();
}

// Negative coordinates are kept, and they too are cut toward zero: -1920.5 becomes -1920.
Reply set_position(const S& label, const WindowPosition& p) {
  win::set_position(label, pixels(p.x), pixels(p.y));
  return Reply::null();
}

Reply set_always_on_top(const S& label, bool on) {
  win::set_always_on_top(label, on);
  return Reply::null();
}

Reply set_fullscreen(const S& label, bool on) {
  win::set_fullscreen(label, on);
  return Reply::null();
}

Reply is_fullscreen(const S& label) { return json_reply(win::is_fullscreen(label)); }
Reply is_maximized(const S& label) { return json_reply(win::is_maximized(label)); }

Reply set_title(const S& label, const S& title) {
  win::set_title(label, title);
  return Reply::null();
}

// The main window's progress goes to the docks by the desktop file's id;
// without a session bus it is kept as state only (said once in the log).
Reply set_progress_bar(const S& label, const TaskbarProgress& value) {
  struct Progress {
    S status = "none";
    int percent = 0;
  };
  // Allocated once and never freed, so the map stays usable until the process ends, whatever the
  // order of static destruction. It holds one entry for each label that has reported progress.
  static auto* state = new std::map<S, Progress, std::less<>>;
  Progress& p = (*state)[label];
  p.status = value.status;
  // The kept percentage is whole and within 0 to 100: 45.7 becomes 45 and 150 becomes 100. The
  // launcher call below gets the page's unclamped number instead.
  p.percent = std::clamp(pixels(value.progress), 0, 100);
  if (label == win::main_label) {
    static bool said = false;
    // Only the main window reaches the launcher; for other labels the value is just stored and, in
    // a test run, reported.
    auto err = hv::launcher_entry::send(hv::shell::kDesktopFileName,
                                        hv::launcher_entry::from_status(value.status, value.progress));
    if (err && !said) hv::log::line("window", "no taskbar progress: " + *err);
    // Once set it stays set, so a desktop that refuses each update leaves a single line in the
    // log.
    said = said || err;
  }
  // Reported for any window and even when the send failed, so a test can check progress without a
  // desktop that shows it.
  if (test_report_on())
    test_report(json{{"event", "progress-bar"}, {"window", label}, {"status", p.status}, {"progress", p.percent}}.dump());
  return Reply::null();
}

Reply start_dragging(const S& label) {
  win::begin_move(label);
  return Reply::null();
}

// The window manager's own loop gives no end signal for a resize drag that
// was handed over: the primary button is polled.
Reply start_resize_dragging(const S& label, const S& direction) {
  // The shape code hears of a resize only when the window layer accepted the drag and the window
  // is the main one; otherwise no polling starts either.
  if (win::begin_resize(label, direction) && label == win::main_label) {
    hv::window_shape::resize_started();
    // The callback returns true to be run again while the button is held. On release it reports
    // the end and returns false, so each resize_started() is followed by its resize_ended() and
    // the polling stops.
    hv::main_loop::every(50, [] {
      if (hv::input::primary_button_down()) return true;
      hv::window_shape::resize_ended();
      return false;
    });
  }
  return Reply::null();
}

// Shown without taking the focus; a label that names no window does nothing.
Reply show(const S& label) {
  win::show_without_focus(label);
  return Reply::null();
}

// Registered without on_window(), so a label that names no window gets no "window not found" from
// here; the answer is null in any case.
Reply set_focus(const S& label) {
  win::present(label);
  return Reply::null();
}

// An empty event name is refused with the same text as an unknown target. A payload that was left
// out is delivered as the JSON text null, so the receiver gets valid JSON either way.
Reply emit_to(const S& target, const S& event, const std::optional<json>& payload) {
  if (event.empty() || !win::exists(target)) return Reply::error("no such window: " + target);
  hv::transport::emit_to(target, event, payload ? payload->dump() : "null");
  return Reply::null();
}

// The opener returns a text only on failure, and that text becomes the page's error unchanged;
// open_default_apps() and reveal_item() work the same way.
Reply open_url(const S& url) {
  if (auto err = hv::opener::open_url(url)) return Reply::error(*err);
  return Reply::null();
}

Reply reveal_item(const S& path) {
  if (auto err = hv::opener::reveal(path)) return Reply::error(*err);
  return Reply::null();
}

Reply app_version() { return json_reply(S(HV_VERSION)); }

// The page can ask this first: the answer is true when the opener has a command to run for it.
Reply default_apps_available() { return json_reply(!hv::opener::default_apps_command().empty()); }
Reply open_default_apps() {
  if (auto err = hv::opener::open_default_apps()) return Reply::error(*err);
  return Reply::null();
}

// Resolving, granting and answering go in this order, so by the time the page learns the path it
// may already read there.
Reply resolve_resource(const S& path) {
  hv::resources::Resolved r = hv::resources::resolve(path);
  // An empty path is the sign of failure. Leaving here keeps an empty path from reaching
  // grant_folder().
  if (r.path.empty()) return Reply::error(r.error);
  // The program's own files: the page may look in what it was handed.
  hv::path_grants::grant_folder(r.path);
  return json_reply(r.path);
}

// A dialog is modal over the calling window and answers when it is closed.
auto dialog(std::string_view op) {
  // `op` is captured as a view, so it must outlive the command table; the callers pass string
  // literals. The call's arguments are views too, and are copied into a string because the answer
  // comes later.
  return [op](std::string_view args, std::string_view window) {
    // This lookup stands in for on_window(): the window here is the calling one, not a label among
    // the arguments.
    void* parent = win::gtk_window(window);
    if (parent == nullptr) return Reply::error("window not found");
    return Reply::answered_by([op, args = S(args), parent](std::function<void(Reply)> answer) {
      // The dialog's text is passed on as JSON without quoting or checking, so it has to be JSON
      // already.
      hv::dialogs::call(op, args, parent, [answer](S text) { answer(Reply::json(std::move(text))); });
    });
  };
}

// The player's calls answer from the bridge's own thread.
auto player(std::string_view op) {
  // The arguments are copied for the same reason as in dialog(), and `op` must again be a literal.
  // Since the answer arrives on another thread, the callback touches nothing but what it captured.
  return [op](std::string_view args) {
    return Reply::answered_by([op, args = S(args)](std::function<void(Reply)> answer) {
      hv::mpv_bridge::page_call_async(op, args, [answer](hv::mpv_bridge::Reply r) {
        // Both outcomes carry their content in `text`; `ok` alone decides whether the page's call
        // succeeds or fails.
        answer(r.ok ? Reply::json(std::move(r.text)) : Reply::error(std::move(r.text)));
      });
    });
  };
}

// The page's outcomes of the calls a test asked for (HV_TEST_INVOKE), into
// the report; not a command without one.
Reply test_outcome(const Jsons& outcomes, const std::optional<std::uint32_t>& step, std::string_view window) {
  // The command is in the table in every run, so it has to turn itself away here, with the text
  // used for a name that is not found.
  if (!test_report_on()) return Reply::error(not_found_text("test_outcome"));
  json line{{"event", "test-outcome"}, {"window", window}, {"outcomes", outcomes}};
  // The key is left out, not written as null, when the page gave no step.
  if (step) line["step"] = *step;
  test_report(line.dump());
  return Reply::null();
}

}  // namespace

// Each entry gives the name, the mode, the handler and then one reader for each handler parameter,
// in the same order. With on_window() the label must therefore be the first reader. A new command
// needs its readers changed together with the handler's signature.
void add_window_commands(std::vector<Entry>& t) {
  // The readers name keys of the page's argument object. `title` and `on` share the key "value"
  // and differ only in the type they expect.
  const Arg<S> label{"label"};
  const Arg<S> title{"value"};
  const Arg<bool> on{"value"};
  t.push_back(command("plugin:window|outer_position", Sync, on_window(outer_position), label));
  // Bound to inner_size() on purpose: both sizes are equal for a frameless window.
  t.push_back(command("plugin:window|outer_size", Sync, on_window(inner_size), label));
  t.push_back(command("plugin:window|inner_size", Sync, on_window(inner_size), label));
  t.push_back(command("plugin:window|scale_factor", Sync, on_window(scale_factor), label));
  t.push_back(command("plugin:window|current_monitor", Sync, on_window(current_monitor), label));
  t.push_back(command("plugin:window|set_min_size", Sync, on_window(set_min_size), label, Arg<WindowSize>{"value"}));
  t.push_back(command("plugin:window|set_size", Sync, on_window(set_size), label, Arg<WindowSize>{"value"}));
  t.push_back(command("plugin:window|set_position", Sync, on_window(set_position), label, Arg<WindowPosition>{"value"}));
  t.push_back(command("plugin:window|set_always_on_top", Sync, on_window(set_always_on_top), label, on));
  t.push_back(command("plugin:window|set_fullscreen", Sync, on_window(set_fullscreen), label, on));
  t.push_back(command("plugin:window|is_fullscreen", Sync, on_window(is_fullscreen), label));
  t.push_back(command("plugin:window|is_maximized", Sync, on_window(is_maximized), label));
  // done<> takes the window function as a template argument, so operations that need only a label
  // get by without a handler of their own.
  t.push_back(command("plugin:window|toggle_maximize", Sync, on_window(done<win::toggle_maximize>), label));
  t.push_back(command("plugin:window|minimize", Sync, on_window(done<win::minimize>), label));
  t.push_back(command("plugin:window|hide", Sync, on_window(done<win::hide>), label));
  t.push_back(command("plugin:window|close", Sync, on_window(done<win::close>), label));
  t.push_back(command("plugin:window|destroy", Sync, on_window(done<win::destroy>), label));
  t.push_back(command("plugin:window|set_title", Sync, on_window(set_title), label, title));
  t.push_back(command("plugin:window|set_progress_bar", Sync, on_window(set_progress_bar), label, Arg<TaskbarProgress>{"value"}));
  t.push_back(command("plugin:window|start_dragging", Sync, on_window(start_dragging), label));
  t.push_back(command("plugin:window|start_resize_dragging", Sync, on_window(start_resize_dragging), label, Arg<S>{"value"}));
  // These three skip on_window(): the first two answer null for an unknown label, and emit_to()
  // checks its target itself.
  t.push_back(command("plugin:window|show", Sync, show, label));
  t.push_back(command("plugin:window|set_focus", Sync, set_focus, label));
  t.push_back(command("plugin:event|emit_to", Sync, emit_to, Arg<S>{"target"}, Arg<S>{"event"}, Opt<json>{"payload"}));

  t.push_back(command("default_apps_available", Sync, default_apps_available));
  t.push_back(command("open_default_apps", Sync, open_default_apps));
  t.push_back(command("plugin:path|resolve_resource", Sync, resolve_resource, Arg<S>{"path"}));
  t.push_back(command("plugin:opener|open_url", Sync, open_url, Arg<S>{"url"}));
  t.push_back(command("plugin:opener|reveal_item_in_dir", Sync, reveal_item, Arg<S>{"path"}));
  t.push_back(command("plugin:app|version", Sync, app_version));
  // CallArgs hands over the arguments as unparsed text, which the dialog layer and the player
  // bridge read themselves; CallingWindow adds the label of the window that made the call.
  t.push_back(command("plugin:dialog|open", Sync, dialog("open"), CallArgs{}, CallingWindow{}));
  t.push_back(command("plugin:dialog|save", Sync, dialog("save"), CallArgs{}, CallingWindow{}));
  t.push_back(command("plugin:libmpv|init", Sync, player("init"), CallArgs{}));
  t.push_back(command("plugin:libmpv|command", Sync, player("command"), CallArgs{}));
  t.push_back(command("plugin:libmpv|set_property", Sync, player("set_property"), CallArgs{}));
  t.push_back(command("plugin:libmpv|get_property", Sync, player("get_property"), CallArgs{}));
  t.push_back(command("plugin:libmpv|destroy", Sync, player("destroy"), CallArgs{}));
  t.push_back(command("test_outcome", Sync, test_outcome, Arg<Jsons>{"outcomes"}, Opt<std::uint32_t>{"step"}, CallingWindow{}));
}

}  // namespace hv::commands
