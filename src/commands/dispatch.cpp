/*
 * Finds a call's entry by name in a table built once, runs its body and passes the reply to the
 * responder. Synchronous entries run on the calling thread and asynchronous ones on a thread pool;
 * work that a synchronous body defers moves to the pool too. Both routes end in the same finishing
 * step, which resolves deferred work before it answers. Events take a separate path through one
 * mutex-guarded sink.
 */
#include "src/commands/dispatch.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/json/bounds.h"
#include "base/log/log.h"
#include "src/commands/params.h"
#include "src/commands/runtime.h"

namespace hv::commands {
namespace {

struct Table {
  std::vector<Entry> entries;
  // Points into `entries`, so every adder must run before the map is filled: a later push_back
  // could move the entries and leave these pointers dangling.
  std::unordered_map<std::string_view, const Entry*> by_name;
  std::vector<CommandInfo> infos;

  Table() {
    add_host_commands(entries);
    add_media_commands(entries);
    add_service_commands(entries);
    add_window_commands(entries);
    for (const Entry& e : entries) {
      // emplace refuses a key that is already there, so a name registered twice ends the program
      // when the table is first used.
      if (!by_name.emplace(e.info.name, &e).second) {
        std::fprintf(stderr, "command listed twice: %.*s\n", int(e.info.name.size()), e.info.name.data());
        std::abort();
      }
      infos.push_back(e.info);
    }
  }
};

// Never destroyed, so the entry pointers captured by pool tasks stay valid even while the program
// exits.
const Table& table() {
  static const Table* t = new Table;
  return *t;
}

const Entry* find(std::string_view name) {
  const auto& m = table().by_name;
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

hv::json::Payload payload_of(const Call& call) {
  if (call.bytes_payload) return hv::json::Payload::bytes();
  Result<hv::json::Doc> doc = hv::json::Doc::parse(call.args);
  // Text that does not parse becomes an empty object, so argument readers meet missing keys
  // instead of a broken document.
  if (!doc) doc = hv::json::Doc::parse("{}");
  return hv::json::Payload(std::move(*doc));
}

// A body that throws answers with its failure: on a pool thread or in a
// main-loop callback the exception would end the program.
template <class F>
Reply caught(std::string_view name, F&& body) {
  try {
    return body();
  } catch (const std::exception& x) {
    hv::log::line("command", std::string(name) + " failed: " + x.what());
    return Reply::error(std::string(name) + " failed: " + x.what());
  } catch (...) {
    hv::log::line("command", std::string(name) + " failed");
    return Reply::error(std::string(name) + " failed");
  }
}

Reply run(const Entry& e, const Call& call) {
  return caught(e.info.name, [&] {
    // Parsed inside the guard, so a throw here also becomes an error reply. The payload dies when
    // the body returns: deferred work must own whatever it still needs.
    hv::json::Payload payload = payload_of(call);
    return e.run(Invocation{e.info.name, payload, call.env, call.bytes_payload ? std::string_view() : call.args});
  });
}

// Runs deferred work to its final answer on this thread and answers; work
// started elsewhere answers for itself.
void finish(std::string_view name, Reply r, Responder respond) {
  // A loop, because deferred work may itself return more deferred work.
  while (r.later) {
    auto work = std::move(r.later);
    r = caught(name, work);
  }
  if (r.elsewhere) {
    auto start = std::move(r.elsewhere);
    start(std::move(respond));
    return;
  }
  respond(std::move(r));
}

}  // namespace

namespace {
std::mutex sink_mutex;
EventSink& sink() {
  static EventSink* s = new EventSink;
  return *s;
}
}  // namespace

void set_event_sink(EventSink s) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(s);
}

void emit_event(std::string_view event, std::string json) {
  EventSink s;
  {
    std::lock_guard lock(sink_mutex);
    // Copied under the lock and called after it is released, so a sink may emit or replace the
    // sink without deadlock.
    s = sink();
  }
  if (s) s(event, std::move(json));
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string not_managed_text(std::string_view key, std::string_view command) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

const std::vector<CommandInfo>& command_list() { return table().infos; }

bool app_invoke_handler(Call call, Responder respond) {
  const Entry* e = find(call.name);
  if (e == nullptr) return false;
  // No body reads arguments nested past what its readers and writers bound,
  // nor a text that a C interface would cut at its NUL.
  if (!call.bytes_payload)
    if (auto why = hv::json::outside_json_refused(call.args)) {
      respond(Reply::error("invalid args for command `" + call.name + "`: " + *why));
      return true;
    }
  if (e->info.mode == Mode::Sync) {
    Reply r = run(*e, call);
    if (!r.later) {
      finish(e->info.name, std::move(r), std::move(respond));
      return true;
    }
    boost::asio::post(runtime(), [e, r = std::move(r), respond = std::move(respond)]() mutable {
      finish(e->info.name, std::move(r), std::move(respond));
    });
    return true;
  }
  // Arguments are read inside the task; nothing keeps or cancels it.
  boost::asio::post(runtime(), [e, call = std::move(call), respond = std::move(respond)] {
    finish(e->info.name, run(*e, call), respond);
  });
  return true;
}

bool run_command_here(const Call& call, Reply& out) {
  const Entry* e = find(call.name);
  if (e == nullptr) return false;
  // Shared because a std::function must be copyable and a promise is not.
  auto answer = std::make_shared<std::promise<Reply>>();
  std::future<Reply> done = answer->get_future();
  finish(e->info.name, run(*e, call), [answer](Reply r) { answer->set_value(std::move(r)); });
  out = done.get();
  return true;
}

boost::asio::thread_pool& runtime() {
  // Never destroyed, so program exit does not join its threads.
  static auto* pool = new boost::asio::thread_pool(kRuntimeThreads);
  return *pool;
}

}  // namespace hv::commands
