#include "src/dlna/soap/soap.h"

#include "base/http/client.h"
#include "src/dlna/soap/http.h"
#include "src/dlna/xml_names.h"

namespace hv::dlna {
namespace {

constexpr std::string_view kEnvelopeHead =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";

// The SOAPAction value needs its own double quotes around service#action, as in
// "urn:schemas-upnp-org:service:AVTransport:1#Play".
hv::http::Request soap_post(std::string url, std::string_view service, std::string_view action, std::string body,
                            std::chrono::milliseconds timeout) {
  hv::http::Request post;
  post.method = "POST";
  post.url = std::move(url);
  post.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                  {"SOAPAction", "\"" + std::string(service) + "#" + std::string(action) + "\""}};
  post.body = std::move(body);
  post.timeout = timeout;
  return post;
}

}  // namespace

// Inserts args as they are, so the caller must pass well-formed XML elements with their text
// already escaped. InstanceID is fixed at 0 and comes first; args must not repeat it.
std::string soap_envelope(std::string_view service, std::string_view action, std::string_view args) {
  std::string out(kEnvelopeHead);
  out += "<u:";
  out += action;
  out += " xmlns:u=\"";
  out += service;
  out += "\"><InstanceID>0</InstanceID>";
  out += args;
  out += "</u:";
  out += action;
  out += "></s:Body></s:Envelope>";
  return out;
}

// GetProtocolInfo takes no arguments, not even InstanceID, so soap_envelope cannot build it.
std::string protocol_info_envelope() {
  return std::string(kEnvelopeHead) + "<u:GetProtocolInfo xmlns:u=\"" + std::string(kConnectionManager) +
         "\"/></s:Body></s:Envelope>";
}

// A reply that is not a UPnP fault still gives a usable message: a missing code becomes "?" and a
// missing description is left blank.
std::string soap_fault_text(std::string_view action, long status, std::string_view body) {
  auto code = xml_element_text(body, "errorCode");
  auto descr = xml_element_text(body, "errorDescription");
  return std::string(action) + ": HTTP " + hv::http::status_line_text(status) + ", UPnP error " +
         std::string(code ? *code : "?") + " " + std::string(descr ? *descr : "");
}

// The parameters are taken by value because the coroutine outlives the call expression; views of a
// caller's temporaries could dangle across the await.
boost::asio::awaitable<SoapResult> dlna_soap_call(std::string control_url, std::string service, std::string action,
                                                  std::string args, std::stop_token stop) {
  auto req = soap_post(control_url, service, action, soap_envelope(service, action, args), std::chrono::seconds(8));
  SoapResult out;
  if (!control_url.starts_with("http://")) {
    out.error = action + ": not an http URL";
    co_return out;
  }
  HttpOutcome got = co_await dlna_http(std::move(req), stop);
  if (!got.answer) {
    out.error = action + ": " + got.error;
    co_return out;
  }
  // Only the status decides success. A 200 whose body broke off therefore succeeds with an empty
  // text, since the renderer did accept the action.
  if (got.answer->status >= 200 && got.answer->status <= 299) {
    out.body = std::move(got.answer->body);
    co_return out;
  }
  out.error = soap_fault_text(action, got.answer->status, got.answer->body);
  co_return out;
}

boost::asio::awaitable<std::optional<std::string>> dlna_get_protocol_info(std::string control_url,
                                                                          std::stop_token stop) {
  if (!control_url.starts_with("http://")) co_return std::nullopt;
  auto req = soap_post(control_url, kConnectionManager, "GetProtocolInfo", protocol_info_envelope(),
                       std::chrono::seconds(5));
  HttpOutcome got = co_await dlna_http(std::move(req), stop);
  // Unlike an action, this query is useless without its body, so a broken-off one counts as
  // failure.
  if (!got.answer || got.answer->body_failed) co_return std::nullopt;
  auto sink = xml_element_text(got.answer->body, "Sink");
  // A reply without a Sink element ends the same way as a failed request.
  if (!sink) co_return std::nullopt;
  co_return std::string(*sink);
}

}  // namespace hv::dlna
