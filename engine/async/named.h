#pragma once
// Named tasks inside a logging span.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/log/span.h"
#include "engine/async/cancel.h"

namespace hv::engine {

// spawn_named inside `span`, and without a token: the task itself decides
// when it ends.
void spawn_named(const boost::asio::any_io_executor& ex, std::string name, hv::log::Span span,
                 boost::asio::awaitable<void> task);

// The body spawn_named runs, for a caller that spawns the task itself and
// may abort it: an aborted task ends without a line. Runs on a strand.
boost::asio::awaitable<void> named_task(std::string name, hv::log::Span span, std::optional<CancellationToken> token,
                                        boost::asio::awaitable<void> task);

}  // namespace hv::engine
