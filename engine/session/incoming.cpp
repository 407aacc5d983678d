#include "engine/session/incoming.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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
constexpr auto kAcceptErrorPause = std::chrono::seconds(10);

std::string addr_text(const tcp::endpoint& e) { return format_socket_addr(e.address(), e.port()); }

std::vector<mse::InfoHash> torrent_hashes(const TorrentSession& s);
}  // namespace

asio::awaitable<IncomingHandshakeResult> incoming_handshake(std::shared_ptr<TorrentSession> s, tcp::endpoint addr,
                                                            PeerStream stream) {
  const auto ip = addr.address();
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
  const auto table = mse::SkeyTable::build(torrent_hashes(*s));
  auto hs = co_await mse::mse_handshake_incoming(stream, s->mse_policy, table, s->peer_opts.io(),
                                                 mse::system_random(), addr_text(addr));
  IncomingHandshakeResult r;
  r.addr = addr;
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
  if (r.handshake.peer_id == s->peer_id) throw Error("seems like we are connecting to ourselves, ignoring");
  r.read_ahead = std::move(hs.read_ahead);
  r.io = hs.encrypted ? make_encrypted_io(std::move(stream), std::move(*hs.ciphers)) : make_plain_io(std::move(stream));
  co_return r;
}

namespace {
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
  try {
    co_await session_check_incoming_connection(std::move(s), addr, std::move(stream));
  } catch (const Error& e) {
    log::debug(kTarget, "error checking incoming connection: " + e.chain(), {{"addr", addr_text(addr)}});
  } catch (const std::exception& e) {
    log::debug(kTarget, std::string("error checking incoming connection: ") + e.what(), {{"addr", addr_text(addr)}});
  }
}
}  // namespace

asio::awaitable<void> session_accept_loop(std::shared_ptr<TorrentSession> strong, DualstackTcpListener listener,
                                          std::uint64_t max_pending) {
  std::weak_ptr<TorrentSession> weak = strong;
  strong.reset();
  auto ex = co_await asio::this_coro::executor;
  // Checks live under this token: they end with the loop.
  CancellationToken checks;
  CancelOnExit guard{checks};
  auto slots = std::make_shared<Semaphore>(static_cast<std::size_t>(std::max<std::uint64_t>(max_pending, 1)));
  for (;;) {
    // A burst beyond the bound waits in the listener's backlog.
    auto permit = co_await slots->acquire();
    tcp::socket sock(ex);
    tcp::endpoint addr;
    std::optional<std::string> failed;
    try {
      auto accepted = co_await listener.accept();
      sock = std::move(accepted.first);
      addr = accepted.second;
    } catch (const Error& e) {
      failed = Error("error accepting TCP", e.clone()).chain();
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
    log::trace(kTarget, "accepted connection from " + addr_text(addr));
    auto s = weak.lock();
    if (!s) throw Error("session is dead");
    log::debug(kTarget, "incoming", {{"addr", addr_text(addr)}});
    auto check = run_check(std::move(s), addr, PeerStream(ConnectionKind::Tcp, std::move(sock)), std::move(permit));
    asio::co_spawn(ex, with_cancel(checks, std::move(check)), asio::detached);
  }
}

}  // namespace hv::engine
