#pragma once
// A counting semaphore that serves waiters strictly in arrival order and
// hands out owned permits, released when the permit object is destroyed.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "engine/async/wait.h"
#include "engine/errors/error.h"

namespace hv::engine {

// Raised by acquire() on a closed semaphore.
class SemaphoreClosed : public Error {
 public:
  SemaphoreClosed() : Error("semaphore closed") {}
  ErrorPtr clone() const override { return std::make_shared<SemaphoreClosed>(*this); }
  [[noreturn]] void rethrow() const override { throw *this; }
};

namespace detail {
struct SemaphoreState : WaitCore {
  std::size_t available = 0;
  bool closed = false;
  void grant_locked();
  void on_waiter_cancelled_locked() override { grant_locked(); }
  void release(std::size_t n);
};
}  // namespace detail

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : s_(std::move(o.s_)), n_(o.n_) { o.n_ = 0; }
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      n_ = o.n_;
      o.n_ = 0;
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  std::size_t count() const { return n_; }
  // Gives the permits back now.
  void release() {
    if (s_ && n_) s_->release(n_);
    s_.reset();
    n_ = 0;
  }
  // Keeps the permits out of the semaphore for good.
  void forget() {
    s_.reset();
    n_ = 0;
  }

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s, std::size_t n) : s_(std::move(s)), n_(n) {}
  std::shared_ptr<detail::SemaphoreState> s_;
  std::size_t n_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits for n permits behind every earlier waiter. Throws SemaphoreClosed.
  // The state is taken now, so the awaitable may outlive this object.
  boost::asio::awaitable<SemaphorePermit> acquire(std::size_t n = 1) const;
  // Takes n permits only when nobody waits and enough are free.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) const;
  void add_permits(std::size_t n) const { s_->release(n); }
  // Fails every waiter and every later acquire.
  void close() const;
  bool is_closed() const;
  std::size_t available_permits() const;

 private:
  static boost::asio::awaitable<SemaphorePermit> acquire_on(std::shared_ptr<detail::SemaphoreState> s,
                                                           std::size_t n);
  std::shared_ptr<detail::SemaphoreState> s_;
};

}  // namespace hv::engine
