/*
 * Runs awaitables as detached, named tasks on a strand and logs their progress. spawn_named()
 * launches named_task(), which awaits body() directly or, with trace logging on, beside a
 * heartbeat; body() in turn races the task against its token if it has one. The bool passed back
 * up is true when the task ended by itself and false when the token won, while errors travel as
 * exceptions up to named_task().
 */
#include "engine/async/spawn.h"

#include "engine/async/named.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "engine/errors/error.h"
#include "engine/errors/log.h"

namespace hv::engine {

namespace asio = boost::asio;

bool is_strand(const asio::any_io_executor& ex) {
  // Another kind of strand is only wrapped in a second one.
  return ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>() ||
         ex.target<asio::strand<asio::thread_pool::executor_type>>();
}

// A strand made here has a type is_strand() knows, so passing the result in again does not stack
// another one.
asio::any_io_executor serialised(const asio::any_io_executor& ex) {
  return is_strand(ex) ? ex : asio::any_io_executor(asio::make_strand(ex));
}

asio::awaitable<void> on_strand(asio::awaitable<void> a) {
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) {
    co_await std::move(a);
  } else {
    co_await asio::co_spawn(asio::make_strand(ex), std::move(a), asio::use_awaitable);
  }
}

// A cancelled sleep throws operation_aborted rather than returning early.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace {

constexpr std::string_view kTarget = "engine::spawn_utils";

void say(hv::log::Level level, const hv::log::Span& span, std::string_view message, std::string_view name) {
  if (!hv::log::enabled(level)) return;
  // Error messages already carry the task's name in their text, so the field is left out.
  if (level == hv::log::Level::Error)
    hv::log::event("engine", level, span, kTarget, message);
  else
    hv::log::event("engine", level, span, kTarget, message, {{"task", std::string(name)}});
}

asio::awaitable<void> still_running(std::string name, hv::log::Span span) {
  // Has no exit of its own: it stops when the race cancels it and sleep_for() throws.
  for (;;) {
    say(hv::log::Level::Trace, span, "still running", name);
    co_await sleep_for(std::chrono::seconds(5));
  }
}

asio::awaitable<bool> body(std::optional<CancellationToken> token, asio::awaitable<void> task) {
  if (token) co_return co_await with_cancel(*token, std::move(task));
  co_await std::move(task);
  co_return true;
}

asio::awaitable<bool> with_heartbeat(std::string name, hv::log::Span span, std::optional<CancellationToken> token,
                                     asio::awaitable<void> task) {
  // The heartbeat ends with the task; the task's error passes through.
  auto work = body(std::move(token), std::move(task));
  auto beat = still_running(std::move(name), std::move(span));
  auto r = co_await detail::first_of(std::move(work), std::move(beat));
  // Three outcomes fold into two: no value means the heartbeat ended first and counts as not
  // finished, like the false of a fired token.
  co_return r.value_or(false);
}

bool is_abort(const std::exception_ptr& e) {
  try {
    // An exception_ptr can be inspected only by rethrowing it.
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

asio::awaitable<void> named_task(std::string name, hv::log::Span span, std::optional<CancellationToken> token,
                                 asio::awaitable<void> task) {
  // Asked again after a failure: an owner's cancellation suppresses the error line even if the
  // task then threw something other than operation_aborted.
  auto cancelled = co_await asio::this_coro::cancellation_state;
  say(hv::log::Level::Trace, span, "started", name);
  // The error is looked at outside the handler: g++ 12 mishandles a rethrow
  // inside one in a coroutine.
  std::exception_ptr failure;
  try {
    // Each co_await on a line of its own: g++ 12 mishandles one inside ?:.
    bool finished;
    // Decided once at the start: turning trace on later gives a running task no heartbeat. The
    // name and span are copied, as the lines below still need them.
    if (hv::log::enabled(hv::log::Level::Trace))
      finished = co_await with_heartbeat(name, span, std::move(token), std::move(task));
    else
      finished = co_await body(std::move(token), std::move(task));
    say(finished ? hv::log::Level::Trace : hv::log::Level::Debug, span, finished ? "finished" : "task cancelled",
        name);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Aborted by its owner: no line.
  if (cancelled.cancelled() != asio::cancellation_type::none || is_abort(failure)) std::rethrow_exception(failure);
  // The error ends here: the coroutine then completes normally, unlike the abort above, which is
  // rethrown.
  say(hv::log::Level::Error, span, name + " finished with error: " + error_from(failure)->chain(), name);
}

void spawn_named(const asio::any_io_executor& ex, std::string name, CancellationToken token,
                 asio::awaitable<void> task) {
  asio::co_spawn(serialised(ex), named_task(std::move(name), {}, std::move(token), std::move(task)), asio::detached);
}

void spawn_named(const asio::any_io_executor& ex, std::string name, hv::log::Span span, asio::awaitable<void> task) {
  asio::co_spawn(serialised(ex), named_task(std::move(name), std::move(span), std::nullopt, std::move(task)),
                 asio::detached);
}

}  // namespace hv::engine
