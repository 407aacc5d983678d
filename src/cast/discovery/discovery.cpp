/*
 * Finds Chromecast receivers in two ways and merges the results. Browse events from mDNS are
 * folded into one locked table by cast_mdns_apply, while a coroutine on a strand probes LAN
 * addresses in rounds and writes hits with a timestamp into a second locked table. A sweep is
 * steered through its SweepTask: abort() raises a flag that the rounds poll, and a following sweep
 * waits for `ended` before it probes.
 */
#include "src/cast/discovery/discovery.h"

#include "src/collections/lists.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <nlohmann/json.hpp>

#include "base/asio/blocking.h"
#include "base/http/profiles.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "src/cast/castv2/channel.h"
#include "src/cast/chromecast/session.h"
#include "src/cast/lan/lan.h"
#include "src/diag/diag.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace hv::cast {
namespace {

// Errors come back as values instead of exceptions, so a cancelled timer or refused connection
// just resumes the coroutine, which then looks at its own conditions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What one receiver information answer may be; the real one is a few
// hundred bytes.
constexpr std::size_t kMaxInfoBody = 64 * 1024;

// Never deleted: a thread_pool destructor joins its threads and would hold up process exit behind
// a blocked fetch. Sixteen threads also cap the fetches running at once, below the 128 probes a
// sweep may have in flight.
asio::thread_pool& http_pool() {
  static auto* p = new asio::thread_pool(16);
  return *p;
}

std::string dotted(std::uint32_t a) { return Ipv4Addr(a).to_string(); }

// On the blocking pool: the shared LAN client is synchronous.
std::optional<nlohmann::json> fetch_info(const std::string& url, std::chrono::milliseconds limit) {
  hv::http::Request req;
  req.url = url;
  req.timeout = limit;
  req.max_body_bytes = kMaxInfoBody;
  auto res = hv::http::upnp_client().send(req);
  if (!res || res.response().status < 200 || res.response().status > 299) return std::nullopt;
  auto v = nlohmann::json::parse(res.response().body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

asio::awaitable<void> sweep_rounds(std::shared_ptr<SweepTask> task, std::vector<Ipv4Addr> hints,
                                   std::shared_ptr<SweptDevices> table, CastProbe probe,
                                   std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<SweepTask> previous) {
  // The aborted sweep before this one ends within a probe's time.
  while (previous && !previous->ended && !task->aborted) {
    timer->expires_after(std::chrono::milliseconds(50));
    co_await timer->async_wait(kTuple);
  }
  previous.reset();
  while (!task->aborted) {
    auto addresses = lan_sweep_addresses(hints);
    if (hv::log::debug_enabled())
      hv::log::line("cast", "unicast sweep of " + std::to_string(addresses.size()) + " addresses");
    auto found = co_await cast_sweep_collect(std::move(addresses), 128, probe, &task->aborted);
    // An aborted collect returns only part of a round, so its results are not recorded.
    if (task->aborted) break;
    cast_sweep_record(*table, found);
    timer->expires_after(std::chrono::seconds(12));
    co_await timer->async_wait(kTuple);
  }
  task->ended = true;
}

}  // namespace

// Nullopt means unknown and is kept apart from false: "5" gives true, "4" false, and "+", "1a" or
// "++1" nothing.
std::optional<bool> cast_video_flag(std::optional<std::string_view> ca) {
  if (!ca) return std::nullopt;
  std::string_view s = *ca;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is tested before multiplying: with v = 1844674407370955161 a next digit 5 still
    // fits 64 bits exactly, a 6 does not.
    const unsigned d = static_cast<unsigned>(c - '0');
    // A number past 64 bits does not read (it would wrap).
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return (v & 1) != 0;
}

// Takes no lock, unlike the restart and apply functions, so the caller must hold table.mu. Records
// heard since the restart stay, however old they are.
void cast_mdns_purge(MdnsDevices& table, Clock::time_point now) {
  if (table.unconfirmed.empty() || now - table.restarted < kStaleAfter) return;
  for (const auto& id : table.unconfirmed) table.map.erase(id);
  table.unconfirmed.clear();
}

void cast_mdns_restart(MdnsDevices& table, Clock::time_point now) {
  std::lock_guard lk(table.mu);
  table.restarted = now;
  for (const auto& [id, d] : table.map) table.unconfirmed.insert(id);
}

void cast_mdns_apply(MdnsDevices& table, const MdnsEvent& event) {
  if (auto* gone = std::get_if<MdnsRemoved>(&event)) {
    std::lock_guard lk(table.mu);
    table.map.erase(gone->full_name);
    table.unconfirmed.erase(gone->full_name);
    return;
  }
  const auto& r = std::get<MdnsResolved>(event);
  std::optional<std::uint32_t> chosen;
  for (auto a : r.addresses) {
    if ((a >> 24) == 127 || (a >> 16) == 0xA9FE) continue;
    chosen = a;
    break;
  }
  if (!chosen) return;
  CastDeviceInfo d;
  d.id = r.full_name;
  auto txt = [&](const char* key) -> std::optional<std::string_view> {
    auto it = r.txt.find(key);
    if (it == r.txt.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  // Without a usable "fn" the first label of the instance name serves:
  // "TV-1._googlecast._tcp.local." becomes "TV-1".
  if (auto fn = txt("fn"); fn && !fn->empty())
    d.name = std::string(*fn);
  else
    d.name = r.full_name.substr(0, r.full_name.find('.'));
  hv::diag::diag_register_secret("device", d.name);
  d.model = std::string(txt("md").value_or(""));
  d.ip = dotted(*chosen);
  d.port = r.port;
  d.video = cast_video_flag(txt("ca"));
  std::lock_guard lk(table.mu);
  table.unconfirmed.erase(d.id);
  table.map[d.id] = std::move(d);
}

// Each member is judged alone, so a bad name does not lose the udn. A null or non-object answer, a
// missing key, a non-string and a blank text all give nullopt.
std::pair<std::optional<std::string>, std::optional<std::string>> eureka_info_name_udn(const nlohmann::json* info) {
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!info || !info->is_object()) return std::nullopt;
    auto it = info->find(key);
    if (it == info->end() || !it->is_string()) return std::nullopt;
    std::string v(hv::text::trim(it->get<std::string>()));
    if (v.empty()) return std::nullopt;
    return v;
  };
  return {member("name"), member("ssdp_udn")};
}

// A cheap TCP connect weeds out silent addresses, then the HTTP answer supplies name and udn. Only
// when that gives no name must a castv2 connection succeed, and the ip becomes the name.
asio::awaitable<std::optional<CastDeviceInfo>> probe_cast_device(Ipv4Addr address, ProbeSetup setup) {
  auto ex = co_await asio::this_coro::executor;
  {
    tcp::socket sock(ex);
    asio::steady_timer timer(ex);
    timer.expires_after(setup.port_check);
    // Whichever finishes first cancels the other. Index 1 means the timer won; otherwise the inner
    // tuple starts with the connect error. The enclosing block closes the test socket before the
    // fetch begins.
    auto r = co_await (sock.async_connect(tcp::endpoint(address, setup.control_port), kTuple) ||
                       timer.async_wait(kTuple));
    if (r.index() == 1 || std::get<0>(std::get<0>(r))) co_return std::nullopt;
  }
  const std::string ip = address.to_string();
  const std::string url =
      "http://" + ip + ":" + std::to_string(setup.info_port) + "/setup/eureka_info?params=name,ssdp_udn";
  // The fetch blocks: on a pool of its own, owning its copy of the address,
  // since a probe given up on stops waiting while the fetch runs on.
  auto fetch = [url, limit = setup.info_limit] { return fetch_info(url, limit); };
  auto fetching = hv::run_blocking(http_pool(), std::move(fetch));
  std::optional<nlohmann::json> info = co_await std::move(fetching);
  auto [name, udn] = eureka_info_name_udn(info ? &*info : nullptr);
  if (name) {
    hv::diag::diag_register_secret("device", *name);
  } else {
    auto strand = asio::make_strand(cast_executor());
    auto c = co_await asio::co_spawn(strand, castv2_connect(strand, address, setup.control_port), asio::use_awaitable);
    if (std::holds_alternative<std::string>(c)) co_return std::nullopt;
    std::get<std::shared_ptr<CastConnection>>(c)->close();
    name = ip;
  }
  CastDeviceInfo d;
  // The udn keeps the id the same when the receiver gets another address; without it the id
  // changes with the ip.
  d.id = "unicast:" + (udn ? *udn : ip);
  d.name = *name;
  d.ip = ip;
  d.port = 8009;
  co_return d;
}

// State is shared with the completions because after a stop this returns while probes still run.
// Its counter and list have no lock, so the caller must run on a strand, as sweep_rounds does;
// completions are bound to the same executor.
asio::awaitable<std::vector<CastDeviceInfo>> cast_sweep_collect(std::vector<Ipv4Addr> addresses, std::size_t bound,
                                                                CastProbe probe, const std::atomic<bool>* stop) {
  struct State {
    explicit State(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    std::size_t in_flight = 0;
    std::vector<CastDeviceInfo> found;
  };
  auto strand = co_await asio::this_coro::executor;
  auto st = std::make_shared<State>(strand);
  std::deque<Ipv4Addr> queue(addresses.begin(), addresses.end());
  // With a bound of 0 nothing would start and the loop would wait without end.
  bound = std::max<std::size_t>(bound, 1);
  auto stopped = [stop] { return stop != nullptr && stop->load(); };
  while (!stopped()) {
    while (st->in_flight < bound && !queue.empty()) {
      Ipv4Addr a = queue.front();
      queue.pop_front();
      ++st->in_flight;
      asio::co_spawn(strand, probe(a),
                     asio::bind_executor(strand, [st](std::exception_ptr, std::optional<CastDeviceInfo> r) {
                       // Runs for a probe that threw as well, with an empty result, so its slot is
                       // given back too.
                       --st->in_flight;
                       if (r) st->found.push_back(std::move(*r));
                       st->wake.cancel();
                     }));
    }
    if (queue.empty() && st->in_flight == 0) break;
    if (st->in_flight < bound && !queue.empty()) continue;
    // A stop is looked at a few times a second even while every probe waits.
    if (stop)
      st->wake.expires_after(std::chrono::milliseconds(100));
    else
      st->wake.expires_at(Clock::time_point::max());
    // Resumes on a finished probe's cancel or on expiry, and the loop reads the state again. On a
    // strand no completion can slip in between the checks above and this wait.
    co_await st->wake.async_wait(kTuple);
  }
  co_return std::move(st->found);
}

void cast_sweep_record(SweptDevices& table, const std::vector<CastDeviceInfo>& found, Clock::time_point now) {
  std::lock_guard lk(table.mu);
  for (const auto& d : found) {
    if (hv::log::debug_enabled() && !table.map.count(d.id))
      hv::log::line("cast", log_safe("unicast: " + d.name + " at " + d.ip));
    table.map[d.id] = SweptEntry{d, now};
  }
  for (auto it = table.map.begin(); it != table.map.end();) {
    // Whole seconds are compared, so 29.9 s counts as 29 and stays. With rounds 15 s apart, a
    // receiver that misses one is kept and one that misses two is dropped.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_seen).count() >= 30)
      it = table.map.erase(it);
    else
      ++it;
  }
}

// The flag goes up before the wake is posted, so the coroutine either sees the flag or is already
// waiting when the cancel runs on its strand. Does not wait for the rounds to end.
void SweepTask::abort() {
  aborted = true;
  if (cancel) cancel();
}

std::shared_ptr<SweepTask> cast_sweep_spawn(std::vector<Ipv4Addr> hints, std::shared_ptr<SweptDevices> table,
                                            CastProbe probe, std::shared_ptr<SweepTask> previous) {
  if (!probe) probe = [](Ipv4Addr a) { return probe_cast_device(a); };
  auto task = std::make_shared<SweepTask>();
  auto strand = asio::make_strand(cast_executor());
  auto timer = std::make_shared<asio::steady_timer>(strand);
  // Posted to the strand because a timer must not be used from two threads at once. It captures
  // the timer and not the task, which would otherwise own itself.
  task->cancel = [strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); };
  asio::co_spawn(strand,
                 sweep_rounds(task, std::move(hints), std::move(table), std::move(probe), timer, std::move(previous)),
                 asio::detached);
  return task;
}

std::vector<CastDeviceInfo> merge_cast_devices(const std::vector<CastDeviceInfo>& mdns,
                                               const std::vector<CastDeviceInfo>& swept) {
  std::vector<CastDeviceInfo> out = mdns;
  for (const auto& s : swept) {
    // Swept ids carry a "unicast:" prefix and mDNS ids are instance names, so between the two
    // lists it is normally the ip that matches. Comparing against the growing `out` catches swept
    // duplicates too.
    bool listed = std::any_of(out.begin(), out.end(),
                              [&](const CastDeviceInfo& d) { return hv::text::iequals(d.id, s.id) || d.ip == s.ip; });
    if (!listed) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](const CastDeviceInfo& a, const CastDeviceInfo& b) { return a.name < b.name; });
  return out;
}

CastDiscovery::~CastDiscovery() {
  if (sweep_task) sweep_task->abort();
  if (mdns) mdns->stop();
}

std::vector<Ipv4Addr> parse_ipv4_hints(const std::vector<std::string>& hints) {
  // Remembered receivers: a handful in practice, and each costs a probe.
  constexpr std::size_t kMaxHints = 64;
  std::vector<Ipv4Addr> out;
  for (const auto& a : hv::collections::parse_ipv4_hints(hints)) {
    if (out.size() >= kMaxHints) break;
    out.emplace_back(Ipv4Addr::bytes_type{a[0], a[1], a[2], a[3]});
  }
  return out;
}

}  // namespace hv::cast
