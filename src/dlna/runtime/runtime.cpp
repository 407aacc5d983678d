#include "src/dlna/runtime/runtime.h"

#include <boost/asio/steady_timer.hpp>
#include <exception>

#include "base/asio/cancellable.h"

namespace hv::dlna {

// Never destroyed: tasks may still be winding down while the process ends.
asio::any_io_executor task_executor() {
  static asio::thread_pool* pool = new asio::thread_pool(2);
  return pool->get_executor();
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(16);
  return *pool;
}

Strand new_strand() { return asio::make_strand(task_executor()); }

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void Task::abort() const {
  if (!c_) return;
  c_->stop.request_stop();
  asio::post(c_->strand, [c = c_] { c->signal.emit(asio::cancellation_type::terminal); });
}

Task spawn_task(std::function<asio::awaitable<void>(std::stop_token)> make) {
  auto c = std::make_shared<TaskControl>(new_strand());
  auto token = c->stop.get_token();
  asio::co_spawn(c->strand, hv::cancellable(make(token)),
                 asio::bind_cancellation_slot(c->signal.slot(), [c](std::exception_ptr) {
                   // Ended or aborted; an abort shows up here as an exception.
                 }));
  return Task(c);
}

}  // namespace hv::dlna
