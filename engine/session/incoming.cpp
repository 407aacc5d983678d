/*
 * Takes connections from a listener and puts each one through a check that starts with address
 * lists and a handshake. The two public loops wrap their listener in a function that yields a
 * stream and an address; accept_loop takes a slot, calls that function and spawns run_check with
 * the slot. run_check enters session_check_incoming_connection, which calls back into
 * incoming_handshake before it looks for the torrent. Between connections the loop holds the
 * session weakly, while a running check holds it strongly.
 */
#include "engine/session/incoming.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>

#include "engine/async/cancel.h"
#include "engine/async/semaphore.h"
#include "engine/async/spawn.h"
#include "engine/errors/error.h"
#include "engine/errors/log.h"
#include "engine/mse/handshake.h"
#include "engine/mse/random.h"
#include "engine/session/session.h"
#include "engine/session/torrents.h"

namespace hv::engine {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "session";
// Without a pause, an accept error that repeats at once, such as running out of file descriptors,
// would spin the loop and flood the log.
constexpr auto kAcceptErrorPause = std::chrono::seconds(10);

std::string addr_text(const tcp::endpoint& e) { return format_socket_addr(e.address(), e.port()); }

std::vector<mse::InfoHash> torrent_hashes(const TorrentSession& s);
}  // namespace

asio::awaitable<IncomingHandshakeResult> incoming_handshake(std::shared_ptr<TorrentSession> s, tcp::endpoint addr,
                                                            PeerStream stream) {
  const auto ip = addr.address();
  // The block list goes first, so an address on both lists is refused. An unset allow_list lets
  // through whatever is not blocked.
  if (s->block_list.contains(ip)) {
    s->stats->blocked_incoming.fetch_add(1);
    throw Error("Incoming ip " + ip.to_string() + " is in blocklist");
  }
  if (s->allow_list && !s->allow_list->contains(ip)) {
    s->stats->blocked_incoming.fetch_add(1);
    throw Error("Incoming ip " + ip.to_string() + " is not in allowlist");
  }
  // Held until the handshake is over, not while the torrent is awaited.
  auto permit = s->incoming_handshakes.try_acquire(ip);
  if (!permit) throw Error("too many incoming handshakes at once, dropping " + addr_text(addr));
  // Built for this connection from the torrents present now; one added while the handshake runs is
  // not in the table.
  const auto table = mse::SkeyTable::build(torrent_hashes(*s));
  auto hs = co_await mse::mse_handshake_incoming(stream, s->mse_policy, table, s->peer_opts.io(),
                                                 mse::system_random(), addr_text(addr));
  IncomingHandshakeResult r;
  r.addr = addr;
  // Read here because the stream is moved into the io halves further down.
  r.kind = stream.kind();
  r.encrypted = hs.encrypted;
  try {
    r.handshake = wire::deserialize_handshake(hs.handshake);
  } catch (const Error& e) {
    // Without sniffing a handshake that does not decode is a failed read.
    if (s->mse_policy == mse::MsePolicy::Disabled) throw Error("error reading handshake", e.clone());
    throw Error(std::string(hs.encrypted ? "error deserializing MSE handshake: " : "error deserializing plaintext handshake: ") +
                e.message());
  }
  log::trace(kTarget, "received handshake from " + addr_text(addr) + ": info_hash=" + id20_fmt_hex(r.handshake.info_hash) +
                          " (encrypted=" + (hs.encrypted ? "true" : "false") + ")");
  // Our own id coming back means the caller is this very session, for example after it dialled its
  // own announced address.
  if (r.handshake.peer_id == s->peer_id) throw Error("seems like we are connecting to ourselves, ignoring");
  // These bytes have already left the stream, so they must travel with the result or the first
  // messages after the handshake would be lost.
  r.read_ahead = std::move(hs.read_ahead);
  // The ciphers are dereferenced on the encrypted branch alone, so the handshake has to supply
  // them whenever it reports encrypted.
  r.io = hs.encrypted ? make_encrypted_io(std::move(stream), std::move(*hs.ciphers)) : make_plain_io(std::move(stream));
  co_return r;
}

namespace {
// Copies the hashes under the shared lock, so the handshake, which waits on the network, runs
// without holding torrents_mu.
std::vector<mse::InfoHash> torrent_hashes(const TorrentSession& s) {
  std::vector<mse::InfoHash> out;
  std::shared_lock lk(s.torrents_mu);
  out.reserve(std::max<std::size_t>(4, s.torrents.size()));
  for (const auto& [id, t] : s.torrents) out.push_back(session_torrent_info_hash(*t).bytes);
  return out;
}

// One check with its permit; failures are logged and dropped.
asio::awaitable<void> run_check(std::shared_ptr<TorrentSession> s, tcp::endpoint addr, PeerStream stream,
                                SemaphorePermit permit) {
  // The permit is not named in the body: it lives in the coroutine's frame and gives its slot back
  // when the frame goes, whatever the outcome.
  try {
    co_await session_check_incoming_connection(std::move(s), addr, std::move(stream));
  } catch (const Error& e) {
    log::debug(kTarget, "error checking incoming connection: " + e.chain(), {{"addr", addr_text(addr)}});
  } catch (const std::exception& e) {
    log::debug(kTarget, std::string("error checking incoming connection: ") + e.what(), {{"addr", addr_text(addr)}});
  }
}
}  // namespace

namespace {
using Accepted = std::pair<PeerStream, tcp::endpoint>;
using AcceptFn = std::function<asio::awaitable<Accepted>()>;

// The loop both listeners share; `context` names the listener in accept errors.
asio::awaitable<void> accept_loop(std::shared_ptr<TorrentSession> strong, AcceptFn accept, const char* context,
                                  std::uint64_t max_pending) {
  // Only a weak pointer stays in the loop, so waiting for a connection does not keep the session
  // alive. The two callers move their pointer in for the same reason.
  std::weak_ptr<TorrentSession> weak = strong;
  strong.reset();
  auto ex = co_await asio::this_coro::executor;
  // Checks live under this token: they end with the loop.
  CancellationToken checks;
  CancelOnExit guard{checks};
  // A bound of 0 is raised to 1; with no slot at all the first acquire would never finish.
  auto slots = std::make_shared<Semaphore>(static_cast<std::size_t>(std::max<std::uint64_t>(max_pending, 1)));
  for (;;) {
    // A burst beyond the bound waits in the listener's backlog.
    auto permit = co_await slots->acquire();
    // Both outcomes leave the try block as values, because co_await is not allowed inside a catch
    // handler and the error path has to sleep.
    std::optional<Accepted> accepted;
    std::optional<std::string> failed;
    try {
      accepted.emplace(co_await accept());
    } catch (const Error& e) {
      failed = Error(context, e.clone()).chain();
    } catch (const boost::system::system_error& e) {
      failed = Error(context, std::make_shared<IoError>(std::error_code(e.code().value(), std::system_category())))
                   .chain();
    }
    if (failed) {
      // A cancelled task ends here, without a warning.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      log::warn(kTarget, "error accepting: " + *failed);
      permit = SemaphorePermit();
      co_await sleep_for(kAcceptErrorPause);
      continue;
    }
    const tcp::endpoint addr = accepted->second;
    log::trace(kTarget, "accepted connection from " + addr_text(addr));
    auto s = weak.lock();
    if (!s) throw Error("session is dead");
    log::debug(kTarget, "incoming", {{"addr", addr_text(addr)}});
    // The slot moves into the check, which is what bounds them: with max_pending 2 and two checks
    // running, the third pass waits in acquire until one of them ends.
    auto check = run_check(std::move(s), addr, std::move(accepted->first), std::move(permit));
    asio::co_spawn(ex, with_cancel(checks, std::move(check)), asio::detached);
  }
}
}  // namespace

asio::awaitable<void> session_accept_loop(std::shared_ptr<TorrentSession> strong, DualstackTcpListener listener,
                                          std::uint64_t max_pending) {
  // Shared because std::function needs a copyable callable. The coroutine reads `l` through its
  // closure, so the closure must outlive each accept; accept_loop keeps it in its own frame for
  // the whole run.
  auto l = std::make_shared<DualstackTcpListener>(std::move(listener));
  AcceptFn accept = [l]() -> asio::awaitable<Accepted> {
    auto [sock, addr] = co_await l->accept();
    co_return Accepted{PeerStream(ConnectionKind::Tcp, std::move(sock)), addr};
  };
  co_await accept_loop(std::move(strong), std::move(accept), "error accepting TCP", max_pending);
}

asio::awaitable<void> session_utp_accept_loop(std::shared_ptr<TorrentSession> strong,
                                              std::shared_ptr<utp::Socket> socket, std::uint64_t max_pending) {
  AcceptFn accept = [socket]() -> asio::awaitable<Accepted> {
    auto [stream, from] = co_await socket->accept();
    // The UDP source becomes a TCP endpoint so that everything after the accept handles one
    // address type.
    co_return Accepted{PeerStream(std::move(stream)), tcp::endpoint(from.address(), from.port())};
  };
  co_await accept_loop(std::move(strong), std::move(accept), "error accepting uTP", max_pending);
}

}  // namespace hv::engine
