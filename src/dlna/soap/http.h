#pragma once
// The one HTTP client of the DLNA code and the requests it makes: what a
// renderer sends back is capped, redirects are never followed (a device
// must not send us elsewhere), and bodies are decoded by their charset.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "src/dlna/xml_names.h"

namespace hv::dlna {

// Descriptions, service descriptions and SOAP answers are never larger.
inline constexpr std::size_t kMaxDlnaBody = 1u << 20;

// Created on first use, kept for the life of the process; its user agent
// names this system ("linux/1.0 UPnP/1.0 Halvane/...").
const hv::http::Client& dlna_http_client();

struct HttpAnswer {
  long status = 0;
  std::string body;  // decoded to UTF-8
  bool body_failed = false;  // the head came, the body did not
};
struct HttpOutcome {
  std::optional<HttpAnswer> answer;
  std::string error;  // when no answer came, or its body broke off
};

// Text in the charset the Content-Type names, as UTF-8 (invalid bytes
// replaced); UTF-8 when it names none or one the web's encodings lack.
std::string decode_charset(std::string_view bytes, std::string_view content_type);

boost::asio::awaitable<HttpOutcome> dlna_http(hv::http::Request req, std::stop_token stop = {});

// GET of the LOCATION (5 s), read into a record; the client's error text on
// failure. The renderer's name is registered as a diagnostics secret.
boost::asio::awaitable<std::optional<DeviceDescription>> dlna_fetch_description(std::string location,
                                                                                std::string* error = nullptr,
                                                                                std::stop_token stop = {});

}  // namespace hv::dlna
