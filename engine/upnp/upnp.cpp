/*
 * Finds gateways by SSDP multicast and keeps TCP port mappings on them, renewing each one before
 * its lease runs out. port_forwarder_run is the outer loop: ssdp_search yields description URLs,
 * http_send fetches them, wan_ip_services_collect turns the XML into endpoints, and
 * local_ip_for_gateway picks the address the gateway should forward to. For a control URL not met
 * before, it spawns one manage_port coroutine per port, which then posts AddPortMapping on its own
 * schedule. The URL and XML helpers throw Error on bad input and the loops catch it, so a faulty
 * device costs its own entry and not the round.
 */
#include "engine/upnp/upnp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>
#include <pugixml.hpp>
#include <set>

#include "base/text/text.h"
#include "engine/async/blocking.h"
#include "engine/async/spawn.h"
#include "engine/errors/log.h"

namespace hv::engine::upnp {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "upnp";
constexpr std::string_view kMappingDescription = "Halvane torrent";
// ssdp_search_request spells the same address and port in its Host line, so the two must change
// together.
const asio::ip::udp::endpoint kSsdpGroup(asio::ip::make_address_v4("239.255.255.250"), 1900);

std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto path_start = url.find('/', scheme_end + 3);
  return std::string(url.substr(0, path_start));
}

// Appends to `out` the matching services of this device, then recurses into its embedded devices,
// so a parent's services come before those of its children. The location is passed down unchanged
// because control URLs at every depth are relative to the same description.
void collect(const pugi::xml_node& device, std::string_view location, const std::vector<std::string_view>& types,
             std::vector<Endpoint>& out) {
  for (auto svc : device.child("serviceList").children("service")) {
    std::string type(hv::text::trim(svc.child_value("serviceType")));
    // The whole type string must match, version suffix included: a ":2" service is skipped when
    // ":1" was asked for.
    if (std::find(types.begin(), types.end(), type) == types.end()) continue;
    // Caught per service, so one unusable control URL does not lose its siblings or the embedded
    // devices.
    try {
      out.push_back({resolve_url(location, hv::text::trim(svc.child_value("controlURL"))), type});
    } catch (const Error& e) {
      log::debug(kTarget, "bad control url: " + e.chain());
    }
  }
  for (auto child : device.child("deviceList").children("device")) collect(child, location, types, out);
}

bool in_prefix(const ip::address& a, const ip::address& net, unsigned prefix) {
  if (a.is_v4() != net.is_v4()) return false;
  if (a.is_v4()) {
    std::uint32_t x = a.to_v4().to_uint(), y = net.to_v4().to_uint();
    // Prefix 0 and prefixes from 32 up are handled apart because shifting a 32-bit value by 32 is
    // undefined. For 24 the shift gives 256, less one is 0xff, and its complement is 0xffffff00.
    std::uint32_t mask = prefix == 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
    return (x & mask) == (y & mask);
  }
  auto x = a.to_v6().to_bytes(), y = net.to_v6().to_bytes();
  // Compares from the most significant bit down. A prefix of 10 checks the whole of byte 0 and the
  // top two bits of byte 1; a prefix of 0 matches any IPv6 address.
  for (unsigned bit = 0; bit < prefix && bit < 128; ++bit) {
    unsigned byte = bit / 8, m = 0x80u >> (bit % 8);
    if ((x[byte] & m) != (y[byte] & m)) return false;
  }
  return true;
}

// The request blocks, so it runs on the blocking pool while the coroutine is suspended. The job
// holds its own copies of the client and the request and does not lean on the caller's variables
// from another thread.
asio::awaitable<hv::http::Result> http_send(const hv::http::Client& client, hv::http::Request req) {
  // A named job: g++ 12 mishandles lambda temporaries passed to coroutines.
  auto job = [client, req]() { return client.send(req); };
  co_return co_await BlockingRunner::run_on_pool(std::move(job));
}

// Renews one mapping for one port, round after round. It has no exit of its own: the with_cancel
// around it in port_forwarder_run ends it. The parameters are taken by value because the coroutine
// is spawned detached and outlives the loop variables it was started from.
asio::awaitable<void> manage_port(Endpoint ep, std::uint16_t port, ip::address local_ip, Options opts,
                                  hv::http::Client client) {
  for (;;) {
    try {
      hv::http::Request req;
      req.method = "POST";
      req.url = ep.control_url;
      // The SOAPAction value carries its own double quotes around type and action, and its type
      // must be the one used as namespace in the body.
      req.headers = {{"Content-Type", "text/xml"}, {"SOAPAction", "\"" + ep.service_type + "#AddPortMapping\""}};
      req.body = add_port_mapping_body(ep.service_type, port, local_ip, opts.lease_duration);
      req.timeout = std::chrono::seconds(10);
      req.max_body_bytes = 64 * 1024;
      auto r = co_await http_send(client, req);
      // A transport failure has no response to look at, so it is turned into an Error before the
      // status is read.
      if (!r) throw Error("error sending", std::make_shared<Error>(r.error().message));
      log::trace(kTarget, "AddPortMapping response",
                 {{"status", std::to_string(r.response().status)}, {"text", r.response().body}});
      if (r.response().status < 200 || r.response().status > 299)
        throw Error("failed port forwarding: " + std::to_string(r.response().status));
      log::debug(kTarget, "successfully port forwarded", {{"local_ip", local_ip.to_string()}, {"port", std::to_string(port)}});
    } catch (const Error& e) {
      log::warn(kTarget, "failed to forward port: " + e.chain());
    }
    // Reached after success and failure alike, so a failed attempt is tried again after the same
    // pause. With the default lease of 60 s a renewal starts about every 30 s, which leaves half
    // the lease for a slow or failed one.
    co_await sleep_for(opts.lease_duration / 2);
  }
}
}  // namespace

std::string ssdp_search_request(const Options& opts) {
  return "M-SEARCH * HTTP/1.1\r\n"
         "Host: 239.255.255.250:1900\r\n"
         "Man: \"ssdp:discover\"\r\n"
         "MX: " + std::to_string(opts.max_answer_delay) + "\r\n"
         "ST: " + opts.search_target + "\r\n"
         "\r\n";
}

// Walks the answer line by line and returns the first Location value, trimmed; the header name is
// matched without regard to case.
std::string ssdp_parse_location(std::string_view response) {
  auto eol = response.find("\r\n");
  std::string_view status = response.substr(0, eol);
  if (!hv::text::istarts_with(status, "HTTP/1.") || status.find(" 200") == std::string_view::npos)
    throw Error("not an SSDP answer");
  // `eol` is relative to what is left of `response`, so the prefix is cut before the next search.
  // A last line without CRLF is still examined: `eol` is then npos, substr takes the rest, and the
  // loop ends afterwards.
  while (eol != std::string_view::npos) {
    response.remove_prefix(eol + 2);
    eol = response.find("\r\n");
    std::string_view line = response.substr(0, eol);
    if (hv::text::istarts_with(line, "location:")) {
      // 9 is the length of "location:". An empty value leaves the loop and is reported as a
      // missing header.
      auto v = hv::text::trim(line.substr(9));
      if (v.empty()) break;
      return std::string(v);
    }
  }
  throw Error("missing location header");
}

std::string url_host(std::string_view url) {
  // Other schemes, https included, give an empty host, which callers treat as an unusable URL.
  if (!hv::text::istarts_with(url, "http://")) return {};
  auto rest = url.substr(7);
  auto end = rest.find_first_of("/?#");
  auto auth = rest.substr(0, end);
  // User info before the host is refused, not skipped, so such a URL counts as having no host.
  if (auth.find('@') != std::string_view::npos) return {};
  if (!auth.empty() && auth.front() == '[') {
    // "[fe80::1]:80" has its closing bracket at 8, so seven characters from 1 give "fe80::1". An
    // unclosed bracket gives an empty host.
    auto close = auth.find(']');
    return close == std::string_view::npos ? std::string() : std::string(auth.substr(1, close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

// Turns a control URL from a description into an absolute http URL. The order of the cases
// matters: absolute references first, then other schemes are refused, then "//host" before
// "/path", since both begin with a slash.
std::string resolve_url(std::string_view base, std::string_view ref) {
  if (ref.empty()) throw Error("bad control url", std::make_shared<Error>("empty URL"));
  if (hv::text::istarts_with(ref, "http://")) {
    if (url_host(ref).empty()) throw Error("bad control url", std::make_shared<Error>("no host"));
    return std::string(ref);
  }
  if (ref.find("://") != std::string_view::npos)
    throw Error("bad control url", std::make_shared<Error>("unsupported scheme"));
  std::string origin = origin_of(base);
  if (origin.empty() || url_host(base).empty()) throw Error("bad control url", std::make_shared<Error>("bad base"));
  if (ref.substr(0, 2) == "//") return "http:" + std::string(ref);
  if (ref.front() == '/') return origin + std::string(ref);
  std::string_view path = base.substr(origin.size());
  // Query and fragment go first, or a slash inside them would be taken for the end of the
  // directory.
  path = path.substr(0, path.find_first_of("?#"));
  auto slash = path.rfind('/');
  // The base's last path segment is replaced: "/a/desc.xml" leaves "/a/", so "ctl" becomes origin
  // + "/a/ctl". A base without a path counts as "/". Dot segments in the reference stay as
  // written.
  std::string dir = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
  return origin + dir + std::string(ref);
}

std::vector<Endpoint> services_collect(std::string_view xml, std::string_view location,
                                       const std::vector<std::string_view>& types) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(xml.data(), xml.size());
  // The excerpt is cut at 200 characters so that a large description does not fill the log.
  if (!res) throw Error("failed to parse this XML: " + std::string(xml.substr(0, 200)) + ". Error: " + res.description());
  auto device = doc.child("root").child("device");
  if (!device) throw Error("failed to parse this XML: " + std::string(xml.substr(0, 200)) + ". Error: no root device");
  std::vector<Endpoint> out;
  collect(device, location, types, out);
  return out;
}

std::vector<Endpoint> wan_ip_services_collect(std::string_view xml, std::string_view location) {
  return services_collect(xml, location, {kWanIpConnection1});
}

ip::address local_ip_for_gateway(const ip::address& gateway, const std::vector<NetInterface>& ifaces) {
  ip::address gw = ip_to_canonical(gateway);
  bool link_local = gw.is_v6() && gw.to_v6().is_link_local();
  for (const auto& itf : ifaces) {
    for (const auto& a : itf.addrs) {
      if (a.addr == gw || in_prefix(gw, a.addr, a.prefix_len)) {
        // Link-local prefixes repeat on many interfaces, so the prefix alone does not tell which
        // link is meant. A scope id settles it by interface index; without one the first match
        // stands.
        if (link_local && gw.to_v6().scope_id() != 0 && gw.to_v6().scope_id() != itf.index) continue;
        return a.addr;
      }
    }
  }
  throw Error("can't determine local IP relative to " + gw.to_string(),
              std::make_shared<Error>("couldn't find a local ip address"));
}

// External and internal port are the same number. Values go in unescaped; the service type that
// port_forwarder_run hands down has already been matched against kWanIpConnection1.
std::string add_port_mapping_body(std::string_view service_type, std::uint16_t port, const ip::address& local_ip,
                                  std::chrono::seconds lease) {
  std::string p = std::to_string(port);
  std::string s;
  s += "<?xml version=\"1.0\"?>\r\n";
  s += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  s += "<u:AddPortMapping xmlns:u=\"" + std::string(service_type) + "\">";
  s += "<NewRemoteHost></NewRemoteHost>";
  s += "<NewExternalPort>" + p + "</NewExternalPort>";
  s += "<NewProtocol>TCP</NewProtocol>";
  s += "<NewInternalPort>" + p + "</NewInternalPort>";
  s += "<NewInternalClient>" + local_ip.to_string() + "</NewInternalClient>";
  s += "<NewEnabled>1</NewEnabled>";
  s += "<NewPortMappingDescription>" + std::string(kMappingDescription) + "</NewPortMappingDescription>";
  s += "<NewLeaseDuration>" + std::to_string(lease.count()) + "</NewLeaseDuration>";
  s += "</u:AddPortMapping></s:Body></s:Envelope>";
  return s;
}

asio::awaitable<std::vector<std::string>> ssdp_search(const Options& opts, const std::optional<BindDevice>& device) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket sock(ex, asio::ip::udp::v4());
  if (device) bind_device_apply(*device, sock.native_handle(), false);
  // Port 0 takes a free port; the answers come back to it as the sender of the search.
  sock.bind({asio::ip::address_v4::any(), 0});
  sock.set_option(asio::ip::multicast::hops(2));
  const std::string req = ssdp_search_request(opts);
  // One copy out of every interface with an IPv4 address, so that every
  // local network is searched, not only the default route's.
  std::size_t sent = 0;
  if (auto ifaces = list_net_interfaces()) {
    for (const auto& itf : *ifaces) {
      if (device && itf.index != device->index) continue;
      for (const auto& a : itf.addrs) {
        if (!a.addr.is_v4()) continue;
        boost::system::error_code ec;
        // The outgoing interface is a state of the socket, so it is set again before each send. An
        // address that refuses it is passed over and the others still get their copy.
        sock.set_option(asio::ip::multicast::outbound_interface(a.addr.to_v4()), ec);
        if (ec) continue;
        sock.send_to(asio::buffer(req), kSsdpGroup, 0, ec);
        if (!ec) ++sent;
      }
    }
  }
  // No interface took a copy, so the system picks the route. This overload throws, and the caller
  // then logs the round as failed.
  if (sent == 0) sock.send_to(asio::buffer(req), kSsdpGroup);

  std::vector<std::string> found;
  std::set<std::string> seen;
  // One fixed deadline for the whole search: after an answer at 3 s of 10 the next wait gets 7, so
  // a stream of answers cannot prolong it.
  auto deadline = std::chrono::steady_clock::now() + opts.listen_time;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto buf = std::make_shared<std::array<char, 2048>>();
    auto from = std::make_shared<asio::ip::udp::endpoint>();
    auto n = co_await with_timeout(left, sock.async_receive_from(asio::buffer(*buf), *from, asio::use_awaitable));
    if (!n) break;
    std::string_view text(buf->data(), *n);
    std::string location;
    try {
      location = ssdp_parse_location(text);
    } catch (const Error& e) {
      log::warn(kTarget, "failed to parse SSDP response: " + e.chain(), {{"response", std::string(text)}});
      continue;
    }
    // The description is read only from the host that answered.
    boost::system::error_code ec;
    // Only a literal address parses here; a host name or an empty host sets `ec` and the answer is
    // ignored.
    auto host = asio::ip::make_address(url_host(location), ec);
    if (ec || ip_to_canonical(host) != ip_to_canonical(from->address())) {
      log::debug(kTarget, "ignoring SSDP answer whose location is not its sender",
                 {{"location", location}, {"from", from->address().to_string()}});
      continue;
    }
    // Duplicates are dropped before the limit is checked, so repeated answers from one gateway do
    // not use up places.
    if (!seen.insert(location).second) continue;
    if (found.size() >= opts.max_gateways) continue;
    found.push_back(std::move(location));
  }
  log::debug(kTarget, "discovered " + std::to_string(found.size()) + " endpoints");
  co_return found;
}

asio::awaitable<void> port_forwarder_run(std::vector<std::uint16_t> ports, Options opts,
                                         std::optional<BindDevice> device, hv::http::Client client,
                                         CancellationToken token) {
  // The coroutine starts when awaited, so the error reaches the awaiting code and not the plain
  // call.
  if (ports.empty()) throw Error("empty ports");
  auto ex = co_await asio::this_coro::executor;
  // Control URLs that already have their renewal tasks. It outlives the rounds, or each new search
  // would spawn a second set for the same gateway.
  std::set<std::string> handled;
  for (;;) {
    std::vector<std::string> locations;
    try {
      locations = co_await ssdp_search(opts, device);
    } catch (...) {
      log::warn(kTarget, "failed to run SSDP/UPNP discovery: " + current_error()->chain());
    }
    for (const auto& location : locations) {
      std::vector<Endpoint> endpoints;
      try {
        hv::http::Request req;
        req.url = location;
        req.timeout = std::chrono::seconds(10);
        req.max_body_bytes = opts.max_description_bytes;
        auto r = co_await http_send(client, req);
        if (!r) throw Error("failed to send GET request", std::make_shared<Error>(r.error().message));
        if (r.response().status < 200 || r.response().status > 299)
          throw Error("failed to read response body",
                      std::make_shared<Error>("status " + std::to_string(r.response().status)));
        endpoints = wan_ip_services_collect(r.response().body, location);
      } catch (const Error& e) {
        log::debug(kTarget, "error parsing endpoint: " + e.chain());
        // Skips this description for now; the next search may offer it again.
        continue;
      }
      for (const auto& ep : endpoints) {
        if (handled.count(ep.control_url)) {
          log::debug(kTarget, "already spawned for " + ep.control_url);
          continue;
        }
        ip::address local;
        try {
          boost::system::error_code ec;
          auto gw = asio::ip::make_address(url_host(ep.control_url), ec);
          if (ec) throw Error("can't determine local IP relative to " + ep.control_url,
                              std::make_shared<Error>("couldn't find a local ip address"));
          auto ifaces = list_net_interfaces();
          local = local_ip_for_gateway(gw, ifaces ? *ifaces : std::vector<NetInterface>{});
        } catch (const Error& e) {
          log::warn(kTarget, "failed to determine local IP for endpoint at " + ep.control_url + ": " + e.chain());
          continue;
        }
        // Marked only once a local address is known, so an endpoint that failed above is tried
        // again in the next round.
        handled.insert(ep.control_url);
        for (auto port : ports)
          asio::co_spawn(ex, with_cancel(token, manage_port(ep, port, local, opts, client)), asio::detached);
      }
    }
    co_await sleep_for(opts.search_interval);
  }
}

}  // namespace hv::engine::upnp
