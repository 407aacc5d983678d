/*
 * Turns a torrent's peer request into coroutines that feed addresses into one unbounded channel.
 * session_peer_sources asks session_peer_source_plan which sources apply, opens the channel and
 * spawns a tracker_loop per tracker URL, plus a pump for the DHT and another for local discovery;
 * the caller gets the receiving end. The coroutines hold copies of the sender and of the session's
 * cancellation token and poll both to learn when to stop. Tracker loops hold the session weakly,
 * so the long waits between announces do not keep it alive.
 */
#include "engine/session/peer_sources.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <random>

#include "engine/async/blocking.h"
#include "engine/async/spawn.h"
#include "engine/errors/error.h"
#include "engine/errors/log.h"
#include "engine/session/session.h"
#include "base/utf8/utf8.h"

namespace hv::engine {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "session";
// How often a source blocked on its input looks whether the stream is gone.
constexpr auto kClosedCheck = std::chrono::seconds(2);
constexpr auto kMinReannounce = std::chrono::seconds(15);
constexpr auto kRetryFirst = std::chrono::seconds(15);
constexpr auto kRetryMax = std::chrono::minutes(30);

using Tx = UnboundedSender<tcp::endpoint>;

// Sleeps `d` unless the stream is dropped or the token fires first; false then.
asio::awaitable<bool> sleep_while_open(const Tx& tx, const CancellationToken& token,
                                       std::chrono::steady_clock::duration d) {
  // The wait is cut into slices of at most two seconds so that a dropped stream or a cancelled
  // session is noticed soon: a 5 s wait sleeps 2, 2 and 1 s. The deadline is fixed up front, so
  // late wake-ups do not add up.
  const auto end = std::chrono::steady_clock::now() + d;
  while (!tx.is_closed() && !token.is_cancelled()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return true;
    co_await sleep_for(std::min<std::chrono::steady_clock::duration>(left, kClosedCheck));
  }
  co_return false;
}

bool send_all(const Tx& tx, const std::vector<tcp::endpoint>& peers, bool allow_loopback) {
  for (const auto& p : peers)
    if (peer_addr_usable(p, allow_loopback) && !tx.send(p)) return false;
  // Needed for an answer without usable peers, where no send would have shown that the receiver is
  // gone.
  return !tx.is_closed();
}

AnnounceRequest announce_request(const Id20& hash, const Id20& peer_id, std::uint16_t port, std::uint32_t key,
                                 const TrackerStatsProvider& stats, AnnounceEvent ev) {
  AnnounceRequest r;
  r.info_hash = hash;
  r.peer_id = peer_id;
  r.port = port;
  r.key = key;
  r.event = ev;
  const auto st = stats ? stats() : TrackerStats{};
  r.uploaded = st.uploaded;
  r.downloaded = st.downloaded;
  // Both numbers are unsigned, so the test keeps the difference from wrapping: with a total of
  // 100, 30 downloaded leave 70 and 120 downloaded leave 0.
  r.left = st.total > st.downloaded ? st.total - st.downloaded : 0;
  return r;
}

// One tracker, announced to until the stream is dropped.
asio::awaitable<void> tracker_loop(std::weak_ptr<TorrentSession> weak, std::string url, Id20 hash, std::uint16_t port,
                                   std::optional<std::chrono::seconds> forced, TrackerStatsProvider stats, Tx tx,
                                   CancellationToken token, bool allow_loopback) {
  // Drawn once per loop, so the tracker sees the same key in each announce and can recognise the
  // client if its address changes.
  const std::uint32_t key = std::random_device{}();
  auto retry = kRetryFirst;
  AnnounceEvent ev = AnnounceEvent::Started;
  const bool udp = url.rfind("udp://", 0) == 0;
  while (!tx.is_closed() && !token.is_cancelled()) {
    // Taken before the attempt, so a failure waits the current delay and the doubling counts for
    // the next one: 15 s, 30 s, 60 s and so on, up to 30 minutes.
    std::chrono::steady_clock::duration wait = retry;
    try {
      auto s = weak.lock();
      if (!s) co_return;
      AnnounceResponse res;
      if (udp) {
        auto client = s->udp_tracker;
        Id20 peer_id = s->peer_id;
        // The strong reference goes before the await; a slow tracker would otherwise hold the
        // session for the whole request.
        s.reset();
        res = co_await client->announce_url(url, announce_request(hash, peer_id, port, key, stats, ev));
      } else {
        auto http = s->http;
        auto req = announce_request(hash, s->peer_id, port, key, stats, ev);
        s.reset();
        auto job = [http, url, req] { return http_announce(*http, url, req); };
        res = co_await BlockingRunner::run_on_pool(job);
      }
      // Started is repeated until an announce succeeds; later announces carry no event.
      ev = AnnounceEvent::None;
      retry = kRetryFirst;
      log::debug(kTarget, "tracker answered", {{"url", url}, {"peers", std::to_string(res.peers.size())}});
      if (!send_all(tx, res.peers, allow_loopback)) co_return;
      // A forced interval replaces the tracker's, but neither goes below the floor: 5 s forced
      // gives 15 s.
      wait = std::max<std::chrono::steady_clock::duration>(forced ? *forced : res.interval, kMinReannounce);
    } catch (const Error& e) {
      log::debug(kTarget, "error announcing to tracker: " + e.chain(), {{"url", url}});
      retry = std::min<std::chrono::seconds>(retry * 2, kRetryMax);
    } catch (const std::exception& e) {
      log::debug(kTarget, std::string("error announcing to tracker: ") + e.what(), {{"url", url}});
      retry = std::min<std::chrono::seconds>(retry * 2, kRetryMax);
    }
    if (!co_await sleep_while_open(tx, token, wait)) co_return;
  }
}

// A stream of the DHT or of local discovery, copied into the merged one.
template <class Next>
asio::awaitable<void> pump(Next next, Tx tx, CancellationToken token, bool allow_loopback) {
  while (!tx.is_closed() && !token.is_cancelled()) {
    // Two layers of optional: an empty outer one is only the timeout, which leads back to the loop
    // test; an empty inner one is the end of the source.
    auto got = co_await with_timeout(kClosedCheck, next());
    if (!got) continue;
    if (!*got) co_return;  // the source ended
    if (peer_addr_usable(**got, allow_loopback) && !tx.send(**got)) co_return;
  }
}
}  // namespace

std::optional<std::string> tracker_url_from_bytes(std::string_view bytes) {
  if (!hv::utf8::valid(bytes)) {
    log::warn(kTarget, "cannot parse tracker url as utf-8, ignoring");
    return std::nullopt;
  }
  return std::string(bytes);
}

bool peer_addr_usable(const tcp::endpoint& e, bool allow_loopback) {
  const auto a = ip_to_canonical(e.address());
  if (e.port() == 0 || a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast()) return false;
  if (a.is_loopback()) return allow_loopback;
  return true;
}

PeerSourcePlan session_peer_source_plan(const TorrentSession& s, const PeerSourceRequest& r) {
  PeerSourcePlan p;
  if (!r.is_private) {
    p.dht = s.dht.has_value();
    p.lsd = s.lsd != nullptr;
    if (r.announce) p.dht_lsd_port = s.announce_port;
  }
  std::vector<std::string> list = s.disable_trackers ? std::vector<std::string>{} : r.trackers;
  // Cut on the vector, because the set built below sorts the URLs and forgets which came first.
  if (r.is_private && list.size() >= 2) {
    log::warn(kTarget, "private trackers are not fully implemented, so using only the first tracker",
              {{"info_hash", id20_fmt_hex(r.info_hash)}});
    list.resize(1);
  } else if (!s.disable_trackers) {
    list.insert(list.end(), s.extra_trackers.begin(), s.extra_trackers.end());
  }
  // A URL listed twice, or by both the torrent and the session, gets a single announce loop.
  p.trackers = std::set<std::string>(list.begin(), list.end());
  p.tracker_port = s.announce_port.value_or(kNoAnnouncePort);
  p.initial = !r.initial_peers.empty();
  return p;
}

std::optional<PeerAddrStream> session_peer_sources(const std::shared_ptr<TorrentSession>& s, PeerSourceRequest r,
                                                   TrackerStatsProvider stats) {
  const auto plan = session_peer_source_plan(*s, r);
  if (!plan.any()) return std::nullopt;
  auto [tx, rx] = unbounded_channel<tcp::endpoint>();
  const bool loop = s->allow_loopback_peer_addresses;
  const auto& ex = s->executor;
  if (plan.dht) {
    auto stream = std::make_shared<dht::PeerStream>(s->dht->get_peers(r.info_hash, plan.dht_lsd_port));
    // The closure owns the stream through a shared pointer, and pump keeps the closure in its own
    // frame. The coroutine reads its capture from there, so the closure must outlive each call.
    auto next = [stream]() -> asio::awaitable<std::optional<tcp::endpoint>> {
      try {
        auto a = co_await stream->next();
        co_return tcp::endpoint(asio::ip::make_address(a.canonical().ip_string()), a.port);
      } catch (const Error&) {
        co_return std::nullopt;  // the node stopped
      }
    };
    asio::co_spawn(ex, pump(next, tx, s->cancel, loop), asio::detached);
  }
  for (const auto& url : plan.trackers) {
    asio::co_spawn(ex, tracker_loop(s, url, r.info_hash, plan.tracker_port, r.forced_interval, stats, tx, s->cancel, loop),
                   asio::detached);
  }
  if (plan.initial) {
    // The channel is unbounded, so these queue up before the caller has started to read.
    for (const auto& p : r.initial_peers) tx.send(p);
  }
  if (plan.lsd) {
    auto stream = std::make_shared<PeerAddrStream>(s->lsd->announce(r.info_hash, plan.dht_lsd_port));
    auto next = [stream]() -> asio::awaitable<std::optional<tcp::endpoint>> { co_return co_await stream->recv(); };
    asio::co_spawn(ex, pump(next, tx, s->cancel, loop), asio::detached);
  }
  return std::move(rx);
}

}  // namespace hv::engine
