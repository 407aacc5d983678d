/*
 * Carries commands from WebKit pages to one native handler, and replies, events and scripts back.
 * on_message() checks the sender and the message, stores the WebKit reply under a fresh id and
 * calls the handler; a reply function later takes that entry out and answers it. Work that touches
 * WebKit goes through on_main(), so replies may come from other threads. The mutex guards the
 * pending calls and the handler, while the list of views has no lock and belongs to the main
 * thread.
 */
#include "src/platform/transport/transport.h"

#include <webkit/webkit.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json/bounds.h"
#include "base/log/log.h"
#include "src/platform/transport/transport_view.h"
#include "src/platform/webview/webview.h"

namespace hv::transport {
namespace {

// Holds one reference to each object, taken in on_message() and given back by release().
struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* context;  // of the message, for values handed back
};

struct State {
  std::mutex mutex;
  std::map<CallId, Pending> pending;
  Handler handler;
  std::vector<std::pair<std::string, WebKitWebView*>> views;  // main thread only
  std::atomic<CallId> next{1};
};

// Never deleted, so threads that still reply during process exit find it intact.
State& state() {
  static State* s = new State;
  return *s;
}

// Runs `fn` on the main thread (at once when already there).
template <typename F>
void on_main(F fn) {
  // The C callback carries a single pointer, so the closure moves to the heap; the destroy notify
  // frees it after the run.
  auto* boxed = new F(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<F*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<F*>(p); });
}

// Finding and erasing under one lock makes a reply single-use: a second reply, or one for an
// unknown id, gets null pointers and is dropped by the caller.
Pending take(CallId id) {
  std::lock_guard lock(state().mutex);
  auto it = state().pending.find(id);
  if (it == state().pending.end()) return {nullptr, nullptr};
  Pending p = it->second;
  state().pending.erase(it);
  return p;
}

void release(Pending& p) {
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

// Returning TRUE tells WebKit the message is handled. Refusals before an id exists answer `reply`
// directly; after that, answers go through the id.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer user_data) {
  auto* label = static_cast<std::string*>(user_data);
  WebKitWebView* view = nullptr;
  for (auto& [l, v] : state().views)
    if (l == *label) view = v;
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // The address is looked up for each message, because a view can move to another page after
  // attach().
  if (uri == nullptr || !hv::webview::is_own_uri(uri)) {
    hv::log::line("startup", std::string("refused a command from ") + (uri ? uri : "an unknown page"));
    webkit_script_message_reply_return_error_message(reply, "commands are accepted only from the program's pages");
    return TRUE;
  }
  // "<name>\n<args JSON>": one string crosses from the page far cheaper
  // than an object, which WebKit rebuilds here property by property.
  if (!jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "malformed command message");
    return TRUE;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(message);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string_view text(data == nullptr ? "" : data, size);
  // For "save\n{"a":1}" cut is 4, giving name "save" and args {"a":1}. Without a newline cut is
  // the whole length and args stay empty, which becomes "{}" below.
  std::size_t cut = std::min(text.find('\n'), text.size());
  std::string_view name_text = text.substr(0, cut);
  std::string_view args_text = cut < text.size() ? text.substr(cut + 1) : std::string_view();
  // Sizes are checked before anything is copied.
  const char* refusal = name_text.size() > kMaxCommandName || args_text.size() > kMaxMessage
                            ? "command message too large"
                            : name_text.empty() ? "malformed command message" : nullptr;
  std::string name, args;
  if (refusal == nullptr) {
    // Both views point into `bytes`, so they must be copied before the unref.
    name = name_text;
    args = args_text;
  }
  g_bytes_unref(bytes);
  if (refusal != nullptr) {
    webkit_script_message_reply_return_error_message(reply, refusal);
    return TRUE;
  }
  if (args.empty()) args = "{}";
  // Bounded before any command sees it: nesting, and NUL in the name or a text.
  std::optional<std::string> bad = hv::json::outside_json_refused(args);
  if (!bad && name.find('\0') != std::string::npos) bad = "a text holds U+0000";
  if (bad) {
    // The name is cut at its first NUL; the C string would otherwise end there and lose the
    // reason.
    webkit_script_message_reply_return_error_message(reply, ("invalid args for command `" + name.substr(0, name.find('\0')) + "`: " + *bad).c_str());
    return TRUE;
  }
  CallId id = state().next.fetch_add(1);
  {
    // Stored before the handler runs, since it may reply before it returns. The extra references
    // keep the reply and its context alive after this callback.
    std::lock_guard lock(state().mutex);
    state().pending[id] = Pending{webkit_script_message_reply_ref(reply),
                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  }
  Handler handler;
  {
    // Copied out so the mutex is free during the call: a reply made on the main thread runs at
    // once, and take() would deadlock on it.
    std::lock_guard lock(state().mutex);
    handler = state().handler;
  }
  if (!handler) {
    reply_err(id, "unknown command: " + name);
    return TRUE;
  }
  // Call holds views of the label and these local strings, so a handler that works on later must
  // copy what it needs.
  handler(Call{id, *label, name, args});
  return TRUE;
}

// No callback is passed, so a script's result or error goes unnoticed.
void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void set_handler(Handler handler) {
  std::lock_guard lock(state().mutex);
  state().handler = std::move(handler);
}

// The closure owns the text, and the pending entry is taken only when it runs on the main thread.
void reply_ok(CallId id, std::string json) {
  on_main([id, json = std::move(json)] {
    if (Pending p = take(id); p.reply != nullptr) {
      // The page parses the text, so the native writer's exact form holds.
      GBytes* bytes = g_bytes_new(json.data(), json.size());
      JSCValue* v = jsc_value_new_string_from_bytes(p.context, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(p.reply, v);
      g_object_unref(v);
      release(p);
    }
  });
}

void reply_err(CallId id, std::string message) {
  on_main([id, message = std::move(message)] {
    if (Pending p = take(id); p.reply != nullptr) {
      webkit_script_message_reply_return_error_message(p.reply, message.c_str());
      release(p);
    }
  });
}

// Base64 turns every 3 bytes into 4 characters: 01 02 03 travels as "AQID".
void reply_bytes(CallId id, std::string bytes) {
  on_main([id, bytes = std::move(bytes)] {
    if (Pending p = take(id); p.reply != nullptr) {
      // Replies cross to the page's process by value, and an ArrayBuffer
      // does not survive that; the page turns {hvBytes: base64} back into one.
      gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
      JSCValue* v = jsc_value_new_object(p.context, nullptr, nullptr);
      JSCValue* text = jsc_value_new_string(p.context, b64);
      jsc_value_object_set_property(v, "hvBytes", text);
      g_free(b64);
      webkit_script_message_reply_return_value(p.reply, v);
      g_object_unref(text);
      g_object_unref(v);
      release(p);
    }
  });
}

// Bytes without a case of their own are copied as they are, so other UTF-8 sequences survive.
std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // E2 80 A8 is U+2028 and E2 80 A9 is U+2029, which older JavaScript treats as line ends
          // inside a literal. Adding 2 here and 1 in the loop skips all three bytes.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Event "x" with {"a":1} gives window.__hv_event&&window.__hv_event("x","{\"a\":1}"); and a page
// that has not defined the function does nothing.
std::string event_script(std::string_view event, std::string_view json) {
  return "window.__hv_event&&window.__hv_event(" + js_string(event) + "," + js_string(json) + ");";
}

void emit(std::string_view event, std::string json) {
  // The script is built before queueing, because `event` may not outlive this call.
  on_main([script = event_script(event, json)] {
    for (auto& [label, view] : state().views) run_script(view, script);
  });
}

void emit_to(std::string_view window, std::string_view event, std::string json) {
  on_main([label = std::string(window), script = event_script(event, json)] {
    for (auto& [l, view] : state().views)
      if (l == label) run_script(view, script);
  });
}

// `done` gets "null" at once when no view has the label; otherwise the completion callback calls
// it.
void evaluate(std::string_view window, std::string script, std::function<void(std::string)> done) {
  on_main([label = std::string(window), script = std::move(script), done = std::move(done)]() mutable {
    WebKitWebView* view = nullptr;
    for (auto& [l, v] : state().views)
      if (l == label) view = v;
    if (view == nullptr) return done("null");
    // The function must outlive this closure until WebKit finishes; the unique_ptr in the callback
    // then frees it.
    auto* boxed = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<std::function<void(std::string)>> fn(static_cast<std::function<void(std::string)>*>(p));
          std::string text = "null";
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error != nullptr) {
            // Said once a kind: the watch asks ten times a second.
            static std::string last;
            if (last != error->message)
              hv::log::line("transport", "a script in the page failed: " + (last = error->message));
            g_error_free(error);
          }
          if (v != nullptr) {
            // If no JSON text comes back, `text` stays "null".
            if (char* j = jsc_value_to_json(v, 0)) {
              text = j;
              g_free(j);
            }
            g_object_unref(v);
          }
          (*fn)(std::move(text));
        },
        boxed);
  });
}

// Call on the main thread, before the view loads a page that sends commands: a view not yet in the
// list is refused as an unknown page.
void attach(WebKitWebView* view, std::string window_label) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  auto* label = new std::string(window_label);  // lives as long as the view
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect_data(content, "script-message-with-reply-received::hv", G_CALLBACK(on_message), label,
                        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "hv", nullptr);
  state().views.emplace_back(std::move(window_label), view);
  // Drops the raw pointer when the view goes, so later events and scripts cannot reach a dead
  // view.
  g_signal_connect(view, "destroy", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     auto& views = state().views;
                     for (auto it = views.begin(); it != views.end(); ++it)
                       if (it->second == v) {
                         views.erase(it);
                         break;
                       }
                   }),
                   nullptr);
}

}  // namespace hv::transport
