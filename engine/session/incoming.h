#pragma once
// Peers that dial us: the accept loop of each listener and the check of one
// accepted connection (address lists, handshake, torrent, torrent live).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

#include "engine/dualstack_sockets/socket.h"
#include "engine/peer_connection/peer_connection.h"
#include "engine/peer_wire/peer_wire.h"
#include "engine/stream_connect/stream_connect.h"

namespace hv::engine {

struct TorrentSession;

// An accepted connection after its handshake: the halves to use from now on
// (plaintext or encrypted) and the bytes read past the handshake.
struct IncomingHandshakeResult {
  boost::asio::ip::tcp::endpoint addr;
  ConnectionKind kind = ConnectionKind::Tcp;
  wire::Handshake handshake;
  std::unique_ptr<PeerIo> io;
  std::vector<std::uint8_t> read_ahead;
  bool encrypted = false;
};

// Steps before the torrent is looked at: block and allow lists (each refusal
// counted in blocked_incoming), the handshake under the session's policy
// (refused when the session's caps on handshakes at once, in total or from
// this address, are reached), and the check against our own peer id. Throws
// Error.
boost::asio::awaitable<IncomingHandshakeResult> incoming_handshake(std::shared_ptr<TorrentSession> session,
                                                                   boost::asio::ip::tcp::endpoint addr,
                                                                   PeerStream stream);

// The whole check; a success has been handed to its live torrent. Throws
// Error.
boost::asio::awaitable<void> session_check_incoming_connection(std::shared_ptr<TorrentSession> session,
                                                               boost::asio::ip::tcp::endpoint addr, PeerStream stream);

// Body of "tcp_listen": accepts until cancelled, with at most
// `max_pending` checks running; ends with "session is dead" when a
// connection arrives after the session is gone.
boost::asio::awaitable<void> session_accept_loop(std::shared_ptr<TorrentSession> session,
                                                 DualstackTcpListener listener, std::uint64_t max_pending);
// Body of "utp_listen": the same loop over the session's uTP socket.
boost::asio::awaitable<void> session_utp_accept_loop(std::shared_ptr<TorrentSession> session,
                                                     std::shared_ptr<utp::Socket> socket, std::uint64_t max_pending);

}  // namespace hv::engine
