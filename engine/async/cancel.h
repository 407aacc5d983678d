#pragma once
// Cancellation tokens: cancelling a token cancels every child made from it.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "engine/async/wait.h"

namespace hv::engine {

class CancellationToken {
 public:
  CancellationToken();

  // A token cancelled with this one (or on its own); cancelled at once when
  // this one already is.
  CancellationToken child_token() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes when the token is cancelled.
  boost::asio::awaitable<void> cancelled() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Owns the state itself: the awaitable may run after this token is gone.
  static boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Cancels its token when the scope it guards ends, however it ends.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancellationToken token) : token_(std::move(token)) {}
  ~CancelOnExit() { token_.cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancellationToken token_;
};

}  // namespace hv::engine
