/*
 * Second half of the check of an incoming peer: finds the torrent its handshake names, gives that
 * torrent a short time to initialize and hands the connection to its live state. The hash helpers
 * here also serve the handshake step, which needs the hashes of the session's torrents. A refusal
 * at any step is thrown as Error, and the connection is dropped with the locals.
 */
#include "engine/async/spawn.h"
#include "engine/errors/error.h"
#include "engine/live_torrent/live_torrent.h"
#include "engine/managed_torrent/managed_torrent.h"
#include "engine/session/incoming.h"
#include "engine/session/session.h"
#include "engine/session/torrents.h"

namespace hv::engine {
namespace asio = boost::asio;

namespace {
// How long an incoming peer waits for its torrent's initial check.
constexpr auto kInitWait = std::chrono::seconds(5);

// Takes the pointer by value so the torrent outlives the wait. An exception becomes false, and the
// caller then reports the torrent as not live.
asio::awaitable<bool> initialized_within(std::shared_ptr<ManagedTorrent> t) {
  try {
    co_return co_await with_timeout(kInitWait, t->wait_until_initialized());
  } catch (const std::exception&) {
    co_return false;
  }
}
}  // namespace

Id20 session_torrent_info_hash(const ManagedTorrent& t) { return t.info_hash(); }

// Scans the map, which is keyed by id, and returns a shared pointer that stays valid after the
// lock is released.
std::shared_ptr<ManagedTorrent> session_torrent_by_hash(const TorrentSession& s, const Id20& info_hash) {
  std::shared_lock lk(s.torrents_mu);
  for (const auto& [id, t] : s.torrents)
    if (t->info_hash() == info_hash) return t;
  return nullptr;
}

asio::awaitable<void> session_check_incoming_connection(std::shared_ptr<TorrentSession> s,
                                                        asio::ip::tcp::endpoint addr, PeerStream stream) {
  auto r = co_await incoming_handshake(s, addr, std::move(stream));
  auto t = session_torrent_by_hash(*s, r.handshake.info_hash);
  if (!t) throw Error("didn't find a matching torrent " + id20_fmt_hex(r.handshake.info_hash));
  const bool ready = co_await initialized_within(t);
  // Asked for only after the wait, and still null when an initialized torrent is not live, for
  // example paused.
  auto live = ready ? t->live() : nullptr;
  if (!live) throw Error("torrent " + std::to_string(t->id()) + " is not live, ignoring connection");
  CheckedIncomingConnection c;
  c.addr = r.addr;
  c.kind = r.kind;
  c.handshake = r.handshake;
  c.io = std::move(r.io);
  c.read_ahead = std::move(r.read_ahead);
  live->add_incoming_peer(std::move(c));
}

}  // namespace hv::engine
