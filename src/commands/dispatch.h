#pragma once
// The command dispatcher: every call of a page's `invoke` arrives here by
// name. Known names are answered exactly once (at once for synchronous
// commands, from the async runtime for the others); unknown names are left
// to the caller, which answers "Command {name} not found".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::host {
class ServiceRegistry;
}

namespace hv::commands {

// A command's answer: JSON text, raw bytes for the page's ArrayBuffer, or a
// failure message.
struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string body;
  // Set only between a body and the dispatcher: the answer is still to come
  // from this work, which the dispatcher runs on the runtime so that a
  // synchronous command with slow file work leaves the main loop free.
  // Responders never see it set.
  std::function<Reply()> later;
  // Set the same way: the answer comes from work this starts elsewhere (the
  // main loop, the player's thread), which calls `answer` once, from any
  // thread.
  std::function<void(std::function<void(Reply)> answer)> elsewhere;

  static Reply json(std::string text) { return {Kind::Json, std::move(text), {}, {}}; }
  static Reply null() { return {Kind::Json, "null", {}, {}}; }
  static Reply bytes(std::string data) { return {Kind::Bytes, std::move(data), {}, {}}; }
  static Reply error(std::string message) { return {Kind::Error, std::move(message), {}, {}}; }
  static Reply deferred(std::function<Reply()> work) { return {Kind::Json, {}, std::move(work), {}}; }
  static Reply answered_by(std::function<void(std::function<void(Reply)>)> start) {
    return {Kind::Json, {}, {}, std::move(start)};
  }
};

// What the call carries besides its arguments.
struct Env {
  const hv::host::ServiceRegistry* services = nullptr;
  std::string window = "main";  // label of the calling window
  bool single_webview = true;   // the calling window holds exactly one web view
};

struct Call {
  std::string name;
  std::string args = "{}";  // JSON text of the arguments object
  bool bytes_payload = false;
  Env env;
};

using Responder = std::function<void(Reply)>;

// True when `call.name` is a command of the table; `respond` is then called
// exactly once, on the main thread for synchronous commands (before this
// returns) and on a runtime thread for asynchronous ones and for the
// deferred answers of synchronous ones. False leaves the call unanswered.
bool app_invoke_handler(Call call, Responder respond);

// How command bodies send events ("halvane://...", JSON payload) to the
// pages; set by whoever connects the dispatcher to the pages. Events sent
// while none is set are dropped. Any thread.
using EventSink = std::function<void(std::string_view event, std::string json)>;
void set_event_sink(EventSink sink);
void emit_event(std::string_view event, std::string json);

// The text the caller answers when the handler returns false.
std::string not_found_text(std::string_view name);

// ---- the table, as data (for its tests) ----
enum class Mode { Sync, Async };
// Args: the call's whole arguments, for a platform plugin that reads its own.
enum class ParamKind { Json, App, Window, WebviewWindow, Managed, Args };
// Any: a free-form JSON value; AnyList: a list of them.
enum class ArgType {
  Text, Bool, Number, U64, I64, I32, U32, U16, TextList, NumberList, Encryption, Record, RecordList, Any, AnyList
};

struct ParamSpec {
  ParamKind kind;
  std::string_view key;
  ArgType type = ArgType::Text;  // JSON arguments only
  bool optional = false;
  std::string_view record;  // Record and RecordList: the record's name
};

struct CommandInfo {
  std::string_view name;
  Mode mode;
  std::vector<ParamSpec> params;
};

const std::vector<CommandInfo>& command_list();

// Runs `call` to its answer on the calling thread, whatever its mode (and
// waits for an answer that comes from elsewhere); false for unknown names.
// For tests and the benchmark.
bool run_command_here(const Call& call, Reply& out);

}  // namespace hv::commands
