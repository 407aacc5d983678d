#include "engine/async/blocking.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

namespace hv::engine {

namespace asio = boost::asio;

namespace {

// Tells jobs finishing on the pool whether the context they answer to still
// exists: its shutdown, at the start of its destruction, marks it gone.
class ContextLife : public asio::execution_context::service {
 public:
  struct State {
    std::mutex m;
    bool alive = true;
  };
  using key_type = ContextLife;
  static inline asio::execution_context::id id;

  explicit ContextLife(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state_(std::make_shared<State>()) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->m);
    state_->alive = false;
  }
  std::shared_ptr<State> state_;
};

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: jobs may still be finishing while static objects go.
  static auto* pool = new boost::asio::thread_pool(std::max(8u, std::thread::hardware_concurrency()));
  return *pool;
}

boost::asio::awaitable<void> BlockingRunner::pool_job(std::function<void()> job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&job](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto life = asio::use_service<ContextLife>(asio::query(ex, asio::execution::context)).state();
        // The job counts as outstanding work, like any I/O, so the context's
        // run() does not return while it is out on the pool.
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        struct Back {
          decltype(handler) h;
          decltype(work) w;
        };
        auto back = std::make_unique<Back>(Back{std::move(handler), std::move(work)});
        asio::post(blocking_pool(), [back = std::move(back), life = std::move(life), job = std::move(job)]() mutable {
          std::exception_ptr ep;
          try {
            job();
          } catch (...) {
            ep = std::current_exception();
          }
          std::lock_guard lock(life->m);
          if (!life->alive) {
            // Both the handler and the work count would touch the freed
            // context, even to be destroyed: they are let go instead.
            (void)back.release();
            return;
          }
          auto w = std::move(back->w);
          asio::post(w, [h = std::move(back->h), ep]() mutable { std::move(h)(ep); });
          back.reset();
        });
      },
      asio::use_awaitable);
}

}  // namespace hv::engine
