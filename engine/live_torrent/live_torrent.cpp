/*
 * Runs the download and upload side of one active torrent: it hands pieces to peers, stores and
 * hashes the blocks they send, queues the blocks they ask for, and decides what becomes of a peer
 * that dies. A piece moves from the tracker's needed set to inflight_ when reserved, to verifying_
 * when its last chunk is stored, and then to had, or back to needed on failure. The piece maps and
 * the tracker are guarded by mu_, which is taken inside peers_ callbacks and released before
 * peers_ is entered. Chunk writers hold a shared per-piece lock before taking mu_. Once pause()
 * has moved the tracker out, methods that need it throw.
 */
#include "engine/live_torrent/live_torrent.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/text/text.h"
#include "engine/async/spawn.h"
#include "engine/errors/log.h"
#include "engine/file_ops/file_ops.h"
#include "engine/live_torrent/tasks.h"
#include "engine/meta/sha1.h"

namespace hv::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "engine::torrent_state::live";

std::string addr_text(const PeerAddr& a) { return format_socket_addr(a.address(), a.port()); }

std::string chunk_debug(const ChunkInfo& c) {
  return "ChunkInfo { piece_index: " + std::to_string(c.piece_index) + ", chunk_index: " + std::to_string(c.chunk_index) +
         ", absolute_index: " + std::to_string(c.absolute_index) + ", size: " + std::to_string(c.size) +
         ", offset: " + std::to_string(c.offset) + " }";
}

std::string request_debug(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
  return "Request { index: " + std::to_string(index) + ", begin: " + std::to_string(begin) +
         ", length: " + std::to_string(length) + " }";
}

// A peer's bitfield comes in whole bytes, so it may be longer than the piece count; just the first
// `total` bits are compared. A peer that has sent no bitfield yet has length 0 and does not count
// as full.
bool full_bitfield(const BitVec& b, std::uint32_t total) { return b.len() >= total && b.all_set(0, total); }

// Lossy UTF-8 decode: invalid sequences become U+FFFD.
std::string utf8_lossy(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte's high bits give the sequence length, and 0 marks a byte that cannot start
    // one. For the bytes C3 28, C3 announces two bytes, but 28 lacks the continuation pattern
    // 10xxxxxx. C3 alone is then replaced, and 28 is read afresh as "(".
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (ok) {
      out.append(in, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Advances by one byte, not by the announced length, so valid text right after a broken lead
      // byte is kept.
      ++i;
    }
  }
  return out;
}

}  // namespace

// Decides whether an address learned from others is worth a connection attempt. Port 0 and
// unspecified, multicast and broadcast addresses are refused, and loopback is left to the caller's
// flag.
bool peer_addr_dialable(const PeerAddr& a, bool allow_loopback) {
  if (a.port() == 0) return false;
  const auto ip = a.address();
  if (ip.is_unspecified() || ip.is_multicast()) return false;
  if (ip.is_loopback()) return allow_loopback;
  if (ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast()) return false;
  // The IPv6 predicates above do not look inside a v4-mapped address, so the embedded IPv4 address
  // is unpacked and put through the same tests. Without this, a mapped loopback or broadcast
  // address would pass.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (v4.is_unspecified() || v4.is_multicast() || v4 == asio::ip::address_v4::broadcast()) return false;
    if (v4.is_loopback()) return allow_loopback;
  }
  return true;
}

// Returns indices into `files`, sorted by path components, and leaves `files` itself untouched.
// acquire_next_piece walks this order, so files are fetched in path order. Files with equal paths
// keep their relative order.
std::vector<std::size_t> file_order_by_path(const std::vector<TorrentFile>& files) {
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].components < files[b].components; });
  return order;
}

// ---- upload queues ----

bool UploadQueues::push(Job job) {
  {
    // The lock ends before the notification, so a woken scheduler does not block on mu_ straight
    // away. A full queue refuses the job and leaves the caller to report it.
    std::lock_guard lk(mu_);
    auto& q = per_peer_[job.peer];
    if (q.size() >= kMaxPerPeer) return false;
    q.push_back(std::move(job));
  }
  changed_.notify_waiters();
  return true;
}

// Works just for jobs that are still waiting. Once pop_next has handed a job out it is no longer
// found here, and the answer is false.
bool UploadQueues::cancel(const PeerAddr& peer, const ChunkInfo& chunk) {
  std::lock_guard lk(mu_);
  auto it = per_peer_.find(peer);
  if (it == per_peer_.end()) return false;
  auto& q = it->second;
  auto j = std::find_if(q.begin(), q.end(), [&](const Job& x) { return x.chunk == chunk; });
  if (j == q.end()) return false;
  q.erase(j);
  // Empty queues are removed from the map. pop_next relies on this, since it calls front() on the
  // queue it picks without checking it.
  if (q.empty()) per_peer_.erase(it);
  return true;
}

void UploadQueues::forget(const PeerAddr& peer) {
  std::lock_guard lk(mu_);
  per_peer_.erase(peer);
}

// Round robin over peers in address order, one job per turn, so a peer with a long queue cannot
// hold up the others. With jobs from A, B and C and B served last, the next turn goes to C, then
// wraps round to A. The last served peer need not be in the map any more, because upper_bound just
// needs its key.
std::optional<UploadQueues::Job> UploadQueues::pop_next() {
  std::lock_guard lk(mu_);
  if (per_peer_.empty()) return std::nullopt;
  auto it = last_served_ ? per_peer_.upper_bound(*last_served_) : per_peer_.begin();
  if (it == per_peer_.end()) it = per_peer_.begin();
  std::optional<Job> out(std::move(it->second.front()));
  it->second.pop_front();
  // Copied before the erase below, which would destroy the key that `it` points to.
  last_served_ = it->first;
  if (it->second.empty()) per_peer_.erase(it);
  return out;
}

std::size_t UploadQueues::waiting(const PeerAddr& peer) const {
  std::lock_guard lk(mu_);
  auto it = per_peer_.find(peer);
  return it == per_peer_.end() ? 0 : it->second.size();
}

// ---- building and pausing ----

std::shared_ptr<TorrentStateLive> TorrentStateLive::create(TorrentStatePaused paused, OneshotSender<ErrorPtr> fatal_tx,
                                                           CancellationToken token) {
  auto [queue_tx, queue_rx] = unbounded_channel<PeerAddr>();
  auto session = paused.shared->session.lock();
  if (!session) throw Error("session is dead, cannot start torrent");
  std::shared_ptr<TorrentStateLive> t(new TorrentStateLive(session->stats->peers));
  t->ex_ = session->executor;
  t->session_stats_ = session->stats;
  t->file_order_ = file_order_by_path(paused.metadata->files);
  t->have_broadcast_ = std::make_unique<BroadcastSender<std::uint32_t>>(128);
  t->limits_ = RateLimits(paused.shared->options.upload_rate, paused.shared->options.download_rate);
  const auto& opts = paused.shared->options;
  // The torrent's own peer limit wins, then the session's, then 128. add_incoming_peer takes one
  // permit per connection from this semaphore.
  t->peer_slots_ = std::make_shared<Semaphore>(opts.peer_limit.value_or(session->peer_limit.value_or(128)));
  // The lengths and the have-byte counter are read before chunk_tracker is moved into tracker_
  // further down; reading them after the move would see a moved-from object.
  t->lengths_ = paused.chunk_tracker.lengths();
  t->piece_locks_.reserve(t->lengths_.total_pieces());
  for (std::uint32_t i = 0; i < t->lengths_.total_pieces(); ++i)
    t->piece_locks_.push_back(std::make_unique<std::shared_mutex>());
  t->fatal_tx_.emplace(std::move(fatal_tx));
  t->live_have_bytes_ = paused.chunk_tracker.counters().have_bytes;
  t->unflushed_have_bytes_ = paused.unflushed_have_bytes;
  t->tracker_.emplace(std::move(paused.chunk_tracker));
  t->shared_ = std::move(paused.shared);
  t->metadata_ = std::move(paused.metadata);
  // Kept in a shared buffer of its own so that a queued metadata reply can hold on to the bytes it
  // points into, independently of this object's lifetime.
  t->info_bytes_ = std::make_shared<const std::vector<std::uint8_t>>(t->metadata_->info_bytes.begin(),
                                                                     t->metadata_->info_bytes.end());
  t->files_ = std::move(paused.files);
  t->streams_ = std::move(paused.streams);
  t->peer_queue_ = std::move(queue_tx);
  t->token_ = std::move(token);
  t->runner_ = session->runner ? session->runner : t->shared_->runner;
  t->client_name_ = session->client_name;
  t->banned_ = session->banned_peers;
  t->allow_loopback_ = session->allow_loopback_peer_addresses;
  t->now_ = session->now ? session->now : [] { return Clock::now(); };
  t->piece_buffers_ = std::make_shared<PieceBuffers>(t->lengths_.piece_length(), session->piece_memory_cap);

  // The speed estimator gets a weak pointer, so it does not keep the torrent alive by itself.
  std::weak_ptr<TorrentStateLive> weak = t;
  t->spawn(t->task_name("speed_estimator_updater"), LiveTasks::speed_estimator_updater(weak));
  t->spawn(t->task_name("peer_adder"), LiveTasks::peer_adder(t, std::move(queue_rx)));
  t->spawn(t->task_name("upload_scheduler"), LiveTasks::upload_scheduler(t));
  return t;
}

// Cancels the token that the tasks from spawn() run under and from which the connection tokens are
// derived.
TorrentStateLive::~TorrentStateLive() { token_.cancel(); }

// Turns the live state back into a paused one by moving the tracker and storage out. A second call
// throws, because tracker_ is then empty. Pieces in flight go back to needed, and their partial
// buffers are dropped.
TorrentStatePaused TorrentStateLive::pause() {
  // Cancelled before the storage is taken away: a write that fails because of the pause then finds
  // the token cancelled and reports a pause instead of calling fatal().
  token_.cancel();
  std::unique_lock lk(mu_);
  fatal_tx_.reset();
  if (!tracker_) throw Error("bug: pausing already paused torrent");
  ChunkTracker tracker = std::move(*tracker_);
  tracker_.reset();
  for (const auto& [piece, _] : inflight_) tracker.mark_piece_broken(piece);
  inflight_.clear();
  // A piece still being hashed is not verified in the paused tracker: it is
  // needed again rather than neither needed nor had.
  for (auto piece : verifying_) tracker.mark_piece_broken(piece);
  // With the set empty, a finish_piece still running finds nothing to erase in its guard and so
  // leaves the tracker alone.
  verifying_.clear();
  assembly_.clear();
  // What was verified survives a quit or crash while paused.
  flush_bitfield(&tracker, unflushed_have_bytes_, shared_->id, shared_->info_hash);
  std::shared_ptr<TorrentStorage> storage(files_->take());
  TorrentStatePaused paused(shared_, metadata_, std::move(storage), std::move(tracker), streams_);
  paused.unflushed_have_bytes = unflushed_have_bytes_;
  return paused;
}

std::string TorrentStateLive::task_name(const std::string& what) const {
  return "[" + std::to_string(shared_->id) + "]" + what;
}

std::string TorrentStateLive::peer_task_name(const PeerAddr& a, const std::string& what) const {
  return "[" + std::to_string(shared_->id) + "][addr=" + addr_text(a) + "]" + what;
}

// With `strand` the task gets a strand of its own, so its handlers do not run at the same time as
// each other. Either way it is bound to the torrent's token_.
void TorrentStateLive::spawn(const std::string& name, asio::awaitable<void> task, bool strand) {
  if (strand)
    spawn_named(asio::make_strand(ex_), name, token_, std::move(task));
  else
    spawn_named(ex_, name, token_, std::move(task));
}

std::size_t TorrentStateLive::inflight_pieces() const {
  std::shared_lock lk(mu_);
  return inflight_.size();
}

// True when the selection is complete and no open stream still needs an unselected or unfinished
// file. A paused torrent answers false. Takes mu_ shared, so it must not be called with mu_ held.
bool TorrentStateLive::is_finished_without_active_streams() const {
  std::shared_lock lk(mu_);
  if (!tracker_ || tracker_->counters().needed_bytes != 0) return false;
  return !streams_->need_unfinished_files(*tracker_, metadata_->files);
}

// Changes the selection while pieces may be in flight or being hashed. Throws if the torrent has
// been paused. If something is needed afterwards, peers set aside as not needed are queued again.
void TorrentStateLive::update_only_files(const std::set<std::size_t>& files) {
  std::uint64_t needed;
  {
    std::unique_lock lk(mu_);
    if (!tracker_) throw EngineError::chunk_tracker_empty();
    // A reserved piece outside the old selection (a stream's) loses its
    // chunk marks when it becomes selected: it is fetched anew. The other
    // reserved pieces stay with their peers.
    std::vector<std::uint32_t> reset;
    // Collected before set_selected_files, because afterwards the old selection can no longer be
    // told from the new one.
    for (const auto& [piece, _] : inflight_)
      if (!tracker_->selected_pieces().get(piece)) reset.push_back(piece);
    needed = tracker_->set_selected_files(metadata_->files, files).needed_bytes;
    for (auto piece : reset)
      if (tracker_->selected_pieces().get(piece)) {
        inflight_.erase(piece);
        drop_assembly_locked(piece);
      }
    // The new selection may list pieces as needed that a peer is already fetching or that are
    // being hashed. Reserving them again keeps acquire_next_piece from handing them out twice,
    // since its walk over the needed pieces does not look at inflight_ or verifying_.
    for (const auto& [piece, _] : inflight_) tracker_->reserve_piece(piece);
    for (auto piece : verifying_) tracker_->reserve_piece(piece);
  }
  new_pieces_.notify_waiters();
  if (needed > 0) requeue_not_needed_peers();
}

// ---- the peer queue ----

void TorrentStateLive::queue_peer(const PeerAddr& a) {
  if (!peer_queue_.send(a)) throw EngineError::torrent_is_not_live();
}

// Answers true just for a peer that was new and was also queued. Unlike queue_peer it does not
// throw when the queue is closed, but logs and returns false, which suits sources that deliver
// many addresses.
bool TorrentStateLive::add_peer_if_not_seen(const PeerAddr& a) {
  if (!peers_.add_if_not_seen(a)) return false;
  if (!peer_queue_.send(a)) {
    log::warn(kTarget, "failed to add peer: torrent is not live",
              {{"id", std::to_string(shared_->id)}, {"info_hash", id20_fmt_hex(shared_->info_hash)}, {"peer", addr_text(a)}});
    return false;
  }
  return true;
}

// Runs under the caller's token rather than token_, so the source can be stopped separately from
// the torrent. The task holds the torrent weakly.
void TorrentStateLive::spawn_external_peer_adder(UnboundedReceiver<PeerAddr> peers, CancellationToken token) {
  spawn_named(ex_, task_name("external_peer_adder"), std::move(token),
              LiveTasks::external_peer_adder(weak_from_this(), std::move(peers)));
}

void TorrentStateLive::requeue_not_needed_peers() {
  std::vector<PeerAddr> to_queue, other;
  peers_.for_each([&](PeerEntry& e) {
    // Index 4 is PeerNotNeeded, the state of peers let go without fault. Those without a known
    // dialable address are skipped, as there is nowhere to connect to.
    if (e.state.index() != 4 || !e.outgoing_addr) return;
    // A peer that came in to us is filed under the port it connected from, while outgoing_addr
    // carries the listening port it announced. If the two differ, this entry stays as it is and
    // the listening address is added as a peer of its own.
    if (same_addr(*e.outgoing_addr, e.addr)) {
      peers_.set_state(e, PeerQueued{});
      to_queue.push_back(e.addr);
    } else {
      log::debug(kTarget, "peer will by retried on different address",
                 {{"peer", addr_text(e.addr)}, {"outgoing_addr", addr_text(*e.outgoing_addr)}});
      other.push_back(*e.outgoing_addr);
    }
  });
  // Queueing waits until the walk over peers_ is finished, because add_if_not_seen changes the
  // table being walked. A closed queue means the torrent is no longer live, so the rest is given
  // up quietly.
  try {
    for (const auto& a : to_queue) queue_peer(a);
    for (const auto& a : other)
      if (peers_.add_if_not_seen(a)) queue_peer(a);
  } catch (const Error& e) {
    log::debug(kTarget, std::string("requeueing peers: ") + e.message());
  }
}

std::shared_ptr<PeerConnState> TorrentStateLive::conn_of(const PeerAddr& a) {
  return peers_.with(a, [](PeerEntry* e) { return e ? e->conn : nullptr; });
}

PeerConnection TorrentStateLive::connection_for(const PeerAddr& a, std::shared_ptr<PeerConnectionHandler> h) const {
  PeerConnection pc;
  pc.handler = std::move(h);
  pc.addr = a;
  pc.info_hash = shared_->info_hash;
  pc.runner = runner_;
  // The session supplies the defaults, and the torrent's own options then override the timeouts
  // one at a time, where they are set. If the session is gone, the PeerConnection keeps its
  // built-in values.
  if (auto s = session()) {
    pc.peer_id = s->peer_id;
    pc.settings = s->peer_opts;
    pc.mse_policy = s->mse_policy;
    pc.connector = s->connector;
  }
  if (const auto& o = shared_->options.peer_opts) {
    if (o->connect_timeout) pc.settings.connect_timeout = o->connect_timeout;
    if (o->read_write_timeout) pc.settings.io_timeout = o->read_write_timeout;
    if (o->keep_alive_interval) pc.settings.keepalive_interval = o->keep_alive_interval;
  }
  return pc;
}

// ---- incoming peers ----

void TorrentStateLive::add_incoming_peer(CheckedIncomingConnection c) {
  // Named references: the lambdas below capture tx, and clang 14 cannot
  // capture a structured binding.
  auto channel = unbounded_channel<WriterRequest>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  if (is_banned(c.addr)) {
    log::debug(kTarget, "dropping incoming connection of a banned peer", {{"addr", addr_text(c.addr)}});
    return;
  }
  auto permit = peer_slots_->try_acquire();
  if (!permit) {
    log::debug(kTarget, "limit of live peers reached, dropping incoming peer");
    peers_.with(c.addr, [](PeerEntry* e) {
      if (e) ++e->counters->incoming_connections;
    });
    return;
  }
  auto conn = std::make_shared<PeerConnState>(true);
  conn->tx = tx;
  // A child token lets this one connection be stopped alone, while cancelling the torrent's token
  // still stops it too.
  conn->token = token_.child_token();
  std::shared_ptr<PeerCounters> counters;
  auto make_live = [&] {
    LivePeerState l;
    l.peer_id = c.handshake.peer_id;
    l.peer_interested = true;
    l.tx = tx;
    l.connection_kind = c.kind;
    return l;
  };
  const bool admitted = peers_.with_or_insert(c.addr, [&](PeerEntry* e, auto& insert) {
    if (e) {
      const auto i = e->state.index();
      // Indices 1 and 2 are connecting and live, and the connection already under way wins. An
      // entry that is queued, dead or not needed is taken over by the incoming connection and
      // keeps its counters.
      if (i == 1 || i == 2) {
        log::debug(kTarget, "peer already active, ignoring incoming connection",
                   {{"addr", addr_text(c.addr)}, {"kind", connection_kind_name(c.kind)}});
        return false;
      }
      peers_.set_state(*e, make_live());
      e->conn = conn;
      counters = e->counters;
      return true;
    }
    PeerEntry ne;
    ne.state = make_live();
    ne.addr = c.addr;
    ne.conn = conn;
    PeerEntry* p = insert(std::move(ne), false);
    if (!p) return false;
    counters = p->counters;
    return true;
  });
  if (!admitted) return;
  ++counters->incoming_connections;
  // Copied first, because `c` is moved into the task in the same call that builds the task name
  // from the address, and argument order is unspecified.
  const PeerAddr addr = c.addr;
  spawn(peer_task_name(addr, "manage_incoming_peer"),
        LiveTasks::manage_incoming_peer(shared_from_this(), std::move(c), std::move(rx), counters, conn,
                                        std::move(*permit)),
        true);
}

// Completes an outgoing connection by moving the entry from connecting to live and carrying the
// writer channel over. If the entry has gone or is in another state by now, nothing happens.
void TorrentStateLive::set_peer_live(const Addr& a, const wire::Handshake& h, ConnectionKind kind) {
  peers_.with(a, [&](PeerEntry* e) {
    if (!e) return;
    auto* c = std::get_if<PeerConnecting>(&e->state);
    if (!c) return;
    LivePeerState l;
    l.peer_id = h.peer_id;
    l.peer_interested = false;
    l.tx = std::move(c->tx);
    l.connection_kind = kind;
    peers_.set_state(*e, std::move(l));
  });
}

// ---- peer death ----

std::size_t TorrentStateLive::release_inflight_pieces_locked(const PeerAddr& a) {
  std::size_t n = 0;
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    if (same_addr(it->second.peer, a)) {
      tracker_->mark_piece_broken(it->first);
      drop_assembly_locked(it->first);
      it = inflight_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

// Called when a peer's connection has ended; `error` is null for an orderly end. The callback
// cleans up and picks the next state, and the follow-up that drops the entry or spawns a retry
// runs after it.
void TorrentStateLive::on_peer_died(const PeerAddr& a, bool incoming, ErrorPtr error) {
  enum class Next { Done, Drop, Exhausted, Wait };
  Next next = Next::Done;
  std::chrono::duration<double> wait{};
  uploads_.forget(a);
  peers_.with(a, [&](PeerEntry* e) {
    if (!e) {
      log::warn(kTarget, "bug: peer not found in table. Forgetting it forever",
                {{"id", std::to_string(shared_->id)}, {"info_hash", id20_fmt_hex(shared_->info_hash)}, {"addr", addr_text(a)}});
      return;
    }
    // Queued is a placeholder here: the call is made to get the old state out, and the branches
    // below set the final one. Just the path for a wrong old state leaves it, and that entry is
    // dropped.
    PeerState old = peers_.set_state(*e, PeerQueued{});
    switch (old.index()) {
      case 0:
      case 3:
        log::warn(kTarget, std::string("bug: peer was in a wrong state ") + peer_state_name(old) + ", ignoring it forever",
                  {{"id", std::to_string(shared_->id)}, {"info_hash", id20_fmt_hex(shared_->info_hash)}, {"addr", addr_text(a)}});
        next = Next::Drop;
        return;
      // The peer was set aside on purpose, for instance by on_piece_completed, which changes the
      // state before disconnecting. It is put back as it was, without counting an error or
      // starting a backoff.
      case 4:
        peers_.set_state(*e, PeerNotNeeded{});
        e->conn.reset();
        return;
      // The braces matter: they release mu_ before is_finished_without_active_streams locks it
      // again below. std::shared_mutex is not recursive, so keeping it would deadlock.
      case 2: {
        auto& l = std::get<LivePeerState>(old);
        std::unique_lock lk(mu_);
        if (!tracker_) throw EngineError::chunk_tracker_empty();
        const std::size_t n = release_inflight_pieces_locked(a);
        if (n > 0) log::trace(kTarget, "peer dead, released " + std::to_string(n) + " in-flight pieces back to queue");
        for (const auto& r : l.inflight_requests)
          log::trace(kTarget, "peer dead, marking chunk request cancelled, index=" + std::to_string(r.piece_index) +
                                  ", chunk=" + std::to_string(r.chunk_index));
        if (n > 0 || !l.inflight_requests.empty()) new_pieces_.notify_waiters();
        break;
      }
      default:
        break;
    }
    e->conn.reset();
    if (is_banned(a)) {
      // Kept as dead so that no source adds it again.
      log::debug(kTarget, "banned peer died, not re-queueing", {{"peer", addr_text(a)}});
      peers_.set_state(*e, PeerDead{});
      return;
    }
    if (!error) {
      log::trace(kTarget, "peer died without errors, not re-queueing");
      peers_.set_state(*e, PeerNotNeeded{});
      return;
    }
    ++e->counters->errors;
    if (is_finished_without_active_streams()) {
      log::debug(kTarget, "torrent finished, not re-queueing");
      peers_.set_state(*e, PeerNotNeeded{});
      return;
    }
    peers_.set_state(*e, PeerDead{});
    if (incoming) {
      log::debug(kTarget, "incoming peer died, not re-queueing", {{"peer", addr_text(a)}});
      return;
    }
    // Each failure takes the next delay, and a verified piece resets the backoff in finish_piece.
    // When no delay is left, the entry is dropped from the table.
    if (auto w = e->backoff.next()) {
      wait = *w;
      next = Next::Wait;
    } else {
      next = Next::Exhausted;
    }
  });
  if (next == Next::Drop || next == Next::Exhausted) {
    if (next == Next::Exhausted) log::debug(kTarget, "dropping peer, backoff exhausted");
    peers_.drop(a);
  } else if (next == Next::Wait) {
    spawn(peer_task_name(a, "wait_for_peer"),
          LiveTasks::wait_for_peer(shared_from_this(), a, std::chrono::duration_cast<Clock::duration>(wait)));
  }
}

// ---- peer messages ----

void TorrentStateLive::write_bitfield(std::vector<std::uint8_t>& buf, std::size_t max_len) {
  wire::Bitfield b;
  {
    std::shared_lock lk(mu_);
    if (!tracker_) throw EngineError::chunk_tracker_empty();
    b.bits = tracker_->have_pieces().bytes();
  }
  wire::serialize_message(b, std::nullopt, buf, max_len);
  log::trace(kTarget, "sending: Bitfield, length=" + std::to_string(buf.size()));
}

// True just when the peer is known to lack the piece. An unknown peer, one that is not live, or
// one whose bitfield is empty or too short gives false, so "not known" is not mistaken for "does
// not have".
bool TorrentStateLive::peer_lacks_piece(const Addr& a, std::uint32_t piece) {
  return peers_.with(a, [&](PeerEntry* e) {
    auto* l = e ? e->live() : nullptr;
    return l && piece < l->bitfield.len() && !l->bitfield.get(piece);
  });
}

void TorrentStateLive::on_bitfield(const Addr& a, const std::vector<std::uint8_t>& bits) {
  const std::size_t expected = lengths_.piece_bitfield_bytes();
  if (bits.size() != expected)
    throw Error("dropping peer as its bitfield has unexpected size. Got " + std::to_string(bits.size()) + ", expected " +
                std::to_string(expected));
  BitVec b = BitVec::from_bytes(bits);
  // Checked before the callback moves `b` into the peer's state.
  if (full_bitfield(b, lengths_.total_pieces())) log::debug(kTarget, "peer has full torrent");
  auto conn = peers_.with(a, [&](PeerEntry* e) -> std::shared_ptr<PeerConnState> {
    if (!e) return nullptr;
    if (auto* l = e->live()) l->bitfield = std::move(b);
    return e->conn;
  });
  // Notified outside the peers_ callback, so the woken task can use the table at once.
  if (conn) conn->bitfield_notify.notify_waiters();
}

void TorrentStateLive::on_have(const Addr& a, std::uint32_t piece) {
  auto conn = peers_.with(a, [&](PeerEntry* e) -> std::shared_ptr<PeerConnState> {
    auto* l = e ? e->live() : nullptr;
    if (!l) return nullptr;
    // The first Have may come without a Bitfield before it, so an empty one is made, rounded up to
    // whole bytes. With 10 pieces that is 2 bytes, or 16 bits: Have 9 is recorded, while 12 would
    // fit the bits but is refused by the piece count.
    if (l->bitfield.len() == 0) l->bitfield = BitVec(lengths_.piece_bitfield_bytes() * 8);
    // Bits past the last piece pad the last byte; a have there is bogus.
    if (piece < lengths_.total_pieces() && piece < l->bitfield.len()) {
      l->bitfield.set(piece);
      log::trace(kTarget, "updated bitfield with have=" + std::to_string(piece));
    } else {
      log::warn(kTarget, "received have " + std::to_string(piece) + " out of range",
                {{"id", std::to_string(shared_->id)}, {"info_hash", id20_fmt_hex(shared_->info_hash)}, {"addr", addr_text(a)}});
    }
    return e->conn;
  });
  if (conn) conn->bitfield_notify.notify_waiters();
}

void TorrentStateLive::on_i_am_choked(const Addr& a) {
  // Without the Fast extension a choking peer discards our requests: they
  // would never be answered, so they go, and its pieces go back to the
  // queue as on its death.
  std::size_t released = 0, dropped = 0;
  auto conn = peers_.with(a, [&](PeerEntry* e) -> std::shared_ptr<PeerConnState> {
    if (!e) return nullptr;
    if (e->conn) {
      // The choke is recorded before the pieces are released. When new_pieces_ is notified below,
      // acquire_next_piece refuses this peer, so it does not reserve again what it has just lost.
      std::lock_guard lk(e->conn->mu);
      e->conn->i_am_choked = true;
    }
    if (auto* l = e->live()) {
      dropped = l->inflight_requests.size();
      // A request still queued may reach the peer after Unchoke.
      l->late_cancelled_request_tolerance += static_cast<std::uint32_t>(dropped);
      l->inflight_requests.clear();
      std::unique_lock lk(mu_);
      if (tracker_) released = release_inflight_pieces_locked(a);
    }
    return e->conn;
  });
  if (released > 0 || dropped > 0) {
    log::debug(kTarget, "choked: dropped " + std::to_string(dropped) + " requests, released " +
                            std::to_string(released) + " pieces",
               {{"peer", addr_text(a)}});
    new_pieces_.notify_waiters();
  }
  if (conn) conn->request_slots_changed.notify_waiters();
}

// Lets a requester check that its piece has not been stolen, released or completed in the
// meantime; the answer can change as soon as mu_ is released.
bool TorrentStateLive::holds_piece(const PeerAddr& a, std::uint32_t piece) const {
  std::shared_lock lk(mu_);
  auto it = inflight_.find(piece);
  return it != inflight_.end() && same_addr(it->second.peer, a);
}

void TorrentStateLive::on_i_am_unchoked(const Addr& a) {
  log::trace(kTarget, "we are unchoked");
  if (auto conn = conn_of(a)) {
    {
      std::lock_guard lk(conn->mu);
      conn->i_am_choked = false;
    }
    conn->request_slots_changed.notify_waiters();
  }
}

void TorrentStateLive::on_peer_interested(const Addr& a) {
  log::trace(kTarget, "peer is interested");
  peers_.with(a, [](PeerEntry* e) {
    if (auto* l = e ? e->live() : nullptr) l->peer_interested = true;
  });
}

// Checks a peer's request and puts it in its upload queue. Requests that break the rules throw,
// while one that exceeds the per-peer queue limit is logged and left unanswered.
void TorrentStateLive::on_download_request(const Addr& a, const wire::Request& r) {
  if (upload_disabled()) throw Error("upload disabled, but peer requested a piece");
  // The piece index is checked first, before it is used to work out the chunk and to index the
  // have bits.
  if (r.index > lengths_.last_piece_index())
    throw Error("received " + request_debug(r.index, r.begin, r.length) +
                ", but it is not a valid chunk request (piece index is invalid). Ignoring.");
  auto c = lengths_.chunk_info_from_received(r.index, r.begin, r.length);
  if (!c)
    throw Error("received " + request_debug(r.index, r.begin, r.length) +
                ", but it is not a valid chunk request (chunk data is invalid). Ignoring.");
  {
    std::shared_lock lk(mu_);
    if (!tracker_) throw EngineError::chunk_tracker_empty();
    if (!tracker_->have_pieces().get(r.index))
      throw Error("got request for a chunk that is not ready to upload. chunk " + chunk_debug(*c));
  }
  auto conn = conn_of(a);
  if (!conn) return;
  if (!uploads_.push({a, conn->tx, *c}))
    log::debug(kTarget, "too many requests waiting, ignoring request", {{"addr", addr_text(a)}});
}

void TorrentStateLive::on_cancel(const Addr& a, const wire::Cancel& c) {
  // A Cancel that matches no valid chunk is ignored, and so is one for a block no longer queued.
  if (auto ci = lengths_.chunk_info_from_received(c.index, c.begin, c.length)) uploads_.cancel(a, *ci);
}

void TorrentStateLive::on_metadata_request(const Addr& a, std::uint32_t piece) {
  const std::uint64_t len = info_bytes_->size();
  if (len == 0) throw Error("peer requested for info metadata but we don't have it");
  // Rounds up so that a short last piece counts. With the protocol's 16 KiB pieces, 40000 bytes of
  // info make 3 pieces: pieces 0 and 1 are full, and piece 2 starts at 32768 and holds the
  // remaining 7232 bytes.
  const std::uint64_t pieces = (len + wire::kMetadataPieceSize - 1) / wire::kMetadataPieceSize;
  if (piece >= pieces) throw Error("piece out of bounds");
  if (len > 0xffffffffull) throw Error("metadata too large");
  // Computed in 64 bits so the product cannot wrap. The bounds check above already ensures that
  // `begin` lies inside the buffer, which keeps `end - begin` positive.
  const std::uint64_t begin = std::uint64_t{piece} * wire::kMetadataPieceSize;
  const std::uint64_t end = std::min<std::uint64_t>(begin + wire::kMetadataPieceSize, len);
  wire::UtMetadata m;
  m.type = wire::UtMetadata::Type::Data;
  m.piece = piece;
  m.total_size = static_cast<std::uint32_t>(len);
  m.data.first = wire::Bytes(info_bytes_->data() + begin, end - begin);
  auto conn = conn_of(a);
  // info_bytes_ travels with the message because the data part points into it and is written later
  // by another task.
  if (!conn || !conn->tx.send(WriterRequest::ut_metadata(std::move(m), info_bytes_)))
    throw Error("error sending UtMetadata: channel closed");
}

// Takes at most kPexPerMessage addresses from one message, so a single peer cannot flood the
// queue. Refused addresses do not count towards the limit, but already known ones do. Dropped
// peers are offered before added ones, as they may still be reachable.
void TorrentStateLive::on_pex(const Addr& a, const wire::UtPex& pex) {
  std::size_t taken = 0;
  auto offer = [&](const PeerAddr& p) {
    if (taken >= kPexPerMessage) return;
    if (!peer_addr_dialable(p, allow_loopback_)) return;
    ++taken;
    add_peer_if_not_seen(p);
  };
  (void)a;
  for (const auto& p : pex.dropped) offer(p);
  for (const auto& p : pex.added) offer(p);
}

void TorrentStateLive::on_extended_handshake(const Addr& a, const wire::ExtendedHandshake& h) {
  std::optional<std::string> name;
  if (h.v) {
    std::string t(hv::text::trim(utf8_lossy(*h.v)));
    if (!t.empty()) name = std::move(t);
  }
  auto conn = peers_.with(a, [&](PeerEntry* e) -> std::shared_ptr<PeerConnState> {
    if (!e) return nullptr;
    if (auto* l = e->live(); l && name) l->client_name = name;
    // Only ever dialled at the address it spoke from.
    if (e->conn && e->conn->incoming && h.p && *h.p > 0 && *h.p < 65536) {
      PeerAddr out(a.address(), static_cast<std::uint16_t>(*h.p));
      if (peer_addr_dialable(out, allow_loopback_)) e->outgoing_addr = out;
    }
    return e->conn;
  });
  if (!conn) return;
  if (h.reqq && *h.reqq != 0) {
    // The peer's `reqq` may shrink the window but not raise it above kRequestWindow. A missing or
    // zero value leaves the window alone, as a window of 0 would stop requests altogether.
    const std::uint32_t w = std::min<std::uint32_t>(*h.reqq, kRequestWindow);
    bool changed = false;
    {
      std::lock_guard lk(conn->mu);
      if (conn->request_window != w) {
        conn->request_window = w;
        changed = true;
      }
    }
    if (changed) {
      log::debug(kTarget, "updated peer request window from extended handshake",
                 {{"reqq", std::to_string(*h.reqq)}, {"request_window", std::to_string(w)}});
      // Tasks waiting for a request slot must look again, because a different window may have made
      // room.
      conn->request_slots_changed.notify_waiters();
    }
  }
  if (!is_private() && h.m.ut_pex)
    spawn_named(ex_, peer_task_name(a, "sending_pex_to_peer"), conn->token,
                LiveTasks::pex_sender(shared_from_this(), a, conn->tx));
}

// Matches a received chunk to its request. Removed means it was asked for. NotInFlight means it
// was probably on its way when we cancelled or were choked, and uses up one unit of tolerance.
// With no tolerance left, an unrequested chunk throws.
LiveTorrentForPeers::Removal TorrentStateLive::remove_inflight_request(const Addr& a, const ChunkInfo& c) {
  std::shared_ptr<PeerConnState> conn;
  Removal r = peers_.with(a, [&](PeerEntry* e) {
    auto* l = e ? e->live() : nullptr;
    if (!l) return Removal::PeerNotFound;
    if (l->inflight_requests.erase(c)) {
      // Set on this path alone, so waiters are woken below just when a request slot really became
      // free.
      conn = e->conn;
      return Removal::Removed;
    }
    if (l->late_cancelled_request_tolerance > 0) {
      --l->late_cancelled_request_tolerance;
      log::trace(kTarget, "peer sent us a chunk we did not ask for", {{"piece", std::to_string(c.piece_index)}});
      return Removal::NotInFlight;
    }
    std::string set;
    for (const auto& x : l->inflight_requests) set += (set.empty() ? "" : ", ") + chunk_debug(x);
    throw Error("peer sent us a piece we did not ask. Inflight requests: {" + set + "}. Got: " + chunk_debug(c));
  });
  if (conn) conn->request_slots_changed.notify_waiters();
  return r;
}

// Reports a storage failure to the torrent's owner and then throws, so it does not return
// normally. The sender can be used once; a second failure, or one after pause() dropped the
// sender, throws at the check. mu_ must not be held by the caller.
void TorrentStateLive::fatal(ErrorPtr e) {
  log::error(kTarget, "FATAL: error writing chunk to disk: " + e->chain(),
             {{"id", std::to_string(shared_->id)}, {"info_hash", id20_fmt_hex(shared_->info_hash)}});
  std::optional<OneshotSender<ErrorPtr>> tx;
  {
    std::unique_lock lk(mu_);
    if (!fatal_tx_) throw Error("fatal_errors_tx already taken");
    tx = std::move(fatal_tx_);
    fatal_tx_.reset();
  }
  if (!tx->send(e))
    log::warn(kTarget, "there's nowhere to send fatal error, receiver is dead",
              {{"id", std::to_string(shared_->id)}, {"info_hash", id20_fmt_hex(shared_->info_hash)}});
  throw Error("fatal error: " + e->message(), e);
}

// Finds where a chunk from `a` is to be stored, or returns nothing if the piece is no longer
// reserved for `a`. A result without `bytes` means the disk path. The returned shared pointer
// keeps the buffer alive during the copy, even if the piece is released meanwhile.
std::optional<std::shared_ptr<PieceAssembly>> TorrentStateLive::chunk_target(const Addr& a, std::uint32_t piece,
                                                                            bool memory) {
  std::unique_lock lk(mu_);
  if (!tracker_) throw EngineError::chunk_tracker_empty();
  auto it = inflight_.find(piece);
  if (it == inflight_.end()) {
    log::debug(kTarget, [&] {
      return "in-flight piece " + std::to_string(piece) + " not found. it was probably completed by someone else";
    });
    return std::nullopt;
  }
  if (!same_addr(it->second.peer, a)) {
    log::debug(kTarget, [&] {
      return "in-flight piece " + std::to_string(piece) + " was stolen by " + addr_text(it->second.peer) + ", ignoring";
    });
    return std::nullopt;
  }
  // A piece keeps the place its first chunk took: all its chunks in memory
  // or all on disk.
  auto& slot = assembly_[piece];
  if (!slot) {
    slot = std::make_shared<PieceAssembly>();
    if (memory) {
      // May come back empty when the memory cap is reached. The slot then stays without a buffer,
      // and the piece's later chunks go to disk as well.
      slot->bytes = piece_buffers_->take();
      if (slot->bytes) slot->pool = piece_buffers_;
    }
  }
  return slot;
}

// Records a stored chunk and returns a CompletedPiece just to the caller whose chunk completed the
// piece, so one thread goes on to finish_piece. Other outcomes return nothing, and a chunk that
// does not map to the piece layout throws.
std::optional<TorrentStateLive::CompletedPiece> TorrentStateLive::mark_stored_chunk(
    const Addr& a, const ChunkInfo& c, const wire::SplitBytes& data, PieceAssembly& stored_in) {
  const std::uint32_t piece = c.piece_index;
  std::unique_lock lk(mu_);
  if (!tracker_) throw EngineError::chunk_tracker_empty();
  if (stored_in.bytes) {
    // The piece was released while the chunk was copied: its buffer is
    // gone, so a mark now would claim bytes no buffer holds.
    auto a = assembly_.find(piece);
    if (a == assembly_.end() || a->second.get() != &stored_in) return std::nullopt;
  }
  auto r = tracker_->mark_chunk(piece, c.offset, data.first, data.second);
  if (!r) throw Error("bogus data received: " + chunk_debug(c) + ", cannot map this to a chunk, dropping peer");
  if (*r == ChunkMarkingResult::PreviouslyCompleted) {
    log::debug(kTarget, [&] { return "piece=" + std::to_string(piece) + " was done by someone else, ignoring"; });
    return std::nullopt;
  }
  // Remembered under mu_ for on_bad_piece. A stolen piece can hold chunks from more than one peer,
  // and then a failed hash cannot be blamed on one of them alone.
  stored_in.senders.insert(a);
  if (*r == ChunkMarkingResult::NotCompleted) return std::nullopt;
  log::trace(kTarget, [&] { return "piece=" + std::to_string(piece) + " done, will write and checksum"; });
  CompletedPiece done{piece, {}, nullptr};
  if (auto a = assembly_.find(piece); a != assembly_.end()) {
    done.assembly = std::move(a->second);
    assembly_.erase(a);
  }
  auto it = inflight_.find(piece);
  if (it == inflight_.end()) {
    // Its holder's pieces were released while this chunk was stored: the
    // piece is needed again and must be fetched whole, not left marked.
    tracker_->mark_piece_broken(piece);
    lk.unlock();
    new_pieces_.notify_waiters();
    return std::nullopt;
  }
  // Time from the reservation, or from the last theft, to the last stored chunk. Hashing and
  // writing are not included.
  done.elapsed = now_() - it->second.started;
  inflight_.erase(it);
  // Moved from inflight_ to verifying_ under one lock, so acquire_next_piece cannot find the piece
  // in neither set and reserve it again.
  verifying_.insert(piece);
  return done;
}

// The blocking path, run on the pool for pieces that do not fit in memory. It writes the chunk,
// marks it and, if that completes the piece, checks it on the same thread.
void TorrentStateLive::on_received_piece(const Addr& a, const ChunkInfo& c, const wire::SplitBytes& data) {
  const std::uint32_t piece = c.piece_index;
  // Held while the chunk is stored and marked: a piece is not stolen from
  // under a running write.
  std::shared_lock<std::shared_mutex> piece_lock;
  // Shared, so several chunks of one piece can be stored at once, while try_steal_locked needs the
  // lock exclusively.
  if (piece < piece_locks_.size()) piece_lock = std::shared_lock(*piece_locks_[piece]);
  auto target = chunk_target(a, piece, false);
  if (!target) return;
  try {
    if ((*target)->bytes) {
      data.copy_to((*target)->bytes.get() + c.offset);
    } else {
      FileOps(*metadata_, *files_).write_chunk(c, data.first, data.second);
    }
  } catch (...) {
    auto e = current_error();
    // A pause takes the storage away under running writes; that is no fault.
    if (token_.is_cancelled()) throw Error("torrent was paused", e);
    fatal(e);
  }
  auto done = mark_stored_chunk(a, c, data, **target);
  target->reset();
  // Must be released before finish_piece, which may take the same lock exclusively as a barrier.
  // Keeping the shared lock on this thread would make it wait for itself.
  if (piece_lock.owns_lock()) piece_lock.unlock();
  if (done) finish_piece(a, *done);
}

// Hashes a completed piece and publishes it. A piece in memory is hashed first and written after,
// while a piece on disk is read back. A piece that fails goes back to needed through the guard
// below.
void TorrentStateLive::finish_piece(const Addr& a, const CompletedPiece& done) {
  const std::uint32_t piece = done.piece;
  // However this ends short of verified (a bad hash, a failed read or
  // write, a pause), the piece is needed again.
  struct Unverified {
    TorrentStateLive& t;
    std::uint32_t piece;
    bool verified = false;
    ~Unverified() {
      if (verified) return;
      bool released = false;
      {
        std::unique_lock lk(t.mu_);
        // The erase decides who owns the clean-up: if pause() has already emptied verifying_, the
        // piece was marked broken there and nothing is left to do.
        if (t.verifying_.erase(piece) && t.tracker_) {
          t.tracker_->mark_piece_broken(piece);
          released = true;
        }
      }
      if (released) t.new_pieces_.notify_waiters();
    }
  } unverified{*this, piece};
  const std::uint32_t len = lengths_.piece_len(piece);
  const std::uint8_t* bytes = done.assembly && done.assembly->bytes ? done.assembly->bytes.get() : nullptr;
  bool ok = false;
  try {
    if (bytes) {
      // Copies of this piece's chunks that were under way when it completed
      // (a chunk asked of two peers) end before it is hashed.
      if (piece < piece_locks_.size()) std::unique_lock barrier(*piece_locks_[piece]);
      // `len` is this piece's true length, so a shorter last piece is hashed without the unused
      // end of the buffer.
      switch (metadata_->compare_hash(piece, sha1(std::string_view(reinterpret_cast<const char*>(bytes), len)))) {
        case HashCompare::NoSuchPiece:
          throw Error("compare_hash() did not find the piece");
        case HashCompare::Match:
          ok = true;
          break;
        case HashCompare::NoMatch:
          ok = false;
          break;
      }
    } else {
      ok = FileOps(*metadata_, *files_).check_piece(piece);
    }
  } catch (...) {
    throw Error("error checking piece=" + std::to_string(piece), current_error());
  }
  if (!ok) {
    std::set<PeerAddr> senders;
    if (done.assembly) {
      // Copied under mu_, because mark_stored_chunk adds senders under that lock.
      std::shared_lock lk(mu_);
      senders = done.assembly->senders;
    }
    // If `a` is not banned by this failure, its connection goes on and the guard just makes the
    // piece available again. If it is banned, the exception below ends the connection.
    if (!on_bad_piece(a, piece, std::move(senders))) return;
    log::warn(kTarget, "checksum for piece=" + std::to_string(piece) + " did not validate. disconnecting peer.",
              {{"id", std::to_string(shared_->id)}, {"info_hash", id20_fmt_hex(shared_->info_hash)}, {"addr", addr_text(a)}});
    throw Error("i am probably a bogus peer. dying.");
  }
  if (bytes) {
    // Only a verified piece reaches the disk. Writes of a whole large piece
    // cost the kernel several times what quarter-MiB writes do (it looks
    // for large page-cache folios), so it goes in slices.
    constexpr std::uint32_t kSlice = 256 * 1024;
    try {
      // Whole-piece writes of this torrent take turns here.
      std::lock_guard write_lock(piece_write_mu_);
      FileOps ops(*metadata_, *files_);
      // A piece of 1126400 bytes goes out as four slices of 262144 bytes and a last one of 102400.
      for (std::uint32_t at = 0; at < len; at += kSlice) {
        const std::uint32_t n = std::min(kSlice, len - at);
        ops.write_chunk(ChunkInfo{piece, 0, 0, n, at}, Bytes(bytes + at, n));
      }
    } catch (...) {
      auto e = current_error();
      if (token_.is_cancelled()) throw Error("torrent was paused", e);
      fatal(e);
    }
  }
  {
    std::unique_lock lk(mu_);
    if (!tracker_) throw EngineError::chunk_tracker_empty();
    tracker_->mark_piece_verified(piece);
    verifying_.erase(piece);
    // Set while mu_ is still held and after the tracker was told. If the check above throws
    // because of a pause, the flag is still false and the guard runs.
    unverified.verified = true;
  }
  const std::uint64_t plen = len;
  const auto ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(done.elapsed).count());
  counters_.verified_bytes += plen;
  ++counters_.verified_pieces;
  live_have_bytes_ += plen;
  counters_.piece_time_total_ms += ms;
  // These per-peer totals give the average piece time from which acquire_next_piece derives its
  // stealing threshold. The fresh backoff lets a peer that has proved useful start again from the
  // first retry delay.
  peers_.with(a, [&](PeerEntry* e) {
    if (!e) return;
    e->counters->piece_time_total_ms += ms;
    ++e->counters->verified_pieces;
    e->counters->verified_bytes += plen;
    e->backoff = ReconnectBackoff();
  });
  log::trace(kTarget, [&] { return "successfully downloaded and verified piece " + std::to_string(piece); });
  on_piece_completed(piece);
  have_broadcast_->send(piece);
}

// Charges a failed piece to its senders and returns whether `a` is banned. If P and Q share a
// failed piece, neither is banned. If P and R then share another, P reaches two and is banned,
// while R stands at one. With R as `a` the result is false, and P is disconnected from here.
bool TorrentStateLive::on_bad_piece(const Addr& a, std::uint32_t piece, std::set<PeerAddr> senders) {
  ++counters_.failed_pieces;
  // Without recorded senders the blame falls on the peer whose job found the piece, which then
  // counts as having sent it alone.
  if (senders.empty()) senders.insert(a);
  const bool alone = senders.size() == 1;
  bool a_banned = false;
  for (const auto& p : senders) {
    // note_failed_piece also answers true for peers banned earlier. The earlier state keeps such a
    // peer from being counted, logged and disconnected again.
    const bool before = banned_->is_banned(p);
    if (!banned_->note_failed_piece(p, alone)) continue;
    if (same_addr(p, a)) a_banned = true;
    if (before) continue;
    ++counters_.banned_peers;
    log::warn(kTarget, "banning peer: it sent damaged data (piece=" + std::to_string(piece) + ")",
              {{"id", std::to_string(shared_->id)}, {"info_hash", id20_fmt_hex(shared_->info_hash)}, {"addr", addr_text(p)}});
    // The peer whose job found the piece ends with the job's error; the
    // other banned senders are told here.
    if (same_addr(p, a)) continue;
    peers_.with(p, [&](PeerEntry* e) {
      if (e && e->conn) e->conn->tx.send(WriterRequest::disconnect(std::make_shared<Error>("banned: sent damaged data")));
    });
  }
  if (!a_banned)
    log::warn(kTarget, "checksum for piece=" + std::to_string(piece) + " did not validate; its blocks came from " +
                           std::to_string(senders.size()) + " peers",
              {{"id", std::to_string(shared_->id)}, {"info_hash", id20_fmt_hex(shared_->info_hash)}});
  return a_banned;
}

namespace {
// Runs `job` on the torrent's blocking pool; its failure ends the peer's
// connection with the reason.
template <class Job>
asio::awaitable<void> run_piece_job(std::shared_ptr<TorrentStateLive> t, std::shared_ptr<PeerConnState> conn,
                                    std::string what, Job job, SemaphorePermit permit) {
  try {
    if (auto r = t->runner())
      co_await r->run_blocking_limited(job);
    else
      job();
  } catch (...) {
    conn->tx.send(WriterRequest::disconnect(std::make_shared<Error>(std::move(what), current_error())));
  }
  // Reached after success and failure alike, since errors are caught above. The task is spawned
  // detached, so nobody would see an exception that left it; the disconnect message carries it
  // instead.
  permit.release();
}

std::string chunk_job_name(const ChunkInfo& c) {
  return "error processing received chunk " + std::to_string(c.piece_index) + "/" + std::to_string(c.chunk_index);
}
}  // namespace

// Takes a received chunk on the peer's own task. With a memory buffer it just copies and marks
// here, and sends hashing and writing to the pool. Waiting for a write slot holds this peer back
// when its earlier jobs have not finished.
asio::awaitable<void> TorrentStateLive::store_received_chunk(const Addr& a, const ChunkInfo& c,
                                                             const wire::SplitBytes& data) {
  auto conn = conn_of(a);
  if (!conn) throw Error("peer not found");
  std::optional<CompletedPiece> done;
  {
    std::shared_lock<std::shared_mutex> piece_lock;
    if (c.piece_index < piece_locks_.size()) piece_lock = std::shared_lock(*piece_locks_[c.piece_index]);
    auto target = chunk_target(a, c.piece_index, true);
    if (!target) co_return;
    if (!(*target)->bytes) {
      // Past the memory cap: the disk path, on the pool.
      target->reset();
      // Released before the co_await, as the coroutine may resume on another thread and a
      // shared_mutex must be unlocked by the thread that locked it. The job calls chunk_target
      // again, so a theft in between is noticed.
      piece_lock.unlock();
      auto permit = co_await conn->write_slots.acquire();
      // The job outlives this call, so it needs its own copy of the data. Copying after the permit
      // is granted keeps the number of waiting copies within the write slots.
      auto copy = std::make_shared<std::vector<std::uint8_t>>(data.to_vector());
      auto self = shared_from_this();
      auto job = [self, a, c, copy] {
        self->on_received_piece(a, c, wire::SplitBytes{wire::Bytes(copy->data(), copy->size()), {}});
      };
      asio::co_spawn(ex_, run_piece_job(self, conn, chunk_job_name(c), std::move(job), std::move(permit)),
                     asio::detached);
      co_return;
    }
    data.copy_to((*target)->bytes.get() + c.offset);
    done = mark_stored_chunk(a, c, data, **target);
    target->reset();
  }
  if (!done) co_return;
  // The scope above has ended, so no piece lock is held while waiting here or when finish_piece
  // takes its barrier.
  auto permit = co_await conn->write_slots.acquire();
  auto self = shared_from_this();
  auto job = [self, a, d = std::move(*done)] { self->finish_piece(a, d); };
  asio::co_spawn(ex_, run_piece_job(self, conn, chunk_job_name(c), std::move(job), std::move(permit)), asio::detached);
}

// Updates storage, tracker and streams for a verified piece. An error from the storage hook is
// just logged, since the piece is already verified. When the selection is finished and no stream
// needs more, peers that have the whole torrent are let go.
void TorrentStateLive::on_piece_completed(std::uint32_t piece) {
  try {
    files_->on_piece_completed(piece);
  } catch (...) {
    log::debug(kTarget, "file storage errored in on_piece_completed(): " + current_error()->chain(),
               {{"id", std::to_string(shared_->id)}});
  }
  {
    std::unique_lock lk(mu_);
    if (!tracker_) throw EngineError::chunk_tracker_empty();
    auto done = tracker_on_piece_completed(*tracker_, piece, metadata_->files, unflushed_have_bytes_, shared_->id,
                                           shared_->info_hash);
    streams_->wake_for_piece(piece, lengths_);
    if (!done.finished) return;
    finished_notify_.notify_waiters();
    if (streams_->need_unfinished_files(*tracker_, metadata_->files)) return;
  }
  const std::uint32_t total = lengths_.total_pieces();
  // Runs after mu_ is released, because elsewhere mu_ is taken inside peers_ callbacks, and the
  // reverse order could deadlock.
  peers_.for_each([&](PeerEntry& e) {
    auto* l = e.live();
    if (!l || !full_bitfield(l->bitfield, total)) return;
    // The state changes before the disconnect is sent, so on_peer_died finds PeerNotNeeded and
    // does not treat the end as a failure. The writer channel lives on in the returned old state.
    PeerState old = peers_.set_state(e, PeerNotNeeded{});
    std::get<LivePeerState>(old).tx.send(WriterRequest::disconnect());
  });
}

void TorrentStateLive::read_chunk(const ChunkInfo& c, std::span<std::uint8_t> out) {
  FileOps(*metadata_, *files_).read_chunk(c, MutBytes(out.data(), out.size()));
}

void TorrentStateLive::add_fetched_bytes(std::uint64_t n) {
  counters_.received_bytes += n;
  if (session_stats_) session_stats_->received_bytes += n;
}

void TorrentStateLive::add_uploaded_bytes(std::uint64_t n) {
  counters_.uploaded_bytes += n;
  if (session_stats_) session_stats_->uploaded_bytes += n;
}

// ---- piece choice ----

void TorrentStateLive::reserve_locked(std::uint32_t piece, const PeerAddr& a) {
  tracker_->reserve_piece(piece);
  inflight_[piece] = InflightPiece{a, now_()};
  log::trace(kTarget, [&] { return "reserved piece " + std::to_string(piece); });
}

// Takes over the piece that has been in flight longest among those `a` has and another peer holds,
// if it is slow by `a`'s own measure. With an average of 2 s, factor 10 asks for at least 20 s in
// flight and factor 3 for 6 s. A peer without an average does not steal. The caller holds mu_.
std::optional<std::pair<std::uint32_t, PeerAddr>> TorrentStateLive::try_steal_locked(const PeerAddr& a,
                                                                                    const BitVec& bitfield,
                                                                                    std::optional<Clock::duration> avg,
                                                                                    double f) {
  if (!avg) return std::nullopt;
  const auto threshold = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::chrono::duration<double>(*avg).count() * f));
  const auto now = now_();
  std::optional<std::uint32_t> best;
  Clock::duration best_elapsed{};
  for (const auto& [piece, inf] : inflight_) {
    if (same_addr(inf.peer, a)) continue;
    if (!bitfield.get(piece)) continue;
    const auto elapsed = now - inf.started;
    if (elapsed < threshold) continue;
    if (!best || elapsed >= best_elapsed) {
      best = piece;
      best_elapsed = elapsed;
    }
  }
  if (!best) return std::nullopt;
  auto& lock = *piece_locks_[*best];
  // Just a probe for chunk writers, which hold this lock shared. Waiting would deadlock, as a
  // writer then takes mu_, which is held here. The lock can be released at once: a new writer has
  // to pass chunk_target under mu_ and will see the new holder.
  if (!lock.try_lock()) return std::nullopt;
  lock.unlock();
  auto it = inflight_.find(*best);
  if (it == inflight_.end()) return std::nullopt;
  PeerAddr prev = it->second.peer;
  it->second.peer = a;
  it->second.started = now;
  log::debug(kTarget, "stole piece " + std::to_string(*best) + " from " + addr_text(prev));
  return std::make_pair(*best, prev);
}

// Picks the next piece for a peer and reserves it. In order it tries a theft from very slow
// holders, pieces that streams want soon, needed pieces by file path, and finally a theft with a
// lower threshold. Returns nothing if the peer is choking us, is not live, or has nothing of use.
std::optional<std::uint32_t> TorrentStateLive::acquire_next_piece(const PeerAddr& a, PeerConnState& conn) {
  {
    std::lock_guard lk(conn.mu);
    if (conn.i_am_choked) {
      log::debug(kTarget, "we are choked, can't acquire piece");
      return std::nullopt;
    }
  }
  std::optional<std::uint32_t> out;
  std::optional<PeerAddr> stolen_from;
  peers_.with(a, [&](PeerEntry* e) {
    auto* l = e ? e->live() : nullptr;
    if (!l) return;
    std::unique_lock lk(mu_);
    if (!tracker_) throw EngineError::chunk_tracker_empty();
    std::optional<Clock::duration> avg;
    const auto vp = e->counters->verified_pieces.load(), ms = e->counters->piece_time_total_ms.load();
    // Whole milliseconds: 3 pieces in 10000 ms give 3333. With no verified piece or no recorded
    // time there is no average, and the division by zero is avoided.
    if (vp && ms) avg = std::chrono::milliseconds(ms / vp);
    auto windows = streams_->piece_windows(lengths_);
    if (auto s = try_steal_locked(a, l->bitfield, avg, 10.0)) {
      out = s->first;
      stolen_from = s->second;
      return;
    }
    const BitVec& have = tracker_->have_pieces();
    std::deque<PieceWindow> q(windows.begin(), windows.end());
    while (!q.empty()) {
      PieceWindow w = q.front();
      q.pop_front();
      if (w.begin >= w.end) continue;
      const std::uint32_t n = w.begin++;
      // Putting the window back at the end of the queue takes one piece from each stream in turn.
      // Windows [5,8) and [20,22) are tried as 5, 20, 6, 21, 7, so one stream cannot starve
      // another.
      q.push_back(w);
      // Stream windows may cover unselected pieces, so the needed set cannot be used here, and
      // pieces that are had, in flight or being hashed are skipped one by one.
      if (n > lengths_.last_piece_index() || have.get(n) || inflight_.count(n) || verifying_.count(n) ||
          !l->bitfield.get(n))
        continue;
      reserve_locked(n, a);
      out = n;
      return;
    }
    const auto& files = metadata_->files;
    const auto& fhb = tracker_->file_have_bytes();
    const BitVec& needed = tracker_->needed_pieces();
    for (std::size_t idx : file_order_) {
      if (idx >= files.size() || (idx < fhb.size() && fhb[idx] == files[idx].length)) continue;
      const auto& f = files[idx];
      for (std::size_t p = needed.first_set(f.first_piece, f.end_piece); p < f.end_piece;
           p = needed.first_set(p + 1, f.end_piece)) {
        if (!l->bitfield.get(p)) continue;
        reserve_locked(static_cast<std::uint32_t>(p), a);
        out = static_cast<std::uint32_t>(p);
        return;
      }
    }
    if (auto s = try_steal_locked(a, l->bitfield, avg, 3.0)) {
      out = s->first;
      stolen_from = s->second;
    }
  });
  // Called after the callback, when mu_ is free, because it enters peers_ again for the previous
  // holder.
  if (out && stolen_from) on_piece_stolen(*stolen_from, a, *out);
  return out;
}

// Settles a theft: counts it for both peers, the torrent and the session, and withdraws the old
// holder's open requests for the piece. The old holder may have died by now; the counting still
// happens, and there is nothing left to cancel.
void TorrentStateLive::on_piece_stolen(const PeerAddr& from, const PeerAddr& to, std::uint32_t piece) {
  peers_.with(to, [](PeerEntry* e) {
    if (e) ++e->counters->pieces_stolen_by;
  });
  peers_.with(from, [](PeerEntry* e) {
    if (e) ++e->counters->pieces_stolen_from;
  });
  ++peers_.counters().steals;
  if (peers_.session_counters()) ++peers_.session_counters()->steals;
  auto conn = peers_.with(from, [&](PeerEntry* e) -> std::shared_ptr<PeerConnState> {
    auto* l = e ? e->live() : nullptr;
    if (!l) return nullptr;
    bool removed = false;
    for (auto it = l->inflight_requests.begin(); it != l->inflight_requests.end();) {
      if (it->piece_index != piece) {
        ++it;
        continue;
      }
      l->tx.send(WriterRequest::msg(wire::Cancel{piece, it->offset, it->size}));
      // The block may already be on its way when the Cancel is sent. One unit of tolerance per
      // cancelled request lets remove_inflight_request accept it instead of treating the peer as
      // faulty.
      ++l->late_cancelled_request_tolerance;
      it = l->inflight_requests.erase(it);
      removed = true;
    }
    return removed ? e->conn : nullptr;
  });
  if (conn) conn->request_slots_changed.notify_waiters();
}

}  // namespace hv::engine
