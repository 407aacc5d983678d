#pragma once
// UPnP actions as SOAP requests: the one place that builds them, posts them
// and turns the answer into the response text or an error message.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace hv::dlna {

inline constexpr std::string_view kAvTransport = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr std::string_view kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";
inline constexpr std::string_view kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";

// The response body, or the error message.
struct SoapResult {
  std::optional<std::string> body;
  std::string error;
  explicit operator bool() const { return body.has_value(); }
};

std::string soap_envelope(std::string_view service, std::string_view action, std::string_view args);
std::string protocol_info_envelope();
// "{action}: HTTP {status line}, UPnP error {code} {description}".
std::string soap_fault_text(std::string_view action, long status, std::string_view body);

boost::asio::awaitable<SoapResult> dlna_soap_call(std::string control_url, std::string service, std::string action,
                                                  std::string args, std::stop_token stop = {});
// The Sink text of GetProtocolInfo, whatever the status; nothing on failure.
boost::asio::awaitable<std::optional<std::string>> dlna_get_protocol_info(std::string control_url,
                                                                          std::stop_token stop = {});

}  // namespace hv::dlna
