/*
 * Keeps a multicast-DNS browse going for one service on a thread of its own. Each datagram goes
 * through MdnsCache::feed, which parses it with Reader, updates the maps of instances and hosts
 * and returns events for the callback. What the cache still lacks, as told by unresolved(), steers
 * the next query. Cache and socket have no lock: once started they belong to the browse thread
 * until stop() has joined it.
 */
#include "src/cast/discovery/mdns.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <set>
#include <system_error>

#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/platform/mdns_socket/mdns_socket.h"

namespace asio = boost::asio;

namespace hv::cast {
namespace {

// The maps are filled from whatever the network sends, so they are bounded. At the cap a new name
// is passed over while known ones are still updated.
constexpr std::size_t kMaxInstances = 256;
constexpr std::size_t kMaxHosts = 256;
constexpr std::size_t kMaxTxt = 64;
constexpr std::size_t kMaxAddresses = 16;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Cursor over a view it does not own. A read past the end gives 0 and clears `ok`, which stays
// false, so callers can read several fields in a row and test once.
struct Reader {
  std::string_view b;
  std::size_t p = 0;
  bool ok = true;
  std::uint16_t u16() {
    if (p + 2 > b.size()) return ok = false, 0;
    auto v = static_cast<std::uint16_t>((static_cast<unsigned char>(b[p]) << 8) | static_cast<unsigned char>(b[p + 1]));
    p += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  // A name at `at` (compression pointers followed, at most 32 jumps), in
  // dotted form with a final dot; `next` is where the name ends in place.
  std::optional<std::string> name_at(std::size_t at, std::size_t& next) const {
    std::string out;
    bool jumped = false;
    int jumps = 0;
    std::size_t q = at;
    while (true) {
      if (q >= b.size()) return std::nullopt;
      auto len = static_cast<unsigned char>(b[q]);
      // Two top bits set mark a pointer: C0 0C jumps to offset 12. `next` is fixed at the first
      // jump, just after its two bytes, because the record goes on there. The jump limit ends
      // pointer loops.
      if ((len & 0xC0) == 0xC0) {
        if (q + 1 >= b.size() || ++jumps > 32) return std::nullopt;
        std::size_t target = ((len & 0x3F) << 8) | static_cast<unsigned char>(b[q + 1]);
        if (!jumped) next = q + 2;
        jumped = true;
        q = target;
        continue;
      }
      if ((len & 0xC0) != 0) return std::nullopt;
      if (len == 0) {
        if (!jumped) next = q + 1;
        break;
      }
      if (q + 1 + len > b.size()) return std::nullopt;
      out.append(b.substr(q + 1, len));
      out.push_back('.');
      if (out.size() > 255) return std::nullopt;
      q += 1 + len;
    }
    if (out.empty()) out = ".";
    return out;
  }
  std::optional<std::string> name() {
    std::size_t next = p;
    auto n = name_at(p, next);
    if (!n) return ok = false, std::nullopt;
    p = next;
    return n;
  }
};

// Wants a non-empty instance part and a dot before the service: "TV._googlecast._tcp.local."
// passes, the bare service name and "x_googlecast._tcp.local." do not.
bool ends_with_service(std::string_view name, std::string_view service) {
  return name.size() > service.size() + 1 && hv::text::iequals(name.substr(name.size() - service.size()), service) &&
         name[name.size() - service.size() - 1] == '.';
}

// Writes length-prefixed labels and a closing zero byte: "tv.local." becomes 2, "tv", 5, "local",
// 0. The final dot adds no label.
void put_name(std::string& out, std::string_view name) {
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    auto label = name.substr(start, dot - start);
    if (!label.empty() && label.size() < 64) {
      out.push_back(static_cast<char>(label.size()));
      out.append(label);
    }
    start = dot + 1;
  }
  out.push_back('\0');
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Id and flags are 0, which makes it a plain query; of the four counts only the questions are set.
// The 1 after each type is class IN.
std::string query_of(const std::vector<std::pair<std::string, std::uint16_t>>& questions) {
  std::string out;
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, static_cast<std::uint16_t>(questions.size()));
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, 0);
  for (auto& [name, type] : questions) {
    put_name(out, name);
    put_u16(out, type);
    put_u16(out, 1);
  }
  return out;
}

}  // namespace

std::string mdns_query(std::string_view name, std::uint16_t type) { return query_of({{std::string(name), type}}); }

// Resolved events are built after all records are stored, so SRV, TXT and address records may come
// in any order and still give one such event per instance. TTL matters only as zero or not:
// nothing here expires by time.
std::vector<MdnsEvent> MdnsCache::feed(std::string_view packet) {
  std::vector<MdnsEvent> events;
  Reader r{packet};
  r.u16();
  const auto flags = r.u16();
  const unsigned qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  if (!r.ok || (flags & 0x8000) == 0) return events;
  for (unsigned i = 0; i < qd && r.ok; ++i) {
    r.name();
    r.u16();
    r.u16();
  }
  std::set<std::string> touched;
  std::set<std::string> touched_hosts;
  std::set<std::string> flushed_hosts;
  const unsigned records = an + ns + ar;
  for (unsigned i = 0; i < records && r.ok; ++i) {
    auto name = r.name();
    const auto type = r.u16();
    const bool flush = (r.u16() & 0x8000) != 0;  // class, with the cache-flush bit
    const auto ttl = r.u32();
    const auto len = r.u16();
    if (!r.ok || !name || r.p + len > packet.size()) break;
    const std::size_t rdata = r.p;
    r.p += len;
    // Cut at the end of this record's data but not at its start: reads cannot run into the next
    // record, while compression pointers can still reach back to earlier names.
    Reader d{packet.substr(0, rdata + len), rdata};
    if (type == 12 && hv::text::iequals(*name, service_)) {
      auto target = d.name();
      if (!target || !ends_with_service(*target, service_)) continue;
      if (ttl == 0) {
        if (instances_.erase(*target)) events.push_back(MdnsRemoved{*target});
        touched.erase(*target);
      } else if (instances_.count(*target) || instances_.size() < kMaxInstances) {
        // Creates an empty entry if there is none, so unresolved() lists the instance and its
        // records get asked for.
        instances_[*target];
        touched.insert(*target);
      }
    } else if (type == 33 && ends_with_service(*name, service_)) {
      if (!instances_.count(*name) && instances_.size() >= kMaxInstances) continue;
      d.u16();
      d.u16();
      const auto port = d.u16();
      auto target = d.name();
      if (!d.ok || !target) continue;
      auto& inst = instances_[*name];
      if (ttl == 0) {
        // An SRV goodbye only makes the instance unresolved; it is not reported as removed.
        inst.target.reset();
      } else {
        inst.target = lower(*target);
        inst.port = port;
      }
      touched.insert(*name);
    } else if (type == 16 && ends_with_service(*name, service_)) {
      if (!instances_.count(*name) && instances_.size() >= kMaxInstances) continue;
      std::map<std::string, std::string> txt;
      std::size_t q = rdata;
      while (q < rdata + len && txt.size() < kMaxTxt) {
        auto n = static_cast<unsigned char>(packet[q]);
        if (q + 1 + n > rdata + len) break;
        std::string_view entry = packet.substr(q + 1, n);
        q += 1 + n;
        auto eq = entry.find('=');
        std::string key = lower(entry.substr(0, eq));
        // The first of repeated keys counts. "CA=5" is stored as key "ca" with value "5", a bare
        // "x" with an empty value.
        if (key.empty() || txt.count(key)) continue;
        txt[key] = eq == std::string_view::npos ? std::string() : hv::utf8::lossy(entry.substr(eq + 1));
      }
      instances_[*name].txt = std::move(txt);
      touched.insert(*name);
    } else if (type == 1 && len == 4) {
      const std::string host = lower(*name);
      if (!hosts_.count(host) && hosts_.size() >= kMaxHosts) continue;
      const std::uint32_t a = d.u32();
      auto& list = hosts_[host];
      // A cache-flush answer is the host's whole address set (RFC 6762,
      // 10.2): what was heard before it is stale. Its records arrive
      // together, so only the first of a packet flushes.
      if (flush && ttl != 0 && flushed_hosts.insert(host).second) list.clear();
      auto it = std::find(list.begin(), list.end(), a);
      if (ttl == 0) {
        if (it != list.end()) list.erase(it);
      } else {
        // The latest heard first: a receiver whose address changed is
        // reached at its new one.
        if (it != list.end()) list.erase(it);
        if (list.size() >= kMaxAddresses) list.pop_back();
        // After a flush, appending keeps the packet's own order; otherwise [A, B] becomes [B, A]
        // on hearing B.
        list.insert(flushed_hosts.count(host) ? list.end() : list.begin(), a);
      }
      touched_hosts.insert(host);
    }
  }
  // A changed address concerns each instance pointing at that host, even if its own records were
  // not in the packet. An instance whose host has no address left gives no event.
  for (auto& [full, inst] : instances_) {
    if (!inst.target) continue;
    if (!touched.count(full) && !touched_hosts.count(*inst.target)) continue;
    auto h = hosts_.find(*inst.target);
    if (h == hosts_.end() || h->second.empty()) continue;
    events.push_back(MdnsResolved{full, inst.port, h->second, inst.txt});
  }
  return events;
}

// Mixes two kinds: an instance name when the SRV is missing, a host name when only the address is.
// ask() tells them apart by the service suffix.
std::vector<std::string> MdnsCache::unresolved() const {
  std::vector<std::string> out;
  for (auto& [full, inst] : instances_) {
    if (!inst.target) {
      out.push_back(full);
      continue;
    }
    auto h = hosts_.find(*inst.target);
    if (h == hosts_.end() || h->second.empty()) out.push_back(*inst.target);
  }
  return out;
}

struct MdnsBrowser::Impl {
  // In the initializers `service` is the parameter: copied into the member first, then moved into
  // the cache, in member declaration order. That order also has `io` ready before the socket and
  // timer built on it.
  Impl(std::string service, std::function<void(const MdnsEvent&)> cb)
      : service(service), cache(std::move(service)), on_event(std::move(cb)), socket(io), timer(io) {}
  std::string service;
  MdnsCache cache;
  std::function<void(const MdnsEvent&)> on_event;
  asio::io_context io;
  asio::ip::udp::socket socket;
  asio::steady_timer timer;
  std::chrono::seconds next_gap{1};
  std::chrono::steady_clock::time_point last_query{};
  char buf[9000];
  asio::ip::udp::endpoint from;

  void ask() {
    std::vector<std::pair<std::string, std::uint16_t>> q{{service, 12}};
    for (auto& name : cache.unresolved()) {
      // The cap is tested before each name and an instance adds two questions, so a query can
      // reach 17. Names beyond it wait for a later query.
      if (q.size() >= 16) break;
      if (ends_with_service(name, service)) {
        q.emplace_back(name, 33);
        q.emplace_back(name, 16);
      } else {
        q.emplace_back(name, 1);
      }
    }
    const std::string packet = query_of(q);
    hv::mdns_socket::send_to_group(socket.native_handle(), packet.data(), packet.size());
    last_query = std::chrono::steady_clock::now();
  }
  // Queries go out at about 0, 1, 3 and 7 s, the gap doubling up to 60 s. Re-arming from the
  // handler also keeps io.run() supplied with work.
  void schedule() {
    timer.expires_after(next_gap);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      ask();
      next_gap = std::min(next_gap * 2, std::chrono::seconds(60));
      schedule();
    });
  }
  // One receive is pending at a time, so `buf` and `from` stay unchanged while the handler reads
  // them.
  void receive() {
    socket.async_receive_from(asio::buffer(buf), from, [this](const boost::system::error_code& ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      // Responders answer from port 5353 (RFC 6762, section 6); anything
      // else is not multicast DNS.
      if (!ec && from.port() == 5353) {
        for (auto& e : cache.feed(std::string_view(buf, n))) on_event(e);
        // A new instance without its records: ask for them now, once a
        // half second at most.
        if (!cache.unresolved().empty() &&
            std::chrono::steady_clock::now() - last_query > std::chrono::milliseconds(500))
          ask();
      }
      receive();
    });
  }
};

std::variant<std::unique_ptr<MdnsBrowser>, std::string> MdnsBrowser::start(
    std::string service, std::function<void(const MdnsEvent&)> on_event) {
  auto opened = hv::mdns_socket::open_mdns_socket();
  if (opened.fd < 0) return "mdns: " + opened.error;
  auto impl = std::make_shared<Impl>(std::move(service), std::move(on_event));
  boost::system::error_code ec;
  impl->socket.assign(asio::ip::udp::v4(), opened.fd, ec);
  if (ec) {
    ::close(opened.fd);  // not the socket's to close
    return "mdns: " + ec.message();
  }
  auto browser = std::unique_ptr<MdnsBrowser>(new MdnsBrowser());
  browser->impl_ = impl;
  try {
    // The thread holds its own reference to impl. Should it fail to start, `browser` is destroyed
    // on return and its stop() closes the socket.
    browser->thread_ = std::thread([impl] {
      impl->ask();
      impl->schedule();
      impl->receive();
      impl->io.run();
    });
  } catch (const std::system_error& e) {
    // A thread the system refuses is an answer, not the end of the process.
    return "mdns: cannot start the browse thread: " + std::string(e.what());
  }
  return browser;
}

// A second call does nothing. If the io_context is stopped before the thread reaches run(), run()
// returns at once, so the join still completes. The socket is closed after the join, when the
// thread no longer uses it. Must not be called from the callback, where the thread would join
// itself.
void MdnsBrowser::stop() {
  if (!impl_) return;
  impl_->io.stop();
  if (thread_.joinable()) thread_.join();
  boost::system::error_code ec;
  impl_->socket.close(ec);
  impl_.reset();
}

MdnsBrowser::~MdnsBrowser() { stop(); }

}  // namespace hv::cast
