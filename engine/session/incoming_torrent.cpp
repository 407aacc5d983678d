#include "engine/errors/error.h"
#include "engine/session/incoming.h"
#include "engine/session/session.h"
#include "engine/session/torrents.h"

namespace hv::engine {
namespace asio = boost::asio;

Id20 session_torrent_info_hash(const ManagedTorrent&) { return {}; }

asio::awaitable<void> session_check_incoming_connection(std::shared_ptr<TorrentSession> s,
                                                        asio::ip::tcp::endpoint addr, PeerStream stream) {
  auto r = co_await incoming_handshake(s, addr, std::move(stream));
  throw Error("didn't find a matching torrent " + id20_fmt_hex(r.handshake.info_hash));
}

}  // namespace hv::engine
