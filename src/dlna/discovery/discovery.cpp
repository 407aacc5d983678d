/*
 * Finds UPnP media renderers on the local network over SSDP and keeps a shared list of them up to
 * date. A round sends multicast searches from each usable interface beside a unicast sweep, and
 * the locations from the answers go into a queue. The long-running task takes them from there,
 * fetches the descriptions side by side and publishes renderers as they are found; two other entry
 * points run a single round and return or log the outcome. Round state has no lock and relies on
 * its coroutines sharing one strand, while the published list has a mutex.
 */
#include "src/dlna/discovery/discovery.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <set>

#include "base/asio/cancellable.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/cast/lan/lan.h"
#include "src/cast/media_types/media_types.h"
#include "src/dlna/runtime/runtime.h"
#include "src/dlna/service/service.h"
#include "src/dlna/soap/http.h"
#include "src/dlna/soap/soap.h"
#include "src/dlna/xml_names.h"
#include "src/platform/ipv4_ifaces/ipv4_ifaces.h"

namespace hv::dlna {

namespace ip = boost::asio::ip;
using udp = ip::udp;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kGroup = "239.255.255.250";
constexpr std::string_view kTargets[] = {"urn:schemas-upnp-org:device:MediaRenderer:1", "upnp:rootdevice",
                                         "ssdp:all"};

// Wakes one coroutine of the same strand.
struct Waker {
  explicit Waker(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  // Cancelling the timer ends a wait in progress, but nothing is remembered when nobody is
  // waiting. Callers therefore test their condition first and wait in a loop, with no suspension
  // between the test and the wait.
  void notify() { timer.cancel(); }
  boost::asio::awaitable<void> wait_until(Clock::time_point at) {
    // Setting a new expiry also cancels an earlier wait on the same timer, so a waker serves one
    // waiting coroutine at a time.
    timer.expires_at(at);
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
};

// What one round shares between its searches and its consumer; touched on
// the round's strand only.
struct Round {
  explicit Round(const boost::asio::any_io_executor& ex) : wake(ex) {}
  std::deque<std::string> pending;
  // Counts what the round has accepted so far, not what is still pending, so the limit holds even
  // while the consumer empties the queue.
  std::size_t queued = 0;
  // Set once the consumer is finished; a search that is still running then has its offers dropped.
  bool closed = false;
  bool searches_done = false;
  Waker wake;

  void offer(std::string location) {
    if (closed || queued >= kMaxLocationsPerRound) return;
    ++queued;
    pending.push_back(std::move(location));
    wake.notify();
  }
};

std::string endpoint_text(const udp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Listens on `sock` until the window ends, handing every new LOCATION on.
boost::asio::awaitable<void> listen(udp::socket& sock, std::chrono::milliseconds window, std::shared_ptr<Round> round,
                                    std::string_view verbose_prefix) {
  // The deadline is fixed once, so incoming datagrams do not extend the window.
  const auto deadline = Clock::now() + window;
  std::vector<char> buf(8192);
  // Repeats are filtered per socket only. A device heard on two interfaces is offered twice, and
  // the consumers of the queue drop the second.
  std::vector<std::string> seen;
  boost::asio::steady_timer timer(sock.get_executor());
  for (;;) {
    if (Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    udp::endpoint from;
    auto got = co_await (sock.async_receive_from(boost::asio::buffer(buf), from, boost::asio::use_awaitable) ||
                         timer.async_wait(boost::asio::use_awaitable));
    // Any index but 0 means that the deadline came before another datagram.
    if (got.index() != 0) co_return;
    std::size_t n = std::get<0>(got);
    auto location = answered_location(std::string_view(buf.data(), n), from.address());
    if (!location) continue;
    if (std::find(seen.begin(), seen.end(), *location) != seen.end()) continue;
    // With the list full, the loop goes on reading until the deadline but passes nothing more on.
    if (seen.size() >= kMaxLocationsPerRound) continue;
    if (hv::log::debug_enabled())
      hv::log::line("dlna", std::string(verbose_prefix) + endpoint_text(from) + " -> " + *location);
    seen.push_back(*location);
    round->offer(*location);
  }
}

// The coroutine takes the socket by value and so keeps it open for as long as the search runs. The
// listening window starts after the three requests have been sent.
boost::asio::awaitable<void> ssdp_search_interface(udp::socket sock, Ipv4 address, std::chrono::milliseconds window,
                                                   std::shared_ptr<Round> round) {
  const udp::endpoint group(ip::make_address_v4(kGroup), 1900);
  try {
    for (auto target : kTargets) {
      // The buffer only refers to this string, which has to live until the send has completed.
      const std::string request = msearch_request(target);
      auto send = sock.async_send_to(boost::asio::buffer(request), group,
                                     boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [ec, n] = co_await std::move(send);
      if (ec) {
        hv::log::line("dlna", "M-SEARCH from " + address.to_string() + " failed: " + ec.message());
        // One failed send gives up the whole interface, without listening for answers to earlier
        // requests.
        co_return;
      }
    }
    co_await listen(sock, window, round, "");
  } catch (const std::exception&) {
    // A receive error ends this interface's search.
  }
}

// Asks addresses one by one, for devices that multicast does not reach, then listens on the same
// socket. Answers that arrive during the sending wait in the socket's buffer.
boost::asio::awaitable<void> dlna_unicast_sweep(std::vector<Ipv4> hints, std::chrono::milliseconds window,
                                                std::shared_ptr<Round> round) {
  auto ex = co_await boost::asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  // Port 0 lets the system pick a free port, and the answers come back to it.
  if (!ec) sock.bind(udp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) co_return;
  // The sends below are plain calls, not awaited ones; on a blocking socket a full send buffer
  // would hold up the thread and everything else on it.
  sock.non_blocking(true, ec);
  auto addresses = hv::cast::lan_sweep_addresses(hints);
  // UPnP 1.0 stacks answer a unicast search only in the multicast form
  // (group address as HOST, an MX): each address gets both.
  const std::string old_form = unicast_msearch_v10_request();
  std::size_t sent = 0;
  for (const auto& address : addresses) {
    const udp::endpoint to(address, 1900);
    for (const std::string& req : {unicast_msearch_request(address), old_form}) {
      sock.send_to(boost::asio::buffer(req), to, 0, ec);
      // A full buffer gets 4 ms to drain and one more try; if that fails too, this request is
      // skipped.
      if (ec == boost::asio::error::would_block) {
        co_await sleep_for(std::chrono::milliseconds(4));
        sock.send_to(boost::asio::buffer(req), to, 0, ec);
      }
      // Pacing keeps the burst small: 254 addresses with two requests each make 508 datagrams and
      // 63 pauses of 4 ms, about a quarter of a second.
      if (++sent % 8 == 0) co_await sleep_for(std::chrono::milliseconds(4));
    }
  }
  try {
    co_await listen(sock, window, round, "unicast ");
  } catch (const std::exception&) {
  }
}

// The searches of one round: the sweep beside one search per interface.
boost::asio::awaitable<void> dlna_discovery_round(std::chrono::milliseconds window, std::vector<Ipv4> hints,
                                                  std::shared_ptr<Round> round) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The flag and the waker are shared with the completion handler because an overrunning sweep can
  // finish after this coroutine has returned.
  auto sweep_done = std::make_shared<bool>(false);
  auto sweep_wake = std::make_shared<Waker>(ex);
  auto sweep_cancel = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::co_spawn(ex, hv::cancellable(dlna_unicast_sweep(hints, window, round)),
                        boost::asio::bind_cancellation_slot(sweep_cancel->slot(), [sweep_done, sweep_wake](auto&&...) {
                          *sweep_done = true;
                          sweep_wake->notify();
                        }));

  // The sweep has already been started, so a machine without a usable interface here still gets
  // its unicast search.
  auto sockets = ssdp_bind_sockets(ex);
  if (sockets.empty()) hv::log::line("dlna", "no usable network interface for SSDP");
  if (hv::log::debug_enabled() && !sockets.empty()) {
    std::string list;
    for (auto& s : sockets) list += (list.empty() ? "" : ", ") + s.first.to_string();
    hv::log::line("dlna", "searching from " + list);
  }
  // Counts the interface searches still running. The handler lowers it however a search ends, so a
  // failed interface does not keep the round open.
  auto left = std::make_shared<std::size_t>(sockets.size());
  auto searches_wake = std::make_shared<Waker>(ex);
  for (auto& [addr, sock] : sockets) {
    boost::asio::co_spawn(ex, ssdp_search_interface(std::move(sock), addr, window, round),
                          [left, searches_wake](auto&&...) {
                            --*left;
                            searches_wake->notify();
                          });
  }
  while (*left > 0) co_await searches_wake->wait_until(Clock::time_point::max());

  // The limit is counted from the end of the interface searches. With a window of 3 s they take
  // about 3 s, and the sweep then has up to 6 s more, which covers the time it spends sending.
  const auto limit = Clock::now() + 2 * window;
  while (!*sweep_done && Clock::now() < limit) co_await sweep_wake->wait_until(limit);
  if (!*sweep_done) {
    sweep_cancel->emit(boost::asio::cancellation_type::terminal);
    hv::log::line("dlna", "unicast sweep overran its round, dropped");
  }
}

void merge_found(FoundList& found, const hv::records::DlnaDeviceInfo& rec, const std::string& location) {
  std::lock_guard lk(found.mu);
  // The location is stored under the same lock as the record, so a reader holding the lock sees
  // the two together.
  found.locations[rec.id] = location;
  for (auto& d : found.devices) {
    if (d.id == rec.id) {
      // A known renderer is overwritten in place, which keeps its position in the list.
      d = rec;
      return;
    }
  }
  found.devices.push_back(rec);
}

}  // namespace

// MX allows a device to delay its answer by up to 2 s, so the listening window has to be longer;
// the rounds here use 3 s or more, or 2 s for a quick targeted search.
std::string msearch_request(std::string_view target) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
         std::string(target) + "\r\n\r\n";
}

// Addressed to one device, the request names that device as HOST and carries no MX, as there is no
// crowd of answers to spread out.
std::string unicast_msearch_request(const Ipv4& target) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: " + target.to_string() +
         ":1900\r\nMAN: \"ssdp:discover\"\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
}

std::string unicast_msearch_v10_request() {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: "
         "urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
}

std::optional<std::string> answered_location(std::string_view datagram, const ip::address& sender) {
  auto location = ssdp_header_value(hv::utf8::lossy(datagram), "location");
  if (!location) return std::nullopt;
  // Only a description on the device that answered, over plain http: an
  // answer must not make us fetch from anyone else.
  if (!http_url_on_host(*location, sender.to_string())) return std::nullopt;
  return location;
}

boost::asio::awaitable<std::optional<hv::records::DlnaDeviceInfo>> dlna_describe_renderer(std::string location,
                                                                                          std::stop_token stop) {
  auto desc = co_await dlna_fetch_description(location, nullptr, stop);
  if (!desc) {
    if (hv::log::debug_enabled()) hv::log::line("dlna", location + ": no description");
    co_return std::nullopt;
  }
  // Without AVTransport the device cannot be told to play a URL, so it is not treated as a
  // renderer.
  if (!desc->avtransport_control) co_return std::nullopt;
  hv::records::DlnaDeviceInfo info;
  // The id is the key of the found list, so a device that gives no UDN is known by its location
  // instead.
  info.id = desc->udn.empty() ? location : desc->udn;
  info.name = desc->friendly_name;
  info.model = desc->model_name;
  info.ip = url_host(location);
  info.control_url = *desc->avtransport_control;
  info.rendering_url = desc->rendering_control;
  if (desc->connection_manager_control) {
    // A device that does not answer this query is still returned, with an empty list of MIME
    // types.
    if (auto sink = co_await dlna_get_protocol_info(*desc->connection_manager_control, stop))
      for (auto& [mime, n] : hv::cast::parse_protocol_info_sink(*sink)) info.mimes.push_back(mime);
  }
  co_return info;
}

// Repeats rounds until a stop is requested. Each round gets a fresh state object, held by shared
// pointers, so that late handlers of an earlier round touch only their own.
boost::asio::awaitable<void> dlna_discovery_task(std::vector<Ipv4> hints, std::shared_ptr<FoundList> found,
                                                 std::stop_token stop) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto round = std::make_shared<Round>(ex);
    boost::asio::co_spawn(ex, dlna_discovery_round(std::chrono::seconds(3), hints, round), [round](auto&&...) {
      round->searches_done = true;
      round->wake.notify();
    });
    // Holds the locations taken in this round, so that one reported by several searches is
    // described once.
    std::set<std::string> seen;
    // Counts the descriptions still being fetched; the round may not end before it is back at 0.
    auto describing = std::make_shared<std::size_t>(0);
    auto round_found = std::make_shared<std::vector<hv::records::DlnaDeviceInfo>>();
    for (;;) {
      if (stop.stop_requested()) co_return;
      while (!round->pending.empty()) {
        std::string loc = std::move(round->pending.front());
        round->pending.pop_front();
        if (!seen.insert(loc).second) continue;
        ++*describing;
        // The fetches run side by side, so a slow device does not delay the others.
        boost::asio::co_spawn(
            ex, dlna_describe_renderer(loc, stop),
            [round, describing, round_found, found, stop, loc](std::exception_ptr e,
                                                          std::optional<hv::records::DlnaDeviceInfo> rec) {
              // This comes before the early returns: a failed description must also lower the
              // count and wake the loop, or the round would never finish.
              --*describing;
              round->wake.notify();
              if (e || !rec || stop.stop_requested()) return;
              for (const auto& r : *round_found)
                if (r.id == rec->id) return;  // the first description of a renderer wins
              // Published at once, so a renderer shows up before its round is over. Devices from
              // the previous round stay listed until the round ends.
              merge_found(*found, *rec, loc);
              round_found->push_back(std::move(*rec));
            });
      }
      // The queue has just been emptied with no suspension since, so finished searches and no open
      // descriptions mean that nothing more is to come.
      if (round->searches_done && *describing == 0) break;
      co_await round->wake.wait_until(Clock::time_point::max());
    }
    round->closed = true;
    // A round that found something replaces the list: with A and B listed and only A heard, B
    // goes. A round that found nothing leaves the list alone, so one silent round does not clear
    // it.
    if (!round_found->empty()) {
      std::lock_guard lk(found->mu);
      found->devices = *round_found;
      // Locations are cut down to the devices still listed, so that entries for vanished ones do
      // not pile up.
      std::map<std::string, std::string> kept;
      for (const auto& d : found->devices)
        if (auto it = found->locations.find(d.id); it != found->locations.end()) kept.insert(*it);
      found->locations = std::move(kept);
    }
    co_await sleep_for(std::chrono::seconds(5));
  }
}

// Runs one round without a consumer, so the locations simply gather in the queue until the
// searches are over. They are returned in the order heard, without repeats.
boost::asio::awaitable<std::vector<std::string>> dlna_search_locations(std::chrono::milliseconds window,
                                                                       std::vector<Ipv4> hints) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto round = std::make_shared<Round>(ex);
  co_await dlna_discovery_round(window, hints, round);
  // A sweep that was dropped for overrunning may still be winding down; closing the round keeps it
  // from adding more.
  round->closed = true;
  std::vector<std::string> out;
  for (auto& loc : round->pending)
    if (std::find(out.begin(), out.end(), loc) == out.end()) out.push_back(loc);
  co_return out;
}

// Runs one search with a 6 s window and writes what it finds to the log. The descriptions are read
// one after another, so the lines of one device stay together.
boost::asio::awaitable<void> dlna_probe_report() {
  hv::log::line("dlna", "searching for UPnP devices…");
  auto locations = co_await dlna_search_locations(std::chrono::seconds(6), {});
  if (locations.empty()) {
    hv::log::line("dlna", "nothing answered M-SEARCH — no UPnP devices, or multicast is being dropped");
    co_return;
  }
  int renderers = 0;
  for (const auto& loc : locations) {
    auto d = co_await dlna_fetch_description(loc);
    if (!d) {
      hv::log::line("dlna", loc + ": description unreadable");
      continue;
    }
    hv::log::line("dlna", d->friendly_name + " — " + d->manufacturer + " " + d->model_name + " (" + d->device_type +
                              ") at " + loc);
    hv::log::line("dlna", "    AVTransport: " + d->avtransport_control.value_or("(none — cannot be pushed to)"));
    // Only devices with AVTransport enter the final count, though the others are logged as well.
    if (d->avtransport_control) ++renderers;
    if (d->connection_manager_control) {
      auto sink = co_await dlna_get_protocol_info(*d->connection_manager_control);
      if (!sink) {
        hv::log::line("dlna", "    GetProtocolInfo: no answer");
      } else {
        auto map = hv::cast::parse_protocol_info_sink(*sink);
        hv::log::line("dlna", "    accepts " + std::to_string(map.size()) + " distinct MIME types:");
        for (auto& [mime, n] : map) hv::log::line("dlna", "      " + mime + " (" + std::to_string(n) + " profile(s))");
      }
    }
  }
  hv::log::line("dlna", "done: " + std::to_string(renderers) + " renderer(s) that accept a pushed URL");
}

}  // namespace hv::dlna
