#include "src/upnp/port_check.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/http/client.h"
#include "base/http/profiles.h"
#include "base/text/text.h"
#include "base/log/log.h"
#include "engine/upnp/upnp.h"
#include "src/upnp/xml/xml.h"

namespace hv::upnp {

namespace asio = boost::asio;
namespace eu = hv::engine::upnp;

namespace {

constexpr std::size_t kMaxBody = 256 * 1024;

}  // namespace

std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name) {
  auto v = hv::upnp::xml::xml_element_text_or_empty(xml, name);
  if (!v) return std::nullopt;
  return std::string(*v);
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
  // Every gateway device, so that WANPPPConnection routers answer too.
  eu::Options opts;
  opts.search_target = std::string(eu::kInternetGatewayDevice1);
  opts.max_answer_delay = 1;
  opts.listen_time = std::chrono::seconds(2);
  opts.max_gateways = 8;
  const std::optional<hv::engine::BindDevice> any_device;
  asio::io_context io;
  auto found = asio::co_spawn(io, eu::ssdp_search(opts, any_device), asio::use_future);
  io.run();
  try {
    return found.get();
  } catch (const std::exception& e) {
    hv::log::line("upnp", std::string("gateway search failed: ") + e.what());
  } catch (...) {
    hv::log::line("upnp", "gateway search failed");
  }
  return {};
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
