#include "src/upnp/port_check.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <memory>

#include "base/http/client.h"
#include "base/http/profiles.h"
#include "base/text/text.h"
#include "src/net_route/net_route.h"
#include "base/log/log.h"
#include "base/utf8/utf8.h"

namespace hv::upnp {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr const char* kSearchTarget = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr const char* kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kWanPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
constexpr std::size_t kMaxGateways = 8;
constexpr std::size_t kMaxBody = 256 * 1024;

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Position of an opening tag "<name" or "<prefix:name" followed by ">", "/"
// or white space, from `from`; npos when none.
std::size_t find_open(std::string_view xml, std::string_view name, std::size_t from, std::size_t* tag_end) {
  for (std::size_t lt = xml.find('<', from); lt != std::string_view::npos; lt = xml.find('<', lt + 1)) {
    std::size_t p = lt + 1;
    if (p < xml.size() && (xml[p] == '/' || xml[p] == '?' || xml[p] == '!')) continue;
    std::size_t q = p;
    while (q < xml.size() && !space(xml[q]) && xml[q] != '>' && xml[q] != '/') ++q;
    std::string_view full = xml.substr(p, q - p);
    auto colon = full.rfind(':');
    std::string_view local = colon == std::string_view::npos ? full : full.substr(colon + 1);
    if (local != name) continue;
    auto gt = xml.find('>', q);
    if (gt == std::string_view::npos) return std::string_view::npos;
    if (tag_end) *tag_end = gt + 1;
    return lt;
  }
  return std::string_view::npos;
}

// The host part of an http URL (brackets kept off IPv6), or empty.
std::string url_host(std::string_view url) {
  auto s = url.find("://");
  if (s == std::string_view::npos) return {};
  auto rest = url.substr(s + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name) {
  std::size_t body = 0;
  auto open = find_open(xml, name, 0, &body);
  if (open == std::string_view::npos) return std::nullopt;
  if (xml[body - 2] == '/') return std::string();
  for (std::size_t lt = xml.find("</", body); lt != std::string_view::npos; lt = xml.find("</", lt + 2)) {
    auto gt = xml.find('>', lt);
    if (gt == std::string_view::npos) return std::nullopt;
    std::string full(hv::text::trim(xml.substr(lt + 2, gt - lt - 2)));
    auto colon = full.rfind(':');
    if ((colon == std::string::npos ? full : full.substr(colon + 1)) == name)
      return std::string(hv::text::trim(xml.substr(body, lt - body)));
  }
  return std::nullopt;
}

std::vector<std::string_view> xml_element_blocks(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t end = 0;
  for (auto p = find_open(xml, name, 0, &end); p != std::string_view::npos; p = find_open(xml, name, end, &end))
    out.push_back(xml.substr(p));
  return out;
}

std::optional<std::string> ssdp_header_value(std::string_view response, std::string_view name) {
  std::size_t pos = 0;
  while (pos < response.size()) {
    auto eol = response.find('\n', pos);
    std::string_view line = response.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && hv::text::iequals(hv::text::trim(line.substr(0, colon)), name))
      return std::string(hv::text::trim(line.substr(colon + 1)));
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return std::nullopt;
}

std::string upnp_resolve_url(std::string_view base, std::string_view ref) {
  if (ref.rfind("http://", 0) == 0 || ref.rfind("https://", 0) == 0) return std::string(ref);
  auto scheme_end = base.find("://");
  if (ref.rfind("//", 0) == 0)
    return std::string(scheme_end == std::string_view::npos ? "http:" : base.substr(0, scheme_end + 1)) +
           std::string(ref);
  std::size_t path_start = scheme_end == std::string_view::npos ? 0 : base.find('/', scheme_end + 3);
  std::string origin(path_start == std::string_view::npos ? base : base.substr(0, path_start));
  if (!ref.empty() && ref.front() == '/') return origin + std::string(ref);
  std::string_view path = path_start == std::string_view::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(ref);
}

std::string soap_port_query_body(std::string_view service_type, std::uint16_t port) {
  return std::string(
             "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
             "<u:GetSpecificPortMappingEntry xmlns:u=\"") +
         std::string(service_type) +
         "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(port) +
         "</NewExternalPort><NewProtocol>TCP</NewProtocol></u:GetSpecificPortMappingEntry></s:Body></s:Envelope>";
}

std::vector<std::string> upnp_gateway_search() {
  asio::io_context io;
  struct Search {
    udp::socket socket;
    std::array<char, 4096> buf{};
    udp::endpoint from;
    std::vector<std::string> found;
    explicit Search(asio::io_context& io) : socket(io) {}
  };
  std::vector<std::unique_ptr<Search>> searches;
  for (const auto& a : hv::net_route::list_net_interfaces()) {
    for (const auto& ip : a.addresses) {
      if (ip.v6) continue;
      boost::system::error_code ec;
      auto addr = asio::ip::make_address_v4(ip.text, ec);
      if (ec) continue;
      auto s = std::make_unique<Search>(io);
      s->socket.open(udp::v4(), ec);
      if (ec) continue;
      s->socket.set_option(udp::socket::reuse_address(true), ec);
      s->socket.bind({addr, 0}, ec);
      if (ec) continue;
      s->socket.set_option(asio::ip::multicast::outbound_interface(addr), ec);
      s->socket.set_option(asio::ip::multicast::hops(4), ec);
      searches.push_back(std::move(s));
    }
  }
  const std::string msg = std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                                      "MX: 1\r\nST: ") + kSearchTarget + "\r\n\r\n";
  const udp::endpoint group(asio::ip::make_address_v4("239.255.255.250"), 1900);
  for (auto& s : searches) {
    boost::system::error_code ec;
    s->socket.send_to(asio::buffer(msg), group, 0, ec);
    if (ec) {
      s->socket.close(ec);
      continue;
    }
    auto* raw = s.get();
    auto receive = std::make_shared<std::function<void()>>();
    *receive = [raw, receive] {
      raw->socket.async_receive_from(asio::buffer(raw->buf), raw->from, [raw, receive](auto err, std::size_t n) {
        if (err) return;
        auto text = hv::utf8::lossy(std::string_view(raw->buf.data(), n));
        if (auto loc = ssdp_header_value(text, "LOCATION")) {
          // A description only from the address that answered.
          if (url_host(*loc) == raw->from.address().to_string() &&
              std::find(raw->found.begin(), raw->found.end(), *loc) == raw->found.end() &&
              raw->found.size() < kMaxGateways)
            raw->found.push_back(*loc);
        }
        (*receive)();
      });
    };
    (*receive)();
  }
  asio::steady_timer deadline(io, std::chrono::seconds(2));
  deadline.async_wait([&](auto) {
    for (auto& s : searches) {
      boost::system::error_code ec;
      s->socket.close(ec);
    }
  });
  io.run();
  std::vector<std::string> out;
  for (auto& s : searches)
    for (auto& l : s->found)
      if (std::find(out.begin(), out.end(), l) == out.end() && out.size() < kMaxGateways) out.push_back(l);
  return out;
}

hv::records::PortStatus upnp_port_check(std::uint16_t port) {
  const auto& client = hv::http::upnp_client();
  auto gateways = upnp_gateway_search();
  hv::log::line("upnp", std::to_string(gateways.size()) + " gateway(s) answered for port " + std::to_string(port));
  std::optional<std::string> last_error;
  for (const auto& location : gateways) {
    hv::http::Request get;
    get.url = location;
    get.timeout = std::chrono::seconds(5);
    get.max_body_bytes = kMaxBody;
    // Only the gateway that answered is asked; a redirect could name any host.
    get.follow_redirects = false;
    auto desc = client.send(get);
    if (!desc) continue;
    const std::string& xml = desc.response().body;
    for (auto block : xml_element_blocks(xml, "service")) {
      auto type = xml_element_text(block, "serviceType");
      if (!type || (*type != kWanIp && *type != kWanPpp)) continue;
      auto ctl = xml_element_text(block, "controlURL");
      if (!ctl) continue;
      const std::string control = upnp_resolve_url(location, *ctl);
      // The control point must be on the gateway that answered, too.
      if (url_host(control) != url_host(location)) continue;
      hv::http::Request post;
      post.method = "POST";
      post.url = control;
      post.timeout = std::chrono::seconds(5);
      post.max_body_bytes = kMaxBody;
      post.follow_redirects = false;
      post.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                      {"SOAPAction", "\"" + *type + "#GetSpecificPortMappingEntry\""}};
      post.body = soap_port_query_body(*type, port);
      auto r = client.send(post);
      if (!r) {
        last_error = r.error().message;
        continue;
      }
      const long st = r.response().status;
      const std::string& body = r.response().body;
      if (st >= 200 && st <= 299) {
        auto c = xml_element_text(body, "NewInternalClient");
        auto p = xml_element_text(body, "NewInternalPort");
        return {"mapped", port, (c ? *c : "?") + ":" + (p ? *p : "?")};
      }
      auto code = xml_element_text(body, "errorCode").value_or("");
      if (code == "714") return {"unmapped", port, std::nullopt};
      auto descr = xml_element_text(body, "errorDescription").value_or("");
      last_error = std::string(hv::text::trim("HTTP " + hv::http::status_line_text(st) + ", UPnP " + code + " " + descr));
    }
  }
  return {"no_router", port, last_error};
}

}  // namespace hv::upnp
