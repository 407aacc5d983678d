#pragma once
// Re-adding the torrents of the session store while the session is built.
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace hv::engine {

struct TorrentSession;

// Throws Error when the store's list cannot be read or a record cannot be
// turned into an add; a failing add is logged and skipped.
boost::asio::awaitable<void> session_restore_torrents(std::shared_ptr<TorrentSession> session);

}  // namespace hv::engine
