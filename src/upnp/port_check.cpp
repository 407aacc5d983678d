/*
 * Asks the local Internet gateways over UPnP whether an external TCP port is mapped.
 * upnp_port_check first collects description URLs through upnp_gateway_search, which runs one
 * search_from coroutine per interface on a single io_context. It then fetches each description,
 * picks its WAN connection services and posts a SOAP query to them one after another. The first
 * definite answer, mapped or unmapped, ends the check; other failures only leave their text in
 * last_error. The calls block, so the caller's thread waits for the search and for each request.
 */
#include "src/upnp/port_check.h"

#include <algorithm>
#include <array>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/http/client.h"
#include "base/http/profiles.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "base/log/log.h"
#include "engine/upnp/upnp.h"
#include "src/upnp/ssdp/ssdp.h"
#include "src/upnp/xml/xml.h"

namespace hv::upnp {

namespace asio = boost::asio;
namespace eu = hv::engine::upnp;

namespace {

constexpr std::size_t kMaxBody = 256 * 1024;
// A longer datagram is cut to this size, so a header beyond it is not seen.
constexpr std::size_t kSearchReadBytes = 4096;

}  // namespace

// Uses the variant that accepts empty-element tags, so such an element gives an empty string and
// only a missing one gives nothing. The text is copied because the view points into the caller's
// xml.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name) {
  auto v = hv::upnp::xml::xml_element_text_or_empty(xml, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// service_type goes into the namespace unescaped, so it must be plain text; the caller passes one
// of the two WAN service constants.
std::string soap_port_query_body(std::string_view service_type, std::uint16_t port) {
  return std::string(
             "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
             "<u:GetSpecificPortMappingEntry xmlns:u=\"") +
         std::string(service_type) +
         "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(port) +
         "</NewExternalPort><NewProtocol>TCP</NewProtocol></u:GetSpecificPortMappingEntry></s:Body></s:Envelope>";
}

// MX: 1 asks devices to answer within one second, inside the two seconds search_from listens. The
// blank line at the end closes the header block.
std::string gateway_search_request() {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " +
         std::string(eu::kInternetGatewayDevice1) + "\r\n\r\n";
}

namespace {

// The search from one interface: one datagram, then 2 seconds of answers.
asio::awaitable<std::vector<std::string>> search_from(asio::ip::udp::socket sock) {
  std::vector<std::string> found;
  const std::string request = gateway_search_request();
  const asio::ip::udp::endpoint group(asio::ip::make_address_v4("239.255.255.250"), 1900);
  auto [send_ec, sent] = co_await sock.async_send_to(asio::buffer(request), group, asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return found;
  // One fixed deadline for the whole search: the timer is armed again with it on each pass, so a
  // steady stream of answers cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  asio::steady_timer timer(sock.get_executor());
  std::array<char, kSearchReadBytes> buf{};
  for (;;) {
    timer.expires_at(deadline);
    timer.async_wait([&sock](const boost::system::error_code& ec) {
      // A cancelled timer arrives here with an error and must leave the socket alone. On real
      // expiry, cancelling the socket ends the pending receive with an error, which breaks the
      // loop.
      if (!ec) sock.cancel();
    });
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    if (ec) break;  // a receive error or the deadline
    auto location = hv::upnp::ssdp::ssdp_header_value(hv::utf8::lossy(std::string_view(buf.data(), n)), "location");
    // Only a description on the device that answered: an answer must not
    // make us fetch from anyone else.
    if (!location || !hv::upnp::xml::http_url_on_host(*location, from.address().to_string())) continue;
    // A device may answer more than once; its repeated location is kept once.
    if (std::find(found.begin(), found.end(), *location) == found.end()) found.push_back(std::move(*location));
  }
  co_return found;
}

}  // namespace

std::vector<std::string> upnp_gateway_search() {
  asio::io_context io;
  auto sockets = hv::upnp::ssdp::ssdp_bind_sockets(io.get_executor());
  std::vector<std::future<std::vector<std::string>>> searches;
  for (auto& [address, sock] : sockets)
    searches.push_back(asio::co_spawn(io, search_from(std::move(sock)), asio::use_future));
  // Runs all searches interleaved on this thread and returns when the last one ends, so several
  // interfaces still take about two seconds. The futures are ready afterwards and get() does not
  // wait. With no sockets it returns at once.
  io.run();
  std::vector<std::string> gateways;
  for (auto& f : searches) {
    try {
      for (auto& l : f.get())
        if (std::find(gateways.begin(), gateways.end(), l) == gateways.end()) gateways.push_back(std::move(l));
    } catch (const std::exception&) {
      // A search that ended abnormally adds nothing.
    }
  }
  return gateways;
}

hv::records::PortStatus upnp_port_check(std::uint16_t port) {
  const auto& client = hv::http::upnp_client();
  auto gateways = upnp_gateway_search();
  hv::log::line("upnp", std::to_string(gateways.size()) + " gateway(s) answered for port " + std::to_string(port));
  std::optional<std::string> last_error;
  // Gateways are tried in the order found. One whose description cannot be fetched is skipped
  // without touching last_error.
  for (const auto& location : gateways) {
    hv::http::Request get;
    get.url = location;
    get.timeout = std::chrono::seconds(5);
    get.max_body_bytes = kMaxBody;
    // Only the gateway that answered is asked; a redirect could name any host.
    get.follow_redirects = false;
    auto desc = client.send(get);
    if (!desc) continue;
    for (const auto& service : hv::upnp::xml::description_services(location, desc.response().body)) {
      const std::string& type = service.type;
      if (type != eu::kWanIpConnection1 && type != eu::kWanPppConnection1) continue;
      // The control point must be on the gateway that answered, too.
      if (!hv::upnp::xml::http_url_on_host(service.control_url, hv::upnp::xml::url_host(location))) continue;
      hv::http::Request post;
      post.method = "POST";
      post.url = service.control_url;
      post.timeout = std::chrono::seconds(5);
      post.max_body_bytes = kMaxBody;
      post.follow_redirects = false;
      // The action header has to name the same service type and action as the body.
      post.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                      {"SOAPAction", "\"" + type + "#GetSpecificPortMappingEntry\""}};
      post.body = soap_port_query_body(type, port);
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
        // A missing element becomes a question mark: client nas without a port reads nas:?.
        return {"mapped", port, (c ? *c : "?") + ":" + (p ? *p : "?")};
      }
      auto code = xml_element_text(body, "errorCode").value_or("");
      // This code is the gateway's definite no, so the search stops here instead of asking the
      // next service.
      if (code == "714") return {"unmapped", port, std::nullopt};
      auto descr = xml_element_text(body, "errorDescription").value_or("");
      last_error = std::string(hv::text::trim("HTTP " + hv::http::status_line_text(st) + ", UPnP " + code + " " + descr));
    }
  }
  // Reached with an empty last_error when no gateway answered or none offered a usable service.
  return {"no_router", port, last_error};
}

}  // namespace hv::upnp
