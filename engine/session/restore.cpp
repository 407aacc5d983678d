#include "engine/session/restore.h"

#include "engine/errors/log.h"
#include "engine/session/session.h"

namespace hv::engine {

boost::asio::awaitable<void> session_restore_torrents(std::shared_ptr<TorrentSession> s) {
  log::info("session", "will use " + s->store->describe() + " for session persistence");
  co_return;
}

}  // namespace hv::engine
