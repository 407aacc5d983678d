#include "engine/async/spawn.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/errors/error.h"
#include "engine/errors/log.h"

namespace hv::engine {

namespace asio = boost::asio;

bool is_strand(const asio::any_io_executor& ex) {
  // Another kind of strand is only wrapped in a second one.
  return ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>() ||
         ex.target<asio::strand<asio::thread_pool::executor_type>>();
}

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

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace {

asio::awaitable<void> still_running(std::string name) {
  for (;;) {
    log::trace("engine::spawn_utils", "still running", {{"task", name}});
    co_await sleep_for(std::chrono::seconds(5));
  }
}

asio::awaitable<void> run_named(std::string name, CancellationToken token, asio::awaitable<void> task) {
  log::trace("engine::spawn_utils", "started", {{"task", name}});
  try {
    bool finished;
    if (log::enabled(log::Level::Trace)) {
      // The ticker is cancelled with the task.
      CancellationToken ticker = token.child_token();
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, with_cancel(ticker, still_running(name)), asio::detached);
      try {
        finished = co_await with_cancel(token, std::move(task));
      } catch (...) {
        ticker.cancel();
        throw;
      }
      ticker.cancel();
    } else {
      finished = co_await with_cancel(token, std::move(task));
    }
    if (finished) {
      log::trace("engine::spawn_utils", "finished", {{"task", name}});
    } else {
      log::debug("engine::spawn_utils", "task cancelled", {{"task", name}});
    }
  } catch (...) {
    auto e = current_error();
    log::error("engine::spawn_utils", name + " finished with error: " + e->chain());
  }
}

}  // namespace

void spawn_named(const asio::any_io_executor& ex, std::string name, CancellationToken token,
                 asio::awaitable<void> task) {
  asio::co_spawn(serialised(ex), run_named(std::move(name), std::move(token), std::move(task)), asio::detached);
}

}  // namespace hv::engine
