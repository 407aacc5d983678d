/*
 * Runs a mainline DHT node on one UDP socket. Outgoing queries take a rate permit, register under
 * transaction id and destination, and pass through a send queue; the reader matches replies by
 * that pair and answers incoming queries from the routing tables and the peer store. Lookups build
 * on these queries: a step asks one node and feeds closer nodes back as events that start further
 * steps. The tasks share DhtState and run on its strand, while its mutexes cover callers on other
 * threads. Shutdown goes through mark_dead, which cancels the token, stops the task sets and wakes
 * waiting requests.
 */
#include "engine/dht/dht.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/asio/cancellable.h"
#include "engine/async/oneshot.h"
#include "engine/async/semaphore.h"
#include "engine/async/named.h"
#include "engine/async/spawn.h"
#include "engine/dht/bprotocol.h"
#include "engine/dht/log.h"
#include "engine/dht/persistence.h"
#include "engine/dht/random.h"
#include "engine/dualstack_sockets/socket.h"

namespace hv::dht {

namespace asio = boost::asio;
namespace eng = hv::engine;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// Counted from the moment the query is queued; time spent waiting for a rate permit comes on top.
constexpr auto kResponseTimeout = 10s;
// Also caps the node list in our answers: eight entries take 208 bytes for IPv4 and 304 for IPv6.
constexpr std::size_t kSeedNodes = 8;
// Starting nodes have depth 0 and nodes named in a reply get the replier's depth plus one. A reply
// from depth 3 still yields nodes of depth 4; what those name in turn is refused.
constexpr std::size_t kMaxDepth = 4;
constexpr auto kPingInterval = 225s;
// Both the pause between rounds and the age at which a bucket is due for a refresh.
constexpr auto kRefreshInterval = 900s;
constexpr std::size_t kRecvBuffer = 16384;
constexpr int kMaxRecvErrorsInARow = 100;

// Used only when the config has no bootstrap list. A list that is present but empty is kept as it
// is and turns bootstrap off.
const std::vector<std::string>& default_routers() {
  static const std::vector<std::string> r = {"router.bittorrent.com:6881", "dht.transmissionbt.com:6881"};
  return r;
}

udp::endpoint to_endpoint(const SocketAddr& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return {asio::ip::address_v6(b, a.scope_id), a.port};
  }
  asio::ip::address_v4::bytes_type b;
  // An IPv4 address sits in the first four bytes of the shared address array.
  std::copy(a.ip.begin(), a.ip.begin() + 4, b.begin());
  return {asio::ip::address_v4(b), a.port};
}

SocketAddr from_endpoint(const udp::endpoint& e) {
  SocketAddr s;
  s.port = e.port();
  if (e.address().is_v6()) {
    s.v6 = true;
    auto b = e.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), s.ip.begin());
    s.scope_id = e.address().to_v6().scope_id();
  } else {
    auto b = e.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), s.ip.begin());
  }
  // Addresses from the socket and from the resolver both pass through here and so take the same
  // form. Matching a reply to its pending request compares addresses, so it depends on this.
  return s.canonical();
}

// High byte first: 0x1234 becomes the bytes 0x12 0x34. handle_response reads them back in the same
// order.
std::string tid_bytes(std::uint16_t t) {
  std::string s(2, '\0');
  s[0] = static_cast<char>(t >> 8);
  s[1] = static_cast<char>(t & 0xFF);
  return s;
}

// The scope id is left out of the hash, which can at most add collisions.
struct AddrHash {
  std::size_t operator()(const SocketAddr& a) const {
    std::size_t h = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(a.ip.data()), a.ip.size()));
    return h ^ (static_cast<std::size_t>(a.port) << 1) ^ (a.v6 ? 0x9e3779b9u : 0u);
  }
};

// An id needs to be unique only per destination, and a reply from an address other than the one
// asked finds no entry.
struct RequestKey {
  std::uint16_t tid;
  SocketAddr addr;
  bool operator==(const RequestKey&) const = default;
};
struct RequestKeyHash {
  std::size_t operator()(const RequestKey& k) const { return AddrHash()(k.addr) * 31 + k.tid; }
};

using Answer = std::variant<Response, ErrorDescription>;
using AnswerOrError = std::variant<Response, ErrorDescription, DhtError>;

// Once request has dropped its own reference, the pending table is the only owner. Whoever takes
// an entry out either sends through tx or destroys it, and destroying it ends the wait without a
// value.
struct Pending {
  eng::OneshotSender<AnswerOrError> tx;
};

// Answers to other nodes, limited per source host: a token bucket each,
// in a table that is pruned when it grows large.
class AnswerLimiter {
 public:
  AnswerLimiter(double rate, double burst) : rate_(rate), burst_(burst) {}
  // Refills the source's bucket for the time passed, then takes one token if there is one. With
  // rate 2 and burst 10, an empty bucket asked again after 3 s holds 6 tokens and keeps 5.
  bool allow(const SocketAddr& src, Instant now) {
    std::lock_guard lock(mu_);
    // Must come before the insertion below, since pruning erases entries and could invalidate the
    // iterator.
    if (buckets_.size() >= kMaxSources) prune(now);
    // A new source starts with a full bucket and pays for this first answer from it.
    auto [it, fresh] = buckets_.try_emplace(src.host_only(), Bucket{burst_, now});
    Bucket& b = it->second;
    if (!fresh) {
      double secs = std::chrono::duration<double>(now - b.last).count();
      // The caller read the clock before taking the lock, so `now` can lie before `last`; a
      // negative span must not take tokens away.
      b.tokens = std::min(burst_, b.tokens + rate_ * std::max(0.0, secs));
      b.last = now;
    }
    // A refused call costs nothing, and the fraction of a token gained so far is kept for the next
    // one.
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

 private:
  static constexpr std::size_t kMaxSources = 4096;
  struct Bucket {
    double tokens;
    Instant last;
  };
  void prune(Instant now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      double secs = std::chrono::duration<double>(now - it->second.last).count();
      // A bucket that would be full by now behaves just like a new one, so dropping it changes
      // nothing for its source.
      if (it->second.tokens + rate_ * secs >= burst_)
        it = buckets_.erase(it);
      else
        ++it;
    }
    // If every source is still short of a full bucket, the whole table goes. This bounds memory,
    // and each source starts again with a full burst.
    if (buckets_.size() >= kMaxSources) buckets_.clear();
  }
  std::mutex mu_;
  double rate_, burst_;
  std::unordered_map<SocketAddr, Bucket, AddrHash> buckets_;
};

}  // namespace

// Child tasks of one owner (the node, a lookup), stopped together. Each
// child gets its own cancellation signal; stopping emits them all on the
// owner's strand.
class TaskSet : public std::enable_shared_from_this<TaskSet> {
 public:
  // The executor has to be the owner's strand: signals are emitted there, and a cancellation
  // signal must not be used while its task runs on another thread.
  explicit TaskSet(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void spawn(awaitable<void> task) {
    auto sig = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      // After a stop new tasks are dropped without being started, so callers need not check first.
      if (stopped_) return;
      id = next_++;
      // Registered before the task starts, because the completion handler erases this id. The
      // other order could leave an entry behind for a task that had already ended.
      live_[id] = sig;
    }
    // The completion handler ignores the exception, so a child with something to report has to use
    // a channel. The captured pointer keeps the set alive until its last child has ended.
    asio::co_spawn(ex_, hv::cancellable(std::move(task)),
                   // The signal lives until the task has ended: its slot is in use till then.
                   asio::bind_cancellation_slot(sig->slot(), [self = shared_from_this(), id, sig](std::exception_ptr) {
                     std::lock_guard lock(self->mu_);
                     self->live_.erase(id);
                   }));
  }

  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // May be called from any thread and more than once. The flag is set at once, which shuts out
  // later spawns; the signals follow on the executor.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    asio::dispatch(ex_, [self = shared_from_this()] {
      // The signals are copied under the lock and emitted without it. Emitting can run a
      // completion handler right away, and that handler locks the same mutex and erases from the
      // map.
      std::vector<std::shared_ptr<asio::cancellation_signal>> live;
      {
        std::lock_guard lock(self->mu_);
        self->stopped_ = true;
        for (auto& [id, sig] : self->live_) live.push_back(sig);
      }
      for (auto& sig : live) sig->emit(asio::cancellation_type::terminal);
    });
  }

 private:
  asio::any_io_executor ex_;
  std::mutex mu_;
  bool stopped_ = false;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> live_;
};

namespace {

struct WorkerSendRequest {
  Message message;
  SocketAddr addr;
  // Set for messages we start ourselves, so that a failed send can fail the request waiting under
  // this id. Replies leave it empty, and their send errors are only logged.
  std::optional<std::uint16_t> tid;
};

}  // namespace

struct DhtState : std::enable_shared_from_this<DhtState> {
  // The query budget starts at a tenth of a second's worth: 25 permits for a rate of 250, and at
  // least one for rates below 10. refill adds the rest over time.
  DhtState(const Id20& own, RoutingTable t4, RoutingTable t6, unsigned qps, const DhtConfig& c)
      : id(own),
        v4(std::move(t4)),
        v6(std::move(t6)),
        query_tokens(std::max(1u, qps / 10)),
        qps(qps),
        answers(c.answers_per_second_per_source, c.answer_burst_per_source),
        cfg(c) {}

  Id20 id;
  asio::any_io_executor ex;  // a strand: every task of the node runs on it
  SocketAddr local;
  // Fired by mark_dead. Firing it from outside also ends the worker, whose guard then calls
  // mark_dead.
  eng::CancellationToken token;
  eng::UnboundedSender<WorkerSendRequest> send_tx;
  std::atomic<bool> dead{false};
  eng::ErrorPtr worker_end;  // why the worker ended; set on the node's strand

  // Code that needs both tables locks v4_mu first, then v6_mu. Keep to that order, or two callers
  // can block each other.
  mutable std::shared_mutex v4_mu, v6_mu;
  RoutingTable v4, v6;
  std::shared_ptr<PeerStore> store;

  // Permits are used up by queries rather than handed back, which makes this a rate limit and not
  // a limit on parallel queries.
  eng::Semaphore query_tokens;
  unsigned qps;

  std::mutex pending_mu;
  std::unordered_map<RequestKey, std::shared_ptr<Pending>, RequestKeyHash> pending;

  AnswerLimiter answers;
  std::shared_ptr<TaskSet> tasks;  // pings, refresh lookups and the rate limit's refill
  std::mutex searches_mu;
  // Weak, so that the list does not keep the task set of a dropped stream alive; get_peers clears
  // out expired entries.
  std::vector<std::weak_ptr<TaskSet>> searches;  // stopped with the node
  std::vector<std::string> bootstrap;
  DhtConfig cfg;  // limits; its tables and store have moved out

  std::shared_mutex& mu(bool is_v6) { return is_v6 ? v6_mu : v4_mu; }
  RoutingTable& table(bool is_v6) { return is_v6 ? v6 : v4; }

  // Callable from any thread. The exchange lets only the first caller through, so the handle, the
  // worker's guard and the session token may all end up here.
  void mark_dead() {
    if (dead.exchange(true)) return;
    token.cancel();
    // Null until start has created the set.
    if (tasks) tasks->stop();
    std::vector<std::weak_ptr<TaskSet>> gone_searches;
    {
      std::lock_guard lock(searches_mu);
      // Swapped out so that the sets are stopped without searches_mu held.
      gone_searches.swap(searches);
    }
    for (auto& w : gone_searches)
      if (auto t = w.lock()) t->stop();
    // Wakes requests still waiting for a permit; they turn the closed semaphore into the dead-node
    // error.
    query_tokens.close();
    // Declared outside the locked block so that the senders are destroyed after the lock is
    // released. A request that ends takes pending_mu itself to remove its entry.
    std::unordered_map<RequestKey, std::shared_ptr<Pending>, RequestKeyHash> gone;
    {
      std::lock_guard lock(pending_mu);
      gone.swap(pending);
    }
    // Dropping the senders wakes every waiting request with "dht is dead".
  }
};

namespace {

using StatePtr = std::shared_ptr<DhtState>;

// ------------------------------------------------------------------ requests

std::uint16_t fresh_tid_locked(DhtState& s, const SocketAddr& dest) {
  // The caller holds pending_mu. Sixteen tries bound the loop; with ids counted per destination, a
  // free one normally turns up at the first.
  std::uint16_t t = 0;
  for (int i = 0; i < 16; ++i) {
    t = static_cast<std::uint16_t>(random_u32());
    if (!s.pending.count({t, dest})) break;
  }
  return t;
}

// Ends a waiting request with an error, used by the writer when a send fails. Finding no entry is
// normal: the request may have timed out, or the message was an announce, which registers none.
void fail_request(DhtState& s, std::uint16_t tid, const SocketAddr& dest, DhtError err) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(s.pending_mu);
    auto it = s.pending.find({tid, dest});
    if (it == s.pending.end()) return;
    // Taken out under the lock but completed after it, so the receiver is never woken with
    // pending_mu held.
    p = std::move(it->second);
    s.pending.erase(it);
  }
  p->tx.send(std::move(err));
}

// Sends one query and waits for its answer: a response or a KRPC error.
// Throws DhtError: DhtDead, ResponseTimeout or Send.
awaitable<Answer> request(StatePtr s, MessageKind query, SocketAddr dest, Span span) {
  try {
    auto permit = co_await s->query_tokens.acquire();
    // Keeps the permit from returning when it goes out of scope; only refill puts permits back.
    permit.forget();
  } catch (const eng::SemaphoreClosed&) {
    throw DhtError::dht_dead();
  }
  // The caller's `want` is overwritten with the family of the destination, since a lookup reads
  // only that family's list from the reply.
  if (auto* f = std::get_if<FindNodeRequest>(&query)) f->want = dest.v6 ? Want::V6 : Want::V4;
  if (auto* g = std::get_if<GetPeersRequest>(&query)) g->want = dest.v6 ? Want::V6 : Want::V4;

  auto [tx, rx] = eng::oneshot_channel<AnswerOrError>();
  auto pending = std::make_shared<Pending>(Pending{std::move(tx)});
  std::uint16_t tid;
  {
    std::lock_guard lock(s->pending_mu);
    tid = fresh_tid_locked(*s, dest);
    // Registered before the message is queued, so that even the fastest reply finds its entry.
    s->pending[{tid, dest}] = pending;
  }
  // However this ends, only our own entry is removed.
  struct Remove {
    // A plain pointer is enough, as the coroutine's own StatePtr outlives this guard. The
    // destructor also runs on a timeout, a failed send or a cancellation.
    DhtState* s;
    RequestKey key;
    const Pending* mine;
    ~Remove() {
      std::lock_guard lock(s->pending_mu);
      auto it = s->pending.find(key);
      // A reply may already have taken our entry out, and a later request may then have drawn the
      // same id for this destination. The pointer tells its entry from ours.
      if (it != s->pending.end() && it->second.get() == mine) s->pending.erase(it);
    }
  } remove{s.get(), {tid, dest}, pending.get()};
  // Leaves the table as the only owner. If this reference stayed, emptying the table in mark_dead
  // would not destroy the sender, and the request would sit out its full timeout.
  pending.reset();

  Message m{std::move(query), tid_bytes(tid), std::nullopt, std::nullopt};
  if (log_enabled(Level::Trace)) log_trace(span, "dht", "sending " + debug_string(m));
  if (!s->send_tx.send(WorkerSendRequest{std::move(m), dest, tid})) throw DhtError::dht_dead();

  // The result has layers: nothing at all means the time ran out, an empty inner value means the
  // sender was dropped because the node died, and a value can still be the error of a failed send.
  auto got = co_await eng::with_timeout(kResponseTimeout, rx.wait());
  if (!got) throw DhtError::response_timeout(kResponseTimeout);
  if (!*got) throw DhtError::dht_dead();
  AnswerOrError& a = **got;
  if (auto* e = std::get_if<DhtError>(&a)) throw *e;
  if (auto* r = std::get_if<Response>(&a)) {
    if (log_enabled(Level::Trace)) log_trace(span, "dht", "received " + debug_string(*r));
    co_return Answer(std::move(*r));
  }
  auto& e = std::get<ErrorDescription>(a);
  if (log_enabled(Level::Trace)) log_trace(span, "dht", "received " + debug_string(e));
  co_return Answer(std::move(e));
}

// ------------------------------------------------------------ answering queries

std::string closest_compact(DhtState& s, bool is_v6, const Id20& target) {
  // The lock is held while the entries are encoded, because `sorted` points into the table. An
  // empty table gives an empty string, so the field in the answer is still set.
  std::shared_lock lock(s.mu(is_v6));
  auto sorted = s.table(is_v6).sorted_by_distance(target, Clock::now());
  std::string out;
  for (std::size_t i = 0; i < sorted.size() && i < kSeedNodes; ++i)
    append_node(out, sorted[i]->id, sorted[i]->addr);
  return out;
}

void stamp_query(DhtState& s, const Id20& id, const SocketAddr& src) {
  std::unique_lock lock(s.mu(src.v6));
  // A sender that is not in the table is ignored: sending us a query does not earn a node a place
  // there.
  if (auto* n = s.table(src.v6).find_node(id)) n->last_query = Clock::now();
}

void queue_reply(DhtState& s, Message reply, const SocketAddr& dest) {
  if (!s.send_tx.send(WorkerSendRequest{std::move(reply), dest, std::nullopt}))
    throw DhtError::dht_dead();
}

void handle_response(DhtState& s, Message m, const SocketAddr& src, const Span& span) {
  if (m.transaction_id.size() != 2) throw DhtError::bad_transaction_id();
  // The casts to unsigned keep a byte of 0x80 or above from being sign-extended into the other
  // half.
  auto tid = static_cast<std::uint16_t>(static_cast<std::uint8_t>(m.transaction_id[0]) << 8 |
                                        static_cast<std::uint8_t>(m.transaction_id[1]));
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(s.pending_mu);
    auto it = s.pending.find({tid, src});
    if (it != s.pending.end()) {
      // Taking the entry out makes the match one-time: a repeated datagram finds nothing and ends
      // as an unmatched response.
      p = std::move(it->second);
      s.pending.erase(it);
    }
  }
  if (!p) {
    if (log_enabled(Level::Trace)) log_trace(span, "dht", "outstanding request not found, msg=" + debug_string(m));
    throw DhtError::request_not_found();
  }
  AnswerOrError a = std::holds_alternative<Response>(m.kind)
                        ? AnswerOrError(std::get<Response>(std::move(m.kind)))
                        : AnswerOrError(std::get<ErrorDescription>(std::move(m.kind)));
  // The waiter can go away between the match and this send, for example when its lookup is
  // cancelled.
  if (!p->tx.send(std::move(a)))
    log_debug(span, "dht", "received response, but the receiver task is closed");
}

void on_received(DhtState& s, Message m, const SocketAddr& src, const Span& span) {
  // Replies leave here, before the limiter, so only queries from other nodes use up answer tokens.
  if (!is_query(m)) return handle_response(s, std::move(m), src, span);
  if (log_enabled(Level::Trace))
    log_trace(span, "dht", "received query from " + src.to_string() + ": " + debug_string(m));
  // Over the limit the query gets no answer at all, not even an error, and the sender's table
  // entry is not stamped.
  if (!s.answers.allow(src, Clock::now())) {
    log_trace(span, "dht", "answer limit reached for " + src.ip_string() + ", query dropped");
    return;
  }
  Response r;
  r.id = s.id;
  auto pick = [&](const std::optional<Want>& want) {
    // Without a `want` the sender gets nodes of the family it wrote from. Want::None fills neither
    // list.
    Want w = want ? *want : (src.v6 ? Want::V6 : Want::V4);
    return w;
  };
  auto fill_nodes = [&](Want w, const Id20& target) {
    if (w == Want::V4 || w == Want::Both) r.nodes = closest_compact(s, false, target);
    if (w == Want::V6 || w == Want::Both) r.nodes6 = closest_compact(s, true, target);
  };
  if (auto* p = std::get_if<PingRequest>(&m.kind)) {
    stamp_query(s, p->id, src);
  } else if (auto* f = std::get_if<FindNodeRequest>(&m.kind)) {
    fill_nodes(pick(f->want), f->target);
    stamp_query(s, f->id, src);
  } else if (auto* g = std::get_if<GetPeersRequest>(&m.kind)) {
    Want w = pick(g->want);
    fill_nodes(w, g->info_hash);
    r.values = s.store->get_peers(g->info_hash, w, s.cfg.max_values_per_answer);
    stamp_query(s, g->id, src);
    // Issued for this id and address; an announce from the node has to bring back a valid token.
    r.token = s.store->issue_token(g->id, src);
  } else if (auto* a = std::get_if<AnnouncePeer>(&m.kind)) {
    // Stamped before the token check, so an announce with a bad token still counts as activity of
    // the node.
    stamp_query(s, a->id, src);
    if (!s.store->token_valid(*a, src)) {
      log_trace(span, "dht", src.to_string() + ": announce_peer with a bad token");
      queue_reply(s, Message{ErrorDescription{kKrpcProtocolError, "bad token"}, m.transaction_id, std::nullopt, src}, src);
      return;
    }
    // The sender gets the same plain success reply whether or not the store took the peer; the
    // result is only logged.
    bool added = s.store->store_peer(*a, src);
    if (log_enabled(Level::Trace))
      log_trace(span, "dht", src.to_string() + ": added_peer=" + (added ? "true" : "false") +
                           ", announce=" + debug_string(*a));
  }
  // The reply repeats the sender's transaction id and reports the address we saw it under.
  queue_reply(s, Message{std::move(r), m.transaction_id, std::nullopt, src}, src);
}

// ------------------------------------------------------------------ lookups

struct Candidate {
  // Empty for starting addresses of a find_node lookup, whose id is known only once they answer.
  std::optional<Id20> id;
  SocketAddr addr;
  std::size_t depth = 0;
};

// What a lookup's driver reads: a node to ask, or the end of one query.
struct LookupEvent {
  // When set, this is a node to ask and `ok` means nothing. When empty, a step has ended and `ok`
  // tells how.
  std::optional<Candidate> candidate;
  bool ok = false;
};

struct LookupEntry {
  Id20 id;
  SocketAddr addr;
  Instant last_request;
  std::optional<Instant> last_response;
  std::uint64_t errors = 0;
  bool has_values = false;
};

struct Lookup {
  StatePtr s;
  bool get_peers = false;
  bool v6 = false;
  Id20 target;
  std::size_t limit = 32;
  std::optional<std::uint16_t> announce_port;
  Span span;  // where the lookup runs; each step opens its own inside it
  std::shared_ptr<TaskSet> tasks;  // the steps of this lookup
  std::shared_ptr<TaskSet> search;  // get_peers: the stream's tasks
  eng::UnboundedSender<LookupEvent> events;
  eng::UnboundedSender<SocketAddr> peers;
  // Limits the requests of this lookup that wait for an answer at one time. Steps are started
  // without limit and queue here.
  std::unique_ptr<eng::Semaphore> inflight;
  std::mutex mu;
  // Never holds more than `limit` entries between calls. It is sorted on insertion only, so what
  // mark changes affects the order at the next insertion.
  std::vector<LookupEntry> best;

  // Nodes that gave peers come first, then nodes that answered, then the nearer by XOR distance.
  // The back, where eviction happens, thus holds distant nodes that have not answered. For target
  // 1, id 3 (distance 2) sorts before id 5 (distance 4).
  void sort_best() {
    std::stable_sort(best.begin(), best.end(), [&](const LookupEntry& a, const LookupEntry& b) {
      if (a.has_values != b.has_values) return a.has_values;
      if (a.last_response.has_value() != b.last_response.has_value()) return a.last_response.has_value();
      auto da = a.id ^ target, db = b.id ^ target;
      if (da != db) return da < db;
      return a.last_response > b.last_response;
    });
  }

  // Decides whether a node named in a reply is worth asking. A yes also records the request time,
  // so the caller is expected to follow up with a query.
  bool should_request(const Id20& id, const SocketAddr& addr, std::size_t depth, Instant now, const Span& span) {
    bool answer;
    {
      std::lock_guard lock(mu);
      if (depth >= kMaxDepth) {
        answer = false;
      } else if (auto it = std::find_if(best.begin(), best.end(), [&](auto& e) { return e.id == id; });
                 it != best.end()) {
        // A node already on the list is asked again only after more than 60 seconds, which keeps
        // replies naming the same node from multiplying queries.
        answer = now - it->last_request > 60s;
        if (answer) it->last_request = now;
      } else {
        best.push_back({id, addr, now, std::nullopt, 0, false});
        sort_best();
        answer = true;
        if (best.size() > limit) {
          // The newcomer is refused only if it is the one that falls off. With a limit of 32, a
          // 33rd node sorting last is dropped and not asked; one sorting earlier pushes out the
          // old last entry and is asked.
          answer = !(best.back().id == id);
          best.pop_back();
        }
      }
    }
    if (log_enabled(Level::Trace))
      log_trace(span, "dht", std::string("should_request=") + (answer ? "true" : "false") + ", id=" + id20_fmt_hex(id) +
                           ", addr=" + addr.to_string() + ", depth=" + std::to_string(depth) + "/" +
                           std::to_string(kMaxDepth));
    return answer;
  }

  // Matches by address because a starting address may have no id. Starting nodes need not be on
  // the list, in which case nothing changes, and every entry sharing the address is updated.
  void mark(const SocketAddr& addr, bool answered, bool has_values) {
    std::lock_guard lock(mu);
    for (auto& e : best) {
      if (e.addr != addr) continue;
      if (answered) {
        e.last_response = Clock::now();
        e.errors = 0;
        e.has_values = has_values;
      } else {
        ++e.errors;
      }
    }
  }
};

using LookupPtr = std::shared_ptr<Lookup>;

const Id20& announce_bound() {
  static const Id20 bound = [] {
    Id20 b = Id20::max();
    // With the top two bytes zero, a distance passes only if its first 16 bits are zero. A target
    // starting with AB12 accepts nodes starting with AB12 and refuses those starting with AB13.
    b.bytes[0] = b.bytes[1] = 0;
    return b;
  }();
  return bound;
}

void announce_if_close(Lookup& lk, const Id20& node_id, const SocketAddr& addr, const Response& r,
                       const Span& span) {
  // No announce without a port to offer or without the token that the node has to see again.
  if (!lk.announce_port || !r.token) return;
  if ((node_id ^ lk.target) > announce_bound()) {
    log_trace(span, "dht", "not announcing, " + id20_fmt_hex(node_id) + " is too far from " + id20_fmt_hex(lk.target));
    return;
  }
  auto tid = static_cast<std::uint16_t>(random_u32());
  // implied_port is 0, which tells the node to use the port in the message rather than the one the
  // datagram came from.
  Message m{AnnouncePeer{lk.s->id, 0, lk.target, *lk.announce_port, *r.token}, tid_bytes(tid),
            std::nullopt, std::nullopt};
  // Sent without waiting: nothing is registered as pending and no query permit is taken. The
  // node's reply is therefore logged as unmatched.
  lk.s->send_tx.send(WorkerSendRequest{std::move(m), addr, tid});
}

// One search step: ask one node, record the outcome, feed its peers and
// closer nodes back into the lookup.
awaitable<void> query_node(LookupPtr lk, Candidate c, Span span) {
  DhtState& s = *lk->s;
  MessageKind q = lk->get_peers ? MessageKind(GetPeersRequest{s.id, lk->target, std::nullopt})
                                : MessageKind(FindNodeRequest{s.id, lk->target, std::nullopt});
  Answer answer;
  {
    // The permit's scope ends with the request, so working through the reply does not hold up the
    // next query.
    auto permit = co_await lk->inflight->acquire();
    try {
      answer = co_await request(lk->s, std::move(q), c.addr, span);
    } catch (const DhtError&) {
      lk->mark(c.addr, false, false);
      // Only find_node lookups keep routing table entries up to date; a get_peers search leaves
      // the table alone.
      if (!lk->get_peers && c.id) {
        std::unique_lock lock(s.mu(c.addr.v6));
        if (auto* n = s.table(c.addr.v6).find_node(*c.id)) n->mark_error();
      }
      throw;
    }
  }
  auto* r = std::get_if<Response>(&answer);
  // A KRPC error counts as an answer too, since it shows the node is alive, though without peers.
  lk->mark(c.addr, true, r && r->values && !r->values->empty());
  if (!lk->get_peers && (r || c.id)) {
    // A node enters the table only once it has answered us itself, under
    // the id it answered with (so a bootstrap address that answers counts).
    Instant now = Clock::now();
    std::unique_lock lock(s.mu(c.addr.v6));
    RoutingTable& t = s.table(c.addr.v6);
    // The id in the reply wins over the one we were told. An error reply carries no id, so there
    // the known one is used.
    Id20 id = r ? r->id : *c.id;
    // Our own id is kept out, and so is a node that replied with an error only; such a node is
    // merely marked if it is already in the table.
    if (r && id != s.id) {
      auto res = t.add_node(id, c.addr, now);
      if (res.outcome != InsertOutcome::Rejected)
        if (auto* n = t.find_node(id)) n->last_request = now;
    }
    if (auto* n = t.find_node(id, now)) n->mark_response(now);
  }
  if (!r) {
    log_debug(span, "dht", "error response: " + debug_string(std::get<ErrorDescription>(answer)));
    throw DhtError::error_response();
  }
  if (lk->get_peers && c.id) announce_if_close(*lk, *c.id, c.addr, *r, span);

  bool loopback = s.cfg.allow_loopback;
  if (lk->get_peers && r->values) {
    // Removes duplicates within this reply only; the stream can still deliver the same peer again
    // from another node.
    std::unordered_set<SocketAddr, AddrHash> seen;
    for (const auto& v : *r->values) {
      // Counts accepted distinct peers, so unusable addresses and repeats do not use up the
      // allowance.
      if (seen.size() >= s.cfg.max_values_taken) break;
      if (!v.routable(loopback) || !seen.insert(v).second) continue;
      // Fails once nobody reads the stream any more, and the step ends with it.
      if (!lk->peers.send(v)) throw DhtError::receiver_dead();
    }
  }
  const auto& list = c.addr.v6 ? r->nodes6 : r->nodes;
  if (list) {
    std::set<Id20> seen;
    Instant now = Clock::now();
    for (const auto& n : split_nodes(*list, c.addr.v6)) {
      if (seen.size() >= s.cfg.max_nodes_taken) break;
      // Skips ourselves, addresses we could not use and ids listed twice in this reply.
      if (n.id == s.id || !n.addr.routable(loopback) || !seen.insert(n.id).second) continue;
      // Passes the depth of the node that answered; the new candidate is one level deeper.
      if (lk->should_request(n.id, n.addr, c.depth, now, span))
        if (!lk->events.send(LookupEvent{Candidate{n.id, n.addr, c.depth + 1}, false}))
          throw DhtError::receiver_dead();
    }
  }
}

// Runs one step as a task of the lookup and reports its end to the driver.
awaitable<void> step_task(LookupPtr lk, Candidate c) {
  const std::string addr = c.addr.to_string();
  const Span span = lk->get_peers ? lk->span.child("addr", {{"addr", addr}})
                                  : lk->span.child("find_node", {{"target", id20_fmt_hex(lk->target)}, {"addr", addr}});
  bool ok = false;
  // Only DhtError is handled. Any other exception, such as a cancellation, passes through and no
  // end event is sent.
  try {
    co_await query_node(lk, c, span);
    ok = true;
  } catch (const DhtError& e) {
    if (log_enabled(Level::Debug)) log_debug(span, "dht", "error: " + e.chain());
  }
  // Sent after the step has queued all the nodes it found. find_node_lookup relies on this order:
  // its count cannot reach zero while candidates are still unread.
  lk->events.send(LookupEvent{std::nullopt, ok});
}

void spawn_step(const LookupPtr& lk, Candidate c) {
  lk->tasks->spawn(step_task(lk, std::move(c)));
}

LookupPtr make_lookup(StatePtr s, bool get_peers, bool v6, const Id20& target,
                      eng::UnboundedSender<LookupEvent> events, Span span) {
  auto lk = std::make_shared<Lookup>();
  lk->span = std::move(span);
  lk->get_peers = get_peers;
  lk->v6 = v6;
  lk->target = target;
  // A get_peers search keeps running and remembers more nodes than a find_node lookup, which ends
  // by itself.
  lk->limit = get_peers ? 256 : 32;
  lk->tasks = std::make_shared<TaskSet>(s->ex);
  lk->events = std::move(events);
  // At least one slot, because with none the first step would wait forever.
  lk->inflight = std::make_unique<eng::Semaphore>(std::max<std::size_t>(1, s->cfg.max_inflight_per_lookup));
  // Moved last, as the lines above still read the executor and limits through it.
  lk->s = std::move(s);
  return lk;
}

// A finite find_node lookup from the given addresses; throws
// NoSuccessfulLookups when no query succeeded.
awaitable<void> find_node_lookup(StatePtr s, Id20 target, std::vector<SocketAddr> initial, bool v6, Span span) {
  auto [tx, rx] = eng::unbounded_channel<LookupEvent>();
  auto lk = make_lookup(s, false, v6, target, std::move(tx), span);
  // Cancels steps still running however this coroutine is left, whether by finishing, an exception
  // or cancellation.
  struct Stop {
    std::shared_ptr<TaskSet> t;
    ~Stop() { t->stop(); }
  } stop{lk->tasks};
  // in_flight counts steps started but not yet reported as ended. With two starting addresses, one
  // of which names three new nodes, it runs 2, 3, 4, 5 and drops to 4 when that step's end
  // arrives.
  std::uint64_t successes = 0, errors = 0, in_flight = 0;
  for (const auto& a : initial) {
    spawn_step(lk, Candidate{std::nullopt, a, 0});
    ++in_flight;
  }
  while (in_flight > 0) {
    auto ev = co_await rx.recv();
    if (!ev) break;
    if (ev->candidate) {
      spawn_step(lk, std::move(*ev->candidate));
      ++in_flight;
    } else {
      --in_flight;
      (ev->ok ? successes : errors)++;
    }
  }
  // An empty list of starting addresses ends here as well, with zero errors.
  if (successes == 0) throw DhtError::no_successful_lookups(errors);
  log_debug(span, "dht", "finished, successes = " + std::to_string(successes) + ", errors = " +
                       std::to_string(errors) + ", initial_addrs = " + std::to_string(initial.size()));
}

// Seeds a get_peers search with the closest nodes of its table.
std::size_t seed_search(Lookup& lk) {
  // Copied under the lock because `sorted` points into the table; the events are sent once it is
  // released.
  std::vector<Candidate> seeds;
  {
    std::shared_lock lock(lk.s->mu(lk.v6));
    auto sorted = lk.s->table(lk.v6).sorted_by_distance(lk.target, Clock::now());
    for (std::size_t i = 0; i < sorted.size() && i < kSeedNodes; ++i)
      seeds.push_back({sorted[i]->id, sorted[i]->addr, 0});
  }
  // These nodes bypass should_request, so each round asks them again no matter when they were last
  // asked.
  for (auto& c : seeds)
    if (!lk.events.send(LookupEvent{c, false})) throw DhtError::dht_dead();
  return seeds.size();
}

awaitable<void> get_peers_root(LookupPtr lk) {
  for (std::uint32_t iteration = 0;; ++iteration) {
    // Checked each round as well, so a stop never depends on a wake-up alone;
    // stopped by its owner, the task ends as an aborted one.
    if (lk->s->dead || (lk->search && lk->search->stopped()))
      throw boost::system::system_error(asio::error::operation_aborted);
    log_trace(lk->span, "dht", "iteration " + std::to_string(iteration));
    std::size_t n = seed_search(*lk);
    // The fewer nodes the table offers, the sooner the next round: 1 s with none, 7.5 s for each
    // node found (three give 22.5 s), and 60 s with all eight.
    auto wait = n == 0 ? std::chrono::nanoseconds(1s)
                       : n >= kSeedNodes ? std::chrono::nanoseconds(60s)
                                         : std::chrono::nanoseconds(7500ms) * static_cast<long>(n);
    co_await eng::sleep_for(wait);
  }
}

awaitable<void> get_peers_consume(LookupPtr lk, eng::UnboundedReceiver<LookupEvent> rx) {
  // End events are skipped, because this search has no point at which it counts as finished.
  while (auto ev = co_await rx.recv())
    if (ev->candidate) spawn_step(lk, std::move(*ev->candidate));
}

awaitable<void> get_peers_task(LookupPtr lk, eng::UnboundedReceiver<LookupEvent> rx) {
  using namespace asio::experimental::awaitable_operators;
  // The steps live in a set of their own. Stopping the stream's set cancels only this coroutine,
  // and this guard passes the stop on to the steps.
  struct Stop {
    std::shared_ptr<TaskSet> t;
    ~Stop() { t->stop(); }
  } stop{lk->tasks};
  co_await (get_peers_root(lk) || get_peers_consume(lk, std::move(rx)));
}

// ------------------------------------------------------------------ upkeep

awaitable<void> ping_node(StatePtr s, bool v6, Id20 id, SocketAddr addr, Span span) {
  {
    std::unique_lock lock(s->mu(v6));
    if (auto* n = s->table(v6).find_node(id)) n->last_request = Clock::now();
  }
  bool ok = true;
  std::string err;
  // A KRPC error is returned rather than thrown, so it counts as a sign of life just like a normal
  // reply.
  try {
    co_await request(s, PingRequest{s->id}, addr, span);
  } catch (const DhtError& e) {
    ok = false;
    err = e.chain();
  }
  {
    std::unique_lock lock(s->mu(v6));
    // Looked up again by id, since the node may have left the table while the lock was released
    // for the request.
    if (auto* n = s->table(v6).find_node(id)) {
      if (ok)
        n->mark_response(Clock::now());
      else
        n->mark_error();
    }
  }
  if (!ok) log_debug(span, "dht", "error: " + err);
}

awaitable<void> pinger(StatePtr s, bool v6, Span span) {
  for (std::uint32_t iteration = 0;; ++iteration) {
    // Collected under the shared lock and pinged afterwards, as ping_node needs the same lock
    // exclusively.
    std::vector<std::pair<Id20, SocketAddr>> due;
    {
      std::shared_lock lock(s->mu(v6));
      Instant now = Clock::now();
      s->table(v6).for_each_leaf([&](const BucketTreeNode&, const Leaf& leaf) {
        for (const auto& n : leaf.nodes) {
          auto st = n.status(now);
          if (st == NodeStatus::Questionable || st == NodeStatus::Unknown) due.emplace_back(n.id, n.addr);
        }
      });
    }
    log_trace(span, "dht", "iteration " + std::to_string(iteration) + ", pinging " + std::to_string(due.size()) + " nodes");
    // Each ping is a task of its own, so a silent node delays neither the others nor the next
    // round.
    for (auto& [id, addr] : due)
      s->tasks->spawn(ping_node(s, v6, id, addr, span.child("ping", {{"addr", addr.to_string()}})));
    co_await eng::sleep_for(kPingInterval);
  }
}

awaitable<void> refresh_lookup(StatePtr s, Id20 target, std::vector<SocketAddr> from, bool v6, Span span) {
  // A failed refresh is not an error for the node. Whatever succeeded is already in the table,
  // since query_node adds nodes as they answer.
  try {
    co_await find_node_lookup(s, target, std::move(from), v6, std::move(span));
  } catch (const DhtError&) {
  }
}

awaitable<void> bucket_refresher(StatePtr s, bool v6, Span span) {
  for (std::uint32_t iteration = 0;; ++iteration) {
    // Sleeps before the first round, so nothing is refreshed during the first 15 minutes.
    co_await eng::sleep_for(kRefreshInterval);
    std::vector<Id20> targets;
    Instant now = Clock::now();
    {
      std::shared_lock lock(s->mu(v6));
      s->table(v6).for_each_leaf([&](const BucketTreeNode& b, const Leaf& leaf) {
        if (now - leaf.last_refreshed >= kRefreshInterval) targets.push_back(bucket_random_id(b));
      });
    }
    log_trace(span, "dht", "iteration " + std::to_string(iteration) + ", refreshing " +
                               std::to_string(targets.size()) + " buckets");
    for (const auto& t : targets) {
      // Chosen anew for each target, as different buckets have different nearest nodes. An empty
      // table gives no addresses, and the lookup then fails quietly.
      std::vector<SocketAddr> from;
      {
        std::shared_lock lock(s->mu(v6));
        auto sorted = s->table(v6).sorted_by_distance(t, Clock::now());
        for (std::size_t i = 0; i < sorted.size() && i < kSeedNodes; ++i) from.push_back(sorted[i]->addr);
      }
      s->tasks->spawn(refresh_lookup(s, t, std::move(from), v6, span.child("refresh_bucket")));
    }
  }
}

// One bootstrap attempt for one "host:port": resolve, then a find_node
// lookup for our own id per address family.
awaitable<void> bootstrap_host(StatePtr s, std::string entry, Span span) {
  using namespace asio::experimental::awaitable_operators;
  std::string host = entry, port;
  // Splits at the last colon, so a bracketed IPv6 host stays whole; its brackets are removed
  // below. Without a colon the port stays empty.
  if (auto colon = entry.rfind(':'); colon != std::string::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::vector<SocketAddr> v4, v6;
  try {
    udp::resolver resolver(s->ex);
    auto results = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    for (const auto& r : results) {
      SocketAddr a = from_endpoint(r.endpoint());
      (a.v6 ? v6 : v4).push_back(a);
    }
  } catch (const boost::system::system_error& e) {
    // Turned into a DhtError so that bootstrap_with_backoff treats a failed name lookup like any
    // other failed attempt.
    throw DhtError::bootstrap_lookup(entry, std::make_shared<eng::IoError>(
                                                std::error_code(e.code().value(), std::system_category())));
  }
  // Returns the error as a value, because Asio's `&&` cancels the other side when one throws. The
  // closure is a named local since its captured `s` must outlive both coroutines.
  auto run = [s](std::vector<SocketAddr> from, bool is_v6, Span span) -> awaitable<std::optional<DhtError>> {
    try {
      co_await find_node_lookup(s, s->id, std::move(from), is_v6, std::move(span));
      co_return std::nullopt;
    } catch (const DhtError& e) {
      co_return e;
    }
  };
  // Named first: g++ 12 mishandles temporaries inside co_await.
  auto l4 = run(std::move(v4), false, span.child("v4"));
  auto l6 = run(std::move(v6), true, span.child("v6"));
  auto [e4, e6] = co_await (std::move(l4) && std::move(l6));
  // One family is enough: an IPv6 error is thrown only if IPv4 failed too. A family without
  // addresses counts as failed.
  if (!e4) co_return;
  if (e6) throw *e6;
}

// Retries one router with back-off until it answers or the waiting would
// pass the budget (a day); false when it gave up.
awaitable<bool> bootstrap_with_backoff(StatePtr s, std::string entry, Span span) {
  const double budget = std::chrono::duration<double>(s->cfg.bootstrap_give_up_after).count();
  double base = 1.0, total = 0.0;
  for (;;) {
    // Carried out of the handler as text, because a co_await is not allowed inside one.
    std::string err;
    try {
      co_await bootstrap_host(s, entry, span);
      co_return true;
    } catch (const DhtError& e) {
      err = e.chain();
    }
    // The base runs 1, 2, 4, 8, 16, 32 and then stays at 60 seconds. The random share on top
    // spreads out the retries of several routers.
    double delay = base * (1.0 + random_unit());
    // Checked before sleeping. Only the waits count towards the budget, not the time the attempts
    // take.
    if (total + delay > budget) co_return false;
    total += delay;
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay));
    log_warn(span, "dht", "error in bootstrap: " + err + ", retry_in=" + eng::format_duration_short(d) +
                              ", addr=\"" + entry + "\"");
    co_await eng::sleep_for(d);
    base = std::min(base * 2, 60.0);
  }
}

// Every router at once; true when at least one of them answered.
awaitable<bool> bootstrap_step(StatePtr s, Span span) {
  auto [tx, rx] = eng::unbounded_channel<bool>();
  auto tasks = std::make_shared<TaskSet>(s->ex);
  struct Stop {
    std::shared_ptr<TaskSet> t;
    ~Stop() { t->stop(); }
  } stop{tasks};
  for (const auto& entry : s->bootstrap) {
    // Everything is passed as a parameter and nothing captured: parameters are copied into the
    // coroutine, while the lambda object is gone once this statement ends.
    tasks->spawn([](StatePtr s, std::string entry, eng::UnboundedSender<bool> tx, Span span) -> awaitable<void> {
      tx.send(co_await bootstrap_with_backoff(s, entry, span));
    }(s, entry, tx, span.child("bootstrap", {{"hostname", "\"" + entry + "\""}})));
  }
  // Drops our own sender so that the channel closes when the last task is gone. A task that ends
  // without reporting then cannot leave the loop below waiting forever.
  tx = {};
  std::size_t successes = 0, done = 0;
  while (done < s->bootstrap.size()) {
    auto v = co_await rx.recv();
    if (!v) break;
    ++done;
    successes += *v;
  }
  // Reached only when every router has answered or given up, so an early success does not cut the
  // others short.
  co_return successes > 0;
}

awaitable<void> refill(StatePtr s) {
  unsigned q = s->qps;
  // From 10 queries per second on, a tenth is added every 100 ms: 250 gives 25 at a time. Below
  // that it is one permit per interval, so 5 gives one every 200 ms. The rate must not be zero
  // here.
  auto period = q >= 10 ? std::chrono::nanoseconds(100ms) : std::chrono::nanoseconds(1s) / q;
  std::size_t add = q >= 10 ? q / 10 : 1;
  for (;;) {
    co_await eng::sleep_for(period);
    std::size_t have = s->query_tokens.available_permits();
    // Caps the store at one second's worth of queries, so a quiet spell cannot build up a larger
    // burst. The test also keeps the unsigned subtraction from wrapping.
    if (have < q) s->query_tokens.add_permits(std::min<std::size_t>(add, q - have));
  }
}

awaitable<void> writer(StatePtr s, std::shared_ptr<eng::DualstackUdpSocket> sock,
                       eng::UnboundedReceiver<WorkerSendRequest> rx, Span span) {
  std::string buf;
  while (auto req = co_await rx.recv()) {
    // Queries were already logged by request, so only replies are logged here.
    if (!req->tid && log_enabled(Level::Trace))
      log_trace(span, "dht", req->addr.to_string() + ": sending " + debug_string(req->message));
    buf.clear();
    serialize_message(req->message, buf);
    try {
      co_await sock->send_to(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()),
                             to_endpoint(req->addr));
    } catch (const eng::Error& e) {
      if (s->dead) throw DhtError::dht_dead();
      log_debug(span, "dht", "error sending to " + req->addr.to_string() + ": " + e.chain());
      // Fails the waiting request at once instead of letting it run into its timeout.
      if (req->tid) fail_request(*s, *req->tid, req->addr, DhtError::send(e.clone()));
    }
  }
  throw DhtError::dht_dead();
}

// Reads the socket and hands each message to the node before reading the
// next one (the node's answers wait in the system's socket buffer meanwhile).
awaitable<void> reader(StatePtr s, std::shared_ptr<eng::DualstackUdpSocket> sock, Span span, Span answering) {
  std::vector<std::uint8_t> buf(kRecvBuffer, 0);
  std::uint64_t errors_in_a_row = 0;
  for (;;) {
    std::size_t n = 0;
    udp::endpoint from;
    eng::ErrorPtr recv_error;
    try {
      std::tie(n, from) = co_await sock->recv_from(buf);
    } catch (const eng::Error& e) {
      recv_error = e.clone();
    }
    if (recv_error) {
      if (s->dead) throw DhtError::dht_dead();  // stopped: the error is our own cancellation
      // The 101st error in a row ends the node; a good datagram starts the count again.
      if (++errors_in_a_row > kMaxRecvErrorsInARow) throw DhtError::recv(std::move(recv_error));
      log_debug(span, "dht", "error reading from UDP socket (ignored): " + recv_error->chain());
      continue;
    }
    // Reset for whatever was received, even if it fails to decode: the count is about the socket,
    // not the senders.
    errors_in_a_row = 0;
    SocketAddr src = from_endpoint(from);
    std::string err;
    const std::string_view datagram(reinterpret_cast<const char*>(buf.data()), n);
    auto m = deserialize_message(datagram, &err);
    if (!m) {
      log_debug(span, "dht", src.to_string() + ": error deserializing incoming message: " + err);
      // Tested in this order so that other undecodable datagrams do not use up the sender's answer
      // tokens.
      if (auto tid = unknown_method_query(datagram); tid && s->answers.allow(src, Clock::now())) {
        try {
          queue_reply(*s, Message{ErrorDescription{kKrpcMethodUnknown, "Method Unknown"}, *tid, std::nullopt, src}, src);
        } catch (const DhtError&) {
        }
      }
      continue;
    }
    // A bad or unmatched message is logged and the loop goes on; one sender must not be able to
    // end the node.
    try {
      on_received(*s, std::move(*m), src, answering);
    } catch (const DhtError& e) {
      log_debug(answering, "dht", "error in on_response, addr=" + src.to_string() + ": " + e.message());
    }
  }
}

// The error a side of the framer ended with, as its result: Asio's `||`
// waits on past a side that threw. Only cancellation still throws. (The
// error leaves its handler first: g++ 12 mishandles a co_return inside one.)
awaitable<eng::ErrorPtr> ending(awaitable<void> body) {
  eng::ErrorPtr end;
  try {
    co_await std::move(body);
  } catch (const DhtError& e) {
    end = e.clone();
  }
  // A side that simply returns counts as a dead node too, so the caller gets a non-null error.
  if (!end) end = DhtError::dht_dead().clone();
  co_return end;
}

awaitable<void> framer(StatePtr s, std::shared_ptr<eng::DualstackUdpSocket> sock,
                       eng::UnboundedReceiver<WorkerSendRequest> rx, Span span, Span answering) {
  using namespace asio::experimental::awaitable_operators;
  auto writing = ending(writer(s, sock, std::move(rx), span));
  auto reading = ending(reader(s, sock, span, std::move(answering)));
  auto r = co_await (std::move(writing) || std::move(reading));
  // The index tells which side finished first: 0 is the writer, 1 the reader.
  eng::ErrorPtr end = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
  end->rethrow();
}

// A body of the worker under its name: however it ends, the node ends, and
// the first body to end leaves the reason. (It returns rather than throws:
// Asio's `||` waits on past a body that threw.)
awaitable<void> named_body(StatePtr s, const char* name, awaitable<void> body) {
  eng::ErrorPtr end;
  try {
    co_await std::move(body);
  } catch (const DhtError& e) {
    end = DhtError::task_failed(name, e).clone();
  }
  // These bodies are meant to run forever, so a plain return is recorded as a reason as well.
  if (!end) end = DhtError::task_quit(name).clone();
  if (!s->worker_end) s->worker_end = end;
}

// Bootstrap runs once: when no router answered the node ends, otherwise this
// body has nothing left to do.
awaitable<void> bootstrap_body(StatePtr s, Span span) {
  if (!s->bootstrap.empty()) {
    const bool joined = co_await bootstrap_step(s, span);
    if (!joined) {
      if (!s->worker_end) s->worker_end = DhtError::bootstrap_failed().clone();
      co_return;
    }
  }
  // Returning would win the `||` in worker_bodies and take the node down, so this body sleeps on
  // until it is cancelled.
  for (;;) co_await eng::sleep_for(std::chrono::hours(24));
}

awaitable<void> worker_bodies(StatePtr s, std::shared_ptr<eng::DualstackUdpSocket> sock,
                              eng::UnboundedReceiver<WorkerSendRequest> rx, Span span) {
  using namespace asio::experimental::awaitable_operators;
  // Named first: g++ 12 mishandles temporaries inside co_await.
  auto framing = named_body(s, "framer", framer(s, sock, std::move(rx), span.child("dht_framer"), span.child("dht_response_reader")));
  // Not wrapped in named_body, since bootstrap_body records its own reason before it returns.
  auto joining = bootstrap_body(s, span);
  auto ping4 = named_body(s, "pinger_v4", pinger(s, false, span.child("pinger_v4")));
  auto refresh4 = named_body(s, "bucket_refresher_v4", bucket_refresher(s, false, span.child("bucket_refresher_v4")));
  auto ping6 = named_body(s, "pinger_v6", pinger(s, true, span.child("pinger_v6")));
  auto refresh6 = named_body(s, "bucket_refresher_v6", bucket_refresher(s, true, span.child("bucket_refresher_v6")));
  co_await (std::move(framing) || std::move(joining) || std::move(ping4) || std::move(refresh4) || std::move(ping6) ||
            std::move(refresh6));
  // Set by now, because each body stores a reason before it returns and so before it can win.
  eng::ErrorPtr end = s->worker_end;
  end->rethrow();
}

// The node's one long-running task. It ends when the node's token fires, or
// with the error that ended one of its bodies; either way the node is dead.
awaitable<void> worker(StatePtr s, std::shared_ptr<eng::DualstackUdpSocket> sock,
                       eng::UnboundedReceiver<WorkerSendRequest> rx, Span span) {
  // Runs on a normal end, an error and a cancellation alike, so requests and lookups never outlive
  // the worker unnoticed.
  struct Dead {
    StatePtr s;
    ~Dead() { s->mark_dead(); }
  } dead{s};
  if (!co_await eng::with_cancel(s->token, worker_bodies(s, std::move(sock), std::move(rx), span)))
    log_debug(span, "dht", "task cancelled");
}

}  // namespace

// ------------------------------------------------------------------ public

unsigned queries_per_second_from_env() {
  const char* v = std::getenv("DHT_QUERIES_PER_SECOND");
  if (!v) return 250;
  std::string_view t(v);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  // At most nine digits, so the value fits a 32-bit unsigned. "+100" gives 100, while "12a", an
  // empty value and ten digits all fall back to 250.
  bool ok = !t.empty() && t.size() <= 9;
  unsigned q = 0;
  for (char c : t) {
    if (c < '0' || c > '9') ok = false;
    else q = q * 10 + static_cast<unsigned>(c - '0');
  }
  // Zero is refused because refill divides by this value.
  if (!ok || q == 0) {
    log_warn("dht", "couldn't parse DHT_QUERIES_PER_SECOND, using 250");
    return 250;
  }
  return q;
}

Dht Dht::start(const asio::any_io_executor& ex, DhtConfig config) {
  auto strand = asio::make_strand(ex);
  // By default the unspecified IPv6 address with port 0, which lets the system choose the port.
  // The dual-stack option below asks for IPv4 on the same socket.
  SocketAddr listen = config.listen_addr.value_or(SocketAddr{true, {}, 0, 0, 0});
  eng::BindOpts opts;
  opts.request_dualstack = true;
  if (config.bind_device) {
    try {
      opts.device = eng::bind_device_new(*config.bind_device);
    } catch (const eng::Error& e) {
      throw DhtError::bind(e.clone());
    }
  }
  std::shared_ptr<eng::DualstackUdpSocket> sock;
  try {
    sock = std::make_shared<eng::DualstackUdpSocket>(
        eng::udp_socket_bind_dualstack(strand, to_endpoint(listen), opts));
  } catch (const eng::Error& e) {
    throw DhtError::bind(e.clone());
  }
  // Read back from the socket, because a requested port of 0 becomes a real one only at bind.
  SocketAddr local = from_endpoint(sock->local_addr());
  log_info("dht", "DHT listening on " + local.to_string());

  Id20 id;
  if (config.peer_id) {
    id = *config.peer_id;
  } else {
    id = random_id();
    // Overwrites the first 8 of the 20 random bytes, which leaves 12 random.
    std::memcpy(id.bytes.data(), "-HV1520-", 8);
  }
  log_info("dht", "starting up DHT with peer id " + id20_fmt_hex(id));

  unsigned qps = queries_per_second_from_env();
  RoutingTable t4 = config.routing_table ? std::move(*config.routing_table) : RoutingTable(id);
  RoutingTable t6 = config.routing_table_v6 ? std::move(*config.routing_table_v6) : RoutingTable(id);
  // Emptied before the config is copied into the state, so that the moved-out tables are not
  // copied along.
  config.routing_table.reset();
  config.routing_table_v6.reset();
  auto s = std::make_shared<DhtState>(id, std::move(t4), std::move(t6), qps, config);
  s->ex = strand;
  s->local = local;
  s->token = eng::CancellationToken();
  s->tasks = std::make_shared<TaskSet>(strand);
  s->store = config.peer_store ? config.peer_store : std::make_shared<PeerStore>(id);
  s->cfg.peer_store.reset();
  s->bootstrap = config.bootstrap_addrs ? *config.bootstrap_addrs : default_routers();
  auto [tx, rx] = eng::unbounded_channel<WorkerSendRequest>();
  s->send_tx = std::move(tx);
  s->tasks->spawn(refill(s));
  // Not kept: only the node's token stops the worker.
  Span span = Span().child("dht");
  eng::spawn_named(strand, "dht", span, worker(s, std::move(sock), std::move(rx), span));
  if (config.cancellation_token) {
    // The session's token stops the node as well.
    s->tasks->spawn([](std::weak_ptr<DhtState> w, eng::CancellationToken t) -> awaitable<void> {
      // Only a weak pointer is held during the wait, so this task does not keep the state alive.
      co_await t.cancelled();
      if (auto s = w.lock()) s->mark_dead();
    }(s, *config.cancellation_token));
  }
  return Dht(std::move(s));
}

awaitable<Dht> dht_with_config(asio::any_io_executor ex, DhtConfig config) {
  co_return Dht::start(ex, std::move(config));
}

const Id20& Dht::id() const { return s_->id; }
SocketAddr Dht::local_addr() const { return s_->local; }
eng::CancellationToken Dht::cancellation_token() const { return s_->token; }
void Dht::stop() const { s_->mark_dead(); }
bool Dht::is_dead() const { return s_->dead; }
// Ties the task to the node: it is cancelled when the node stops and never started if the node
// already has.
void Dht::spawn(awaitable<void> task) const { s_->tasks->spawn(std::move(task)); }

PeerStream Dht::get_peers(const Id20& info_hash, std::optional<std::uint16_t> announce_port) const {
  PeerStream ps;
  auto [ptx, prx] = eng::unbounded_channel<SocketAddr>();
  ps.rx_ = std::move(prx);
  auto set = std::make_shared<TaskSet>(s_->ex);
  ps.searches_ = set;
  {
    std::lock_guard lock(s_->searches_mu);
    std::erase_if(s_->searches, [](const std::weak_ptr<TaskSet>& w) { return w.expired(); });
    // Registered before the check for a dead node. mark_dead sets its flag first and then collects
    // the searches, so a node dying at this moment is caught by one side or the other.
    s_->searches.push_back(set);
  }
  if (is_dead()) return ps;  // no senders: next() reports the dead node at once
  // Both families feed the same stream and share one task set, so dropping the stream ends both.
  for (bool v6 : {false, true}) {
    auto [etx, erx] = eng::unbounded_channel<LookupEvent>();
    Span span = Span().child("get_peers", {{"is_v4", v6 ? "false" : "true"}, {"info_hash", id20_fmt_hex(info_hash)}});
    auto lk = make_lookup(s_, true, v6, info_hash, std::move(etx), span);
    // Each lookup holds its own copy of the sender and ours goes away on return, so the stream
    // closes once both lookups are gone.
    lk->peers = ptx;
    lk->announce_port = announce_port;
    lk->search = set;
    set->spawn(eng::named_task("get_peers", std::move(span), std::nullopt, get_peers_task(lk, std::move(erx))));
  }
  return ps;
}

std::string Dht::snapshot() const {
  std::string out;
  // Both locks are held for the whole write, so the two tables are saved as of the same moment.
  std::shared_lock l4(s_->v4_mu);
  std::shared_lock l6(s_->v6_mu);
  dht_state_write(out, s_->local, s_->v4, &s_->v6, s_->store.get());
  return out;
}

TableCounts Dht::node_counts() const {
  std::shared_lock l4(s_->v4_mu);
  std::shared_lock l6(s_->v6_mu);
  return {s_->v4.node_count(), s_->v6.node_count()};
}

std::vector<SocketAddr> Dht::table_addrs(bool v6) const {
  std::vector<SocketAddr> out;
  std::shared_lock lock(s_->mu(v6));
  s_->table(v6).for_each_leaf([&](const BucketTreeNode&, const Leaf& leaf) {
    for (const auto& n : leaf.nodes) out.push_back(n.addr);
  });
  return out;
}

PeerStream::~PeerStream() {
  // Null when the stream has been moved from.
  if (searches_) searches_->stop();
}

awaitable<SocketAddr> PeerStream::next() {
  auto v = co_await rx_.recv();
  // An empty result means no lookup holds a sender any more, which is reported as the node being
  // dead.
  if (!v) throw DhtError::dht_dead();
  co_return *v;
}

}  // namespace hv::dht
