/*
 * Coroutines that run a live torrent. peer_adder takes queued addresses, filters them and, once a
 * slot is free, spawns manage_peer; external_peer_adder feeds that queue from a channel of found
 * addresses. manage_peer and manage_incoming_peer run a connection side by side with a
 * chunk_requester until one ends, then report to on_peer_died, while wait_for_peer requeues a dead
 * peer after a delay. Peer state is read and changed inside the table's with callbacks, which
 * cannot await, so it may change across a co_await and has to be read again afterwards.
 */
#include "engine/live_torrent/tasks.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/async/spawn.h"
#include "engine/errors/log.h"

namespace hv::engine {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "engine::torrent_state::live::peer";

std::string addr_text(const PeerAddr& a) { return format_socket_addr(a.address(), a.port()); }

// A connection's end as a peer-death cause: a disconnect we asked for is no
// error.
ErrorPtr connection_error(const EngineError& e) {
  // The null result reaches on_peer_died as a death without an error.
  if (e.kind() == EngineErrorKind::Disconnect) return nullptr;
  return e.clone();
}

// Covers 10/8, 127/8, 172.16/12, 192.168/16, ::1 and fc00::/7; the flag adds only IPv6 fe80::/10.
// The mask on the second byte accepts 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
bool is_private_ip(const asio::ip::address& ip, bool link_local_counts) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  const auto v6 = ip.to_v6();
  if (v6.is_loopback()) return true;
  const auto b = v6.to_bytes();
  if ((b[0] & 0xfe) == 0xfc) return true;
  return link_local_counts && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

}  // namespace

asio::awaitable<void> LiveTasks::speed_estimator_updater(Weak weak) {
  for (;;) {
    {
      // The strong reference lives only in this block, so the sleep below never keeps the torrent
      // alive.
      auto t = weak.lock();
      if (!t) co_return;
      const auto now = Clock::now();
      std::uint64_t needed;
      {
        std::shared_lock lk(t->mu_);
        if (!t->tracker_) throw EngineError::chunk_tracker_empty();
        needed = t->tracker_->counters().needed_bytes;
      }
      t->down_speed_.add_snapshot(t->counters_.received_bytes.load(), needed, now);
      t->up_speed_.add_snapshot(t->counters_.uploaded_bytes.load(), std::nullopt, now);
    }
    co_await sleep_for(100ms);
  }
}

asio::awaitable<void> LiveTasks::peer_adder(Live t, UnboundedReceiver<PeerAddr> queue) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) throw EngineError::torrent_is_not_live();
    const PeerAddr a = *next;
    if (t->upload_disabled() && t->is_finished_without_active_streams()) {
      log::debug(kTarget, "ignoring peer as we are finished", {{"addr", addr_text(a)}});
      t->peers_.with(a, [&](PeerEntry* e) {
        if (e) t->peers_.set_state(*e, PeerNotNeeded{});
      });
      continue;
    }
    auto s = t->session();
    if (!s) throw Error("session is dead");
    if (a.address().is_v6() && s->ipv4_only) {
      log::debug(kTarget, "skipping ipv6 peer (ipv4_only=true)", {{"addr", addr_text(a)}});
      continue;
    }
    if (a.port() == 0) {
      log::debug(kTarget, "skipping peer with port 0", {{"addr", addr_text(a)}});
      continue;
    }
    if (t->is_banned(a)) {
      log::debug(kTarget, "skipping banned peer", {{"addr", addr_text(a)}});
      t->peers_.with(a, [&](PeerEntry* e) {
        if (e) t->peers_.set_state(*e, PeerDead{});
      });
      continue;
    }
    if (s->block_list.contains(a.address())) {
      ++s->stats->blocked_outgoing;
      log::debug(kTarget, "blocked outgoing connection (by the blacklist)", {{"addr", addr_text(a)}});
      continue;
    }
    if (s->allow_list && !s->allow_list->contains(a.address())) {
      ++s->stats->blocked_outgoing;
      log::debug(kTarget, "blocked outgoing connection (by the allowlist)", {{"addr", addr_text(a)}});
      continue;
    }
    // Released before the wait for a slot, which can last long and would otherwise keep the
    // session alive.
    s.reset();
    auto slots = t->peer_slots_;
    // The slot is taken before the task exists, so the queue stalls here while all slots are in
    // use. The permit moves into manage_peer and is held until that coroutine ends, after
    // on_peer_died.
    SemaphorePermit permit = co_await slots->acquire();
    t->spawn(t->peer_task_name(a, "manage_peer"), manage_peer(t, a, std::move(permit)), true);
  }
}

asio::awaitable<void> LiveTasks::external_peer_adder(Weak weak, UnboundedReceiver<PeerAddr> peers) {
  for (;;) {
    // Waits without taking, so the time-out never loses an address.
    const bool ready = co_await with_timeout(5s, peers.wait_ready());
    if (!ready) {
      if (weak.expired()) {
        log::debug(kTarget, "timed out waiting for peers, torrent isn't live, closing peer adder");
        co_return;
      }
      continue;
    }
    // An empty take ends the task only when the senders are gone; otherwise it goes back to
    // waiting.
    auto a = peers.try_recv();
    if (!a) {
      if (!peers.senders_gone()) continue;
      log::debug(kTarget, "peer_rx closed, closing peer adder");
      co_return;
    }
    log::trace(kTarget, "received peer", {{"peer", addr_text(*a)}});
    auto t = weak.lock();
    if (!t) co_return;
    if (t->peers_.add_if_not_seen(*a)) t->queue_peer(*a);
  }
}

asio::awaitable<void> LiveTasks::upload_scheduler(Live t) {
  for (;;) {
    // Registered before looking at the queue, so a job pushed between pop_next and the wait still
    // wakes this task.
    auto reg = t->uploads_.notified();
    auto job = t->uploads_.pop_next();
    if (!job) {
      co_await reg.wait();
      continue;
    }
    // Tested before spending upload allowance on a peer that has gone, and again after the
    // limiters, whose waits may outlast the connection.
    if (job->writer.is_closed()) continue;
    co_await limits_prepare_for_upload(t->limits_, job->chunk.size);
    if (auto s = t->session()) {
      auto limits = s->rate_limits;
      s.reset();
      co_await limits_prepare_for_upload(limits, job->chunk.size);
    }
    if (job->writer.is_closed()) continue;
    job->writer.send(WriterRequest::read_chunk(job->chunk));
  }
}

asio::awaitable<void> LiveTasks::manage_peer(Live t, PeerAddr addr, SemaphorePermit permit) {
  auto conn = std::make_shared<PeerConnState>(false);
  conn->token = t->token_.child_token();
  UnboundedReceiver<WriterRequest> rx;
  std::shared_ptr<PeerCounters> counters;
  // Checking the state, moving to Connecting and publishing conn form one step under the entry's
  // lock, so no second task can claim the peer. Only Queued (0) and NotNeeded (4) may start. conn
  // and the state share the channel's sender; the receiver goes to the connection.
  t->peers_.with(addr, [&](PeerEntry* e) {
    if (!e) throw EngineError::bug_peer_not_found();
    const auto i = e->state.index();
    if (i != 0 && i != 4) throw EngineError::bug_invalid_peer_state();
    auto [tx, r] = unbounded_channel<WriterRequest>();
    conn->tx = tx;
    t->peers_.set_state(*e, PeerConnecting{std::move(tx)});
    e->conn = conn;
    rx = std::move(r);
    counters = e->counters;
  });
  ++counters->outgoing_attempts;
  auto handler = std::make_shared<LivePeerHandler>(t, addr, counters);
  PeerConnection pc = t->connection_for(addr, handler);
  auto have = t->have_broadcast_->subscribe();
  // The || operator cancels the other side once one completes without throwing. chunk_requester
  // therefore hands back its failure as a value, so that an error there also ends the connection.
  auto r = co_await (peer_connection_manage_outgoing(std::move(pc), std::move(rx), std::move(have)) ||
                     chunk_requester(t, addr, conn));
  conn->token.cancel();
  // Index 0 means the connection ended first; otherwise the requester's result counts, where null
  // means it stopped without an error.
  ErrorPtr err = r.index() == 0 ? connection_error(std::get<0>(r)) : std::get<1>(r);
  if (err) log::debug(kTarget, "error managing peer: " + err->chain());
  t->on_peer_died(addr, false, err);
  (void)permit;
}

asio::awaitable<void> LiveTasks::manage_incoming_peer(Live t, CheckedIncomingConnection c,
                                                      UnboundedReceiver<WriterRequest> rx,
                                                      std::shared_ptr<PeerCounters> counters,
                                                      std::shared_ptr<PeerConnState> conn, SemaphorePermit permit) {
  // The caller supplies the channel, counters and conn, so unlike in manage_peer no state is
  // claimed here.
  const PeerAddr addr = c.addr;
  auto handler = std::make_shared<LivePeerHandler>(t, addr, counters);
  PeerConnection pc = t->connection_for(addr, handler);
  auto have = t->have_broadcast_->subscribe();
  auto r = co_await (peer_connection_manage_incoming(std::move(pc), std::move(c.io), c.handshake,
                                                     std::move(c.read_ahead), std::move(rx), std::move(have)) ||
                     chunk_requester(t, addr, conn));
  conn->token.cancel();
  ErrorPtr err = r.index() == 0 ? connection_error(std::get<0>(r)) : std::get<1>(r);
  if (err) log::debug(kTarget, "error managing peer: " + err->chain());
  t->on_peer_died(addr, true, err);
  (void)permit;
}

asio::awaitable<void> LiveTasks::wait_for_peer(Live t, PeerAddr addr, Clock::duration wait) {
  log::trace(kTarget, "waiting to reconnect again");
  co_await sleep_for(wait);
  log::trace(kTarget, "finished waiting");
  // The peer may have been dropped or changed state during the sleep, so only one still Dead (3)
  // is requeued. The names array needs just three entries, as 3 and 4 are excluded before the
  // lookup.
  const bool requeue = t->peers_.with(addr, [&](PeerEntry* e) {
    if (!e) return false;
    const auto i = e->state.index();
    if (i == 3) {
      t->peers_.set_state(*e, PeerQueued{});
      return true;
    }
    if (i != 4) {
      static const char* names[] = {"queued", "connecting", "live"};
      log::trace(kTarget, "peer is no longer dead, skipping requeue", {{"state", names[i]}});
    }
    return false;
  });
  if (requeue) t->queue_peer(addr);
}

asio::awaitable<void> LiveTasks::pex_sender(Live t, PeerAddr addr, UnboundedSender<WriterRequest> tx) {
  std::set<PeerAddr> sent;
  const bool peer_public = !is_private_ip(addr.address(), false);
  co_await sleep_for(10s);
  for (;;) {
    if (tx.is_closed()) co_return;
    // Passing sent as the skip set leaves only addresses not yet recorded as announced, up to the
    // per-message limit; the rest follow on later ticks.
    auto connected = t->peers_.live_outgoing(TorrentStateLive::kPexPerMessage, sent);
    std::vector<PeerAddr> dropped;
    for (const auto& a : sent) {
      if (dropped.size() >= TorrentStateLive::kPexPerMessage) break;
      if (!t->peers_.is_live_outgoing(a)) dropped.push_back(a);
    }
    log::trace(kTarget, "pex tick",
               {{"connected_len", std::to_string(connected.size())}, {"dropped_len", std::to_string(dropped.size())}});
    if (!connected.empty() || !dropped.empty()) {
      wire::UtPex m;
      m.added = connected;
      m.dropped = dropped;
      if (!tx.send(WriterRequest::ut_pex(std::move(m)))) co_return;
      for (const auto& a : dropped) sent.erase(a);
      // Private addresses are not recorded for a public peer, so they never turn up in dropped.
      for (const auto& a : connected)
        if (!(peer_public && is_private_ip(a.address(), true))) sent.insert(a);
    }
    co_await sleep_for(60s);
  }
}

asio::awaitable<ErrorPtr> LiveTasks::chunk_requester(Live t, PeerAddr addr, std::shared_ptr<PeerConnState> conn) {
  try {
    co_await run_requester(std::move(t), addr, std::move(conn));
  } catch (...) {
    co_return current_error();
  }
  co_return nullptr;
}

asio::awaitable<void> LiveTasks::wait_for_request_slot(Live t, PeerAddr addr, std::shared_ptr<PeerConnState> conn) {
  for (;;) {
    // Registering before reading the flags means an unchoke or a freed slot cannot slip by between
    // the test and the wait. The two locks below are taken in turn, not nested.
    auto reg = conn->request_slots_changed.notified();
    bool choked;
    std::uint32_t window;
    {
      std::lock_guard lk(conn->mu);
      choked = conn->i_am_choked;
      window = conn->request_window;
    }
    bool live = false, ok = false;
    t->peers_.with(addr, [&](PeerEntry* e) {
      auto* l = e ? e->live() : nullptr;
      if (!l) return;
      live = true;
      ok = !choked && l->inflight_requests.size() < window;
    });
    // A peer that is no longer live also returns, so callers must check again before sending. With
    // a window of 128, 127 requests in flight pass and 128 wait.
    if (!live || ok) co_return;
    co_await reg.wait();
  }
}

asio::awaitable<void> LiveTasks::run_requester(Live t, PeerAddr addr, std::shared_ptr<PeerConnState> conn) {
  for (;;) {
    auto reg = conn->bitfield_notify.notified();
    const bool ready = t->peers_.with(addr, [](PeerEntry* e) {
      auto* l = e ? e->live() : nullptr;
      return l && l->bitfield.len() > 0;
    });
    if (ready) break;
    co_await reg.wait();
  }
  const std::uint32_t total = t->lengths_.total_pieces();
  bool interested = false;
  for (;;) {
    if (t->is_finished_without_active_streams()) {
      if (interested) {
        if (!conn->tx.send(WriterRequest::msg(wire::NotInterested{}))) throw EngineError::peer_task_dead();
        interested = false;
      }
      const bool seed_not_interested = t->peers_.with(addr, [&](PeerEntry* e) {
        auto* l = e ? e->live() : nullptr;
        // The bitfield may be longer than the piece count, so only the first total bits decide
        // whether the peer has everything.
        return l && !l->peer_interested && l->bitfield.len() >= total && l->bitfield.all_set(0, total);
      });
      if (seed_not_interested) {
        log::debug(kTarget, "nothing left to do, neither of us is interested, disconnecting peer");
        if (!conn->tx.send(WriterRequest::disconnect())) throw EngineError::peer_task_dead();
        // Returning makes the caller cancel the connection, so the pause leaves its writer time to
        // act on the disconnect request.
        co_await sleep_for(100ms);
        co_return;
      }
      co_await sleep_for(5s);
      continue;
    }
    if (!interested) {
      if (!conn->tx.send(WriterRequest::msg(wire::Interested{}))) throw EngineError::peer_task_dead();
      interested = true;
    }
    // Waiting for a slot first keeps a choked or busy peer from reserving a piece it cannot
    // request yet.
    co_await wait_for_request_slot(t, addr, conn);
    // Registered before the search, so a notification right after an empty answer still ends the
    // wait below; the 5 s timer retries without one.
    auto new_pieces = t->new_pieces_.notified();
    auto piece = t->acquire_next_piece(addr, *conn);
    if (!piece) {
      log::debug(kTarget, "no pieces to request");
      auto woke = co_await (new_pieces.wait() || sleep_for(5s));
      log::debug(kTarget, woke.index() == 0 ? "woken up, new pieces might be available" : "woken up by sleep timer");
      continue;
    }
    const std::uint32_t p = *piece;
    const std::uint32_t chunks = t->lengths_.chunks_in_piece(p);
    for (std::uint32_t k = 0; k < chunks; ++k) {
      const ChunkInfo c = t->lengths_.chunk_info(p, k);
      co_await wait_for_request_slot(t, addr, conn);
      co_await limits_prepare_for_download(t->limits_, c.size);
      if (auto s = t->session()) {
        auto limits = s->rate_limits;
        s.reset();
        co_await limits_prepare_for_download(limits, c.size);
      }
      // The limiters may have waited long enough for a choke or a smaller window to arrive, so the
      // slot is checked again.
      co_await wait_for_request_slot(t, addr, conn);
      enum class Step { End, Skip, Send, Lost } step = Step::End;
      t->peers_.with(addr, [&](PeerEntry* e) {
        auto* l = e ? e->live() : nullptr;
        if (!l) return;
        // A choke released the piece, or another peer took it over.
        if (!t->holds_piece(addr, p)) {
          step = Step::Lost;
          return;
        }
        // Recorded before the request is sent, under the same lock as the ownership check, so a
        // reply finds its request in the set. A chunk already in flight yields Skip.
        step = l->inflight_requests.insert(c).second ? Step::Send : Step::Skip;
      });
      if (step == Step::End) co_return;
      if (step == Step::Lost) {
        log::debug(kTarget, "piece " + std::to_string(p) + " no longer ours, choosing again");
        // Leaves only the chunk loop; the outer loop then acquires another piece.
        break;
      }
      if (step == Step::Skip) {
        log::warn(kTarget, "we already requested " + std::to_string(c.piece_index) + "/" + std::to_string(c.chunk_index) +
                               " previously",
                  {{"id", std::to_string(t->shared_->id)},
                   {"info_hash", id20_fmt_hex(t->shared_->info_hash)},
                   {"addr", addr_text(addr)}});
        continue;
      }
      if (!conn->tx.send(WriterRequest::msg(wire::Request{p, c.offset, c.size}))) co_return;
    }
  }
}

}  // namespace hv::engine
