/*
 * Sends blocking HTTP requests through libcurl and returns either a Response or an Error. A Client
 * holds its options and a curl share handle in State; each send creates its own easy handle,
 * attaches the share, and runs the transfer on the calling thread. During the transfer curl calls
 * on_header, on_body and on_progress, which fill or stop the Transfer on send's stack. Afterwards
 * kind_of combines curl's code with the flags those callbacks left to choose the error kind.
 */
#include "base/http/client.h"

#include <curl/curl.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/text/text.h"

namespace hv::http {
namespace {

// A variable that is set but empty counts as unset, so the upper-case name still gets its turn.
std::string env_first(const char* lower, const char* upper) {
  // Reading only; this program never changes its own environment.
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (const char* v = std::getenv(upper); v && *v) return v;
  return {};
}

bool global_ready() {
  // The static runs curl's global setup once, even when several threads build their first client
  // together, and a failure is remembered for the rest of the process.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Bounds on what a server may make us keep besides the body.
constexpr std::size_t kMaxHeaderBytes = 256u << 10;
constexpr std::size_t kMaxHeaders = 1000;
// Idle connections kept in one client's pool, across all hosts.
constexpr long kMaxPooled = 256;

}  // namespace

EnvProxies proxies_from_environment() {
  EnvProxies p;
  p.http = env_first("http_proxy", "HTTP_PROXY");
  p.https = env_first("https_proxy", "HTTPS_PROXY");
  p.all = env_first("all_proxy", "ALL_PROXY");
  p.no_proxy = env_first("no_proxy", "NO_PROXY");
  return p;
}

// The first match wins when a header is repeated. The pointer refers into `headers`, so it lasts
// only while that list is unchanged.
const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (hv::text::iequals(h.name, name)) return &h.value;
  return nullptr;
}

std::optional<std::uint64_t> Response::content_length() const {
  const std::string* v = header("Content-Length");
  // Nineteen digits is the longest length that cannot overflow: 9999999999999999999 is below 2^64,
  // about 1.8e19. A sign, an inner space or a list such as "5, 5" fails the digit test below and
  // gives nullopt.
  if (v == nullptr || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::uint64_t(c - '0');
  }
  return n;
}

// curl keeps the address of this object as the user pointer of the lock callbacks, so a State must
// stay where it was built; Client holds it on the heap for that reason.
struct Client::State {
  ClientOptions options;
  bool available = true;
  CURLSH* share = nullptr;
  // Indexed by curl_lock_data, so each kind of shared data has a mutex of its own.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~State() {
    // The destructor body runs before the members go, so the mutexes still exist if curl locks
    // during the cleanup.
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->locks[data].unlock();
  }

  // The callbacks and their user pointer are installed before any data is shared, and the chain
  // stops at the first refusal. On failure `share` goes back to null, which is what built() and
  // send() test.
  bool build_share() {
    share = curl_share_init();
    if (!share) return false;
    bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &State::lock) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &State::unlock) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
      curl_share_cleanup(share);
      share = nullptr;
    }
    return ok;
  }
};

namespace {

// One transfer's state, reached by the callbacks through their user pointer. `received` never
// exceeds `cap`, and `request` is borrowed for the length of the send. The two flags record why a
// callback refused data, since curl reports both cases with the same code.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  std::size_t cap = 0;
  std::size_t received = 0;
  std::size_t header_bytes = 0;
  bool too_large = false;
  bool aborted = false;
};

// curl calls this once per header line. Returning anything but the full length makes curl fail the
// transfer with CURLE_WRITE_ERROR.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response begins (redirect hop, 1xx): keep only the last one's.
    t->response.headers.clear();
    t->header_bytes = 0;
    auto sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the space is at index 8, and the number is read from index 9 up
    // to the next space: 404.
    if (sp != std::string_view::npos) t->response.status = std::strtol(line.data() + sp + 1, nullptr, 10);
    return len;
  }
  // Both limits apply to one head at a time, because a status line resets the byte count and the
  // list.
  t->header_bytes += len;
  if (t->header_bytes > kMaxHeaderBytes || t->response.headers.size() >= kMaxHeaders) {
    t->too_large = true;
    return 0;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // blank line ends the head
  t->response.headers.push_back(
      {std::string(hv::text::trim(line.substr(0, colon))), std::string(hv::text::trim(line.substr(colon + 1)))});
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // Written as a subtraction so that no sum can overflow; it cannot wrap, as `received` stays
  // within `cap`. With a cap of 100 and 90 received, a piece of 10 passes and one of 11 is refused
  // whole.
  if (len > t->cap - t->received) {
    t->too_large = true;
    return 0;
  }
  t->received += len;
  if (t->request->on_data) {
    // The status line and headers have been parsed by now, so the receiver can look at them with
    // the first piece. In this mode `body` stays empty, yet the cap still counts the streamed
    // bytes.
    if (!t->request->on_data(t->response, std::string_view(data, len))) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->response.body.append(data, len);
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero result makes curl end with CURLE_ABORTED_BY_CALLBACK, which kind_of turns into
  // Cancelled.
  return t->request->stop.stop_requested() ? 1 : 0;
}

ErrorKind kind_of(CURLcode c, const Transfer& t) {
  switch (c) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::Resolve;
    case CURLE_TOO_MANY_REDIRECTS: return ErrorKind::TooManyRedirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return ErrorKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Cancelled;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::BadRequest;
    // Refusals by on_header and on_body both arrive under this code, and the flags tell them
    // apart. Too many or too large headers therefore also come out as BodyTooLarge.
    case CURLE_WRITE_ERROR:
      if (t.too_large) return ErrorKind::BodyTooLarge;
      if (t.aborted) return ErrorKind::Aborted;
      return ErrorKind::Other;
    default: return ErrorKind::Other;
  }
}

// NUL is included because these strings reach curl as C strings, which would be cut there without
// notice.
bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// Owns the easy handle and the header list. curl does not copy the list given to
// CURLOPT_HTTPHEADER, so it has to live until the transfer is over.
struct EasyGuard {
  CURL* easy;
  curl_slist* headers = nullptr;
  ~EasyGuard() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
};

// A URL without "://" gives an empty scheme, and send then picks the proxy meant for http.
std::string_view scheme_of(std::string_view url) {
  auto p = url.find("://");
  return p == std::string_view::npos ? std::string_view{} : url.substr(0, p);
}

}  // namespace

Client::Client(ClientOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (!global_ready()) {
    state_->available = false;
    return;
  }
  if (!state_->build_share()) {
    // A pool-less client with the facility's defaults rather than none.
    state_->options = ClientOptions{};
  }
}

const ClientOptions& Client::options() const { return state_->options; }

// False also for a client that lost only its share handle; such a client can still send, without a
// common pool.
bool Client::built() const { return state_->available && state_->share != nullptr; }

std::optional<std::string> client_options_error(const ClientOptions& o) {
  if (o.user_agent) {
    // The unsigned type matters: bytes from 0x80 up compare as 128 and more and pass, where a
    // signed char would be negative and fall under 0x20.
    for (unsigned char c : *o.user_agent)
      if ((c < 0x20 && c != '\t') || c == 0x7F) return std::string("invalid user agent");
  }
  if (o.local_address) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(*o.local_address, ec);
    if (ec) return "invalid local address " + *o.local_address;
  }
  return std::nullopt;
}

Result Client::get(std::string url) const {
  Request r;
  r.url = std::move(url);
  return send(r);
}

// Method and headers are checked before a handle is made, so a malformed request never reaches the
// network. The per-request settings for body cap, redirects and timeout win over the client's
// options.
Result Client::send(const Request& request) const {
  const State& st = *state_;
  const ClientOptions& o = st.options;
  if (!st.available) return Error{ErrorKind::Unavailable, "HTTP client unavailable"};
  if (has_line_break(request.method) || request.method.empty())
    return Error{ErrorKind::BadRequest, "invalid request method"};
  for (const auto& h : request.headers)
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value) ||
        h.name.find(':') != std::string::npos)
      return Error{ErrorKind::BadRequest, "invalid request header"};

  EasyGuard g{curl_easy_init()};
  if (!g.easy) return Error{ErrorKind::Other, "could not create a transfer"};
  CURL* e = g.easy;

  Transfer t;
  t.request = &request;
  t.cap = request.max_body_bytes.value_or(o.max_body_bytes);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Limits both the first URL and redirect targets to HTTP, so a redirect cannot lead to another
  // of curl's protocols such as file.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Stops curl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (st.share) curl_easy_setopt(e, CURLOPT_SHARE, st.share);
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, kMaxPooled);
  // In seconds: a pooled connection idle for longer than this is not used again.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, request.keep_connection ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects.value_or(o.follow_redirects) ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);
  if (o.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent->c_str());
  std::string local;
  if (o.local_address) {
    // The "host!" prefix makes curl take the text as an address and not as the name of a network
    // interface.
    local = "host!" + *o.local_address;
    curl_easy_setopt(e, CURLOPT_INTERFACE, local.c_str());
  }
  auto timeout = request.timeout ? request.timeout : o.total_timeout;
  // Zero means no limit to curl, so a requested 0 ms is raised to 1 ms, and only an absent timeout
  // is passed as 0.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout ? static_cast<long>(std::max<long long>(timeout->count(), 1)) : 0L);

  // Proxy: the client's own, else the environment's for the URL's scheme.
  // Set explicitly either way, so curl does not read the environment itself.
  std::string proxy;
  if (o.proxy) {
    proxy = *o.proxy;
  } else {
    auto scheme = scheme_of(request.url);
    // The scheme's own variable comes first and the general one fills in: for an https URL with no
    // https proxy set, `all` is used.
    const std::string& by_scheme = hv::text::iequals(scheme, "https") ? o.env_proxies.https : o.env_proxies.http;
    proxy = by_scheme.empty() ? o.env_proxies.all : by_scheme;
    curl_easy_setopt(e, CURLOPT_NOPROXY, o.env_proxies.no_proxy.c_str());
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

  const std::string& m = request.method;
  // HEAD is tested first, so a body given with it is not sent; NOBODY also keeps curl from waiting
  // for a response body.
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST" || request.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    const std::string empty;
    const std::string& b = request.body ? *request.body : empty;
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes; without it curl
    // would measure the text and stop at the first NUL. The copy is needed because `b` may refer
    // to `empty`, which ends with this block.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, b.c_str());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  bool caller_expect = false;
  for (const auto& h : request.headers) {
    if (hv::text::iequals(h.name, "Expect")) caller_expect = true;
    // "Name;" is curl's notation for a header sent with an empty value; "Name:" would instead
    // remove that header. The append copies the text, so `line` may go at the end of each round.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    g.headers = curl_slist_append(g.headers, line.c_str());
  }
  // No 100-continue round trip for larger bodies; small servers stall on it.
  if (!caller_expect) g.headers = curl_slist_append(g.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, g.headers);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // curl leaves the progress callback uncalled by default; without this line a stop request would
  // go unnoticed.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  // Blocks until the transfer ends, with the callbacks running on this thread, so `t` needs no
  // lock.
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (t.too_large) msg = "response larger than allowed";
    // Carries the status into the error when a response head had arrived before the failure, and
    // stays 0 when none had.
    long head = 0;
    if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &head) != CURLE_OK) head = 0;
    return Error{kind_of(rc, t), std::move(msg), head};
  }
  long code = 0;
  // curl's final code replaces the one parsed from the status line, unless curl has none to give.
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code) t.response.status = code;
  char* eff = nullptr;
  // The text belongs to the easy handle, so it is copied into the response before the guard frees
  // that handle. After redirects it is the last URL fetched.
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t.response.effective_url = eff;
  // A member of a local is not moved implicitly; without std::move the whole body would be copied.
  return std::move(t.response);
}

// A scan of the table, so 404 gives "404 Not Found", while a code that is not listed, such as 599,
// gives "599 <unknown status code>".
std::string status_line_text(long code) {
  static const std::pair<long, const char*> known[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [c, r] : known)
    if (c == code) return std::to_string(code) + " " + r;
  return std::to_string(code) + " <unknown status code>";
}

}  // namespace hv::http
