#pragma once
// Commands from the pages to the native side, replies and events back.
// A page calls window.webkit.messageHandlers.hv.postMessage(cmd + "\n" + args)
// with `args` as JSON text (the older form {id, cmd, args} is still taken);
// the handler answers each call exactly once with
// reply_ok (JSON text) or reply_err (message text), from any thread. Events
// reach every page (or one window's) as JSON text. Replies and events are
// delivered on the main thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace hv::transport {

using CallId = std::uint64_t;

// The largest call a page may send: its arguments' JSON text and its name.
// Bigger calls are refused before anything reads them.
inline constexpr std::size_t kMaxMessage = 16u << 20;
inline constexpr std::size_t kMaxCommandName = 256;

struct Call {
  CallId id;
  std::string_view window;  // label of the calling window, e.g. "main"
  std::string_view name;    // command name
  std::string_view args;    // JSON text of the arguments object
};

// Runs on the main thread for every call from one of our own pages.
using Handler = std::function<void(const Call&)>;
void set_handler(Handler handler);

void reply_ok(CallId id, std::string json);
void reply_err(CallId id, std::string message);
// Raw bytes, which the page's invoke answers as an ArrayBuffer.
void reply_bytes(CallId id, std::string bytes);

void emit(std::string_view event, std::string json);
void emit_to(std::string_view window, std::string_view event, std::string json);

// Runs `body` as the body of an async function in one window's page and
// hands what it returns (a promise is awaited) to `done` on the main thread
// as JSON text ("null" when it fails or has none). For the test hooks.
void evaluate(std::string_view window, std::string body, std::function<void(std::string)> done);

// The JavaScript that delivers an event to a page (exposed for tests):
// both texts travel as string literals, never as code.
std::string event_script(std::string_view event, std::string_view json);
// A JavaScript string literal for `text` (quotes, escapes, U+2028/9).
std::string js_string(std::string_view text);

}  // namespace hv::transport
