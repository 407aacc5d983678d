#pragma once
// HTTP client on libcurl. A Client is a cheap shared handle: copies share one
// connection pool (and DNS and TLS-session caches), so requests to the same
// host reuse idle connections. Requests are synchronous and may run on any
// thread concurrently; callers on the async runtime run them on the blocking
// pool and cancel them through Request::stop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hv::http {

struct Header {
  std::string name;
  std::string value;
};

// Proxies taken from the standard environment variables. Empty texts mean
// "none". Read once when a client is built.
struct EnvProxies {
  std::string http;      // http_proxy / HTTP_PROXY
  std::string https;     // https_proxy / HTTPS_PROXY
  std::string all;       // all_proxy / ALL_PROXY
  std::string no_proxy;  // no_proxy / NO_PROXY
};
EnvProxies proxies_from_environment();

struct ClientOptions {
  std::optional<std::string> user_agent;
  // From the start of the request until the whole body is read; none = unbounded.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool follow_redirects = true;
  long max_redirects = 10;
  // A proxy chosen for this client ("http://host:port", "socks5://...",
  // "socks5h://...", credentials in the URL allowed). When set, the
  // environment is not consulted.
  std::optional<std::string> proxy;
  EnvProxies env_proxies;
  // Default cap on a response body; a request may lower or raise it.
  std::size_t max_body_bytes = 64u << 20;
  // The local IP address every connection leaves from; none: the system's.
  std::optional<std::string> local_address;
};

// Response head as it is known while the body streams in.
struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response only
  std::string body;             // empty when Request::on_data took the body
  std::string effective_url;    // after redirects, if any were followed

  // First header of that name (ASCII case-insensitive), or null.
  const std::string* header(std::string_view name) const;
  // Content-Length when it is a plain decimal number.
  std::optional<std::uint64_t> content_length() const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent when present (also for GET)
  // Applies instead of the client's total time-out.
  std::optional<std::chrono::milliseconds> timeout;
  // Overrides ClientOptions::max_body_bytes.
  std::optional<std::size_t> max_body_bytes;
  // Overrides ClientOptions::follow_redirects.
  std::optional<bool> follow_redirects;
  // When set, the body is handed over chunk by chunk instead of being kept;
  // returning false ends the transfer with ErrorKind::Aborted. The cap still
  // applies to the bytes handed over.
  std::function<bool(const Response& head, std::string_view chunk)> on_data;
  // Requested stop ends the transfer (within about a second) with
  // ErrorKind::Cancelled.
  std::stop_token stop;
  // False: the connection is closed once the answer is in. For requests
  // made minutes apart, whose pooled connection would only sit idle, and
  // half closed once the server hung up, until the next one.
  bool keep_connection = true;
};

enum class ErrorKind {
  Timeout,
  Connect,
  Resolve,
  TooManyRedirects,
  Tls,
  BodyTooLarge,
  Cancelled,
  Aborted,
  BadRequest,  // malformed URL, unsupported scheme
  Unavailable, // the HTTP facility could not start at all
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  // The status of a response head that had arrived before the transfer
  // failed (its body broke off); 0 when none had.
  long status = 0;
};

class Result {
 public:
  Result(Response r) : v_(std::move(r)) {}
  Result(Error e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Response& response() { return std::get<0>(v_); }
  const Response& response() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<Response, Error> v_;
};

// Why a client cannot be built with these options (a user agent that is not
// a header value, a local address that is not an IP address); none when it
// can.
std::optional<std::string> client_options_error(const ClientOptions& options);

// "<code> <reason phrase>", "<code> <unknown status code>" for codes
// without a standard phrase.
std::string status_line_text(long code);

class Client {
 public:
  // Builds a client; if building fails a client with the facility's defaults
  // (no user agent, no time-out, redirects followed) is returned instead.
  explicit Client(ClientOptions options = {});

  Result send(const Request& request) const;
  Result get(std::string url) const;

  const ClientOptions& options() const;
  // False when the client fell back to the facility's defaults (or has
  // none), so that its options do not apply.
  bool built() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hv::http
