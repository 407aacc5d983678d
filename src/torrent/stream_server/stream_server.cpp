#include "src/torrent/stream_server/stream_server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <limits>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include "src/media/util/stream.h"
#include "base/log/log.h"

namespace hv::torrent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Each read of a torrent hops to the disk threads and back, and each chunk
// is one send: larger chunks make fewer of both. A read stops at a piece's
// end anyway, so more than the usual large piece gains little. Two of them
// per connection.
constexpr std::size_t kChunk = 4 * 1024 * 1024;

// Decimal with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return true;
}

StreamResponse empty(unsigned status) {
  StreamResponse r;
  r.status = status;
  return r;
}

}  // namespace

std::optional<StreamRequest> route_stream_target(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> parts;
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos || parts.size() == 4) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.size() < 3 || parts[0] != "t") return std::nullopt;
  auto index = parse_index(parts[2]);
  if (!index) return std::nullopt;
  StreamRequest req;
  req.info_hash = std::string(parts[1]);
  // The page writes hashes as the torrent gave them; the torrents are kept by the lower-case form.
  const bool hex = req.info_hash.size() == 40 &&
                   req.info_hash.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex) req.refused = 400;
  for (char& c : req.info_hash)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  req.index = *index;
  if (parts.size() > 3) req.name = std::string(parts[3]);
  return req;
}

asio::awaitable<StreamResponse> serve_torrent_stream(const StreamRequest& req, StreamSource& source) {
  if (req.refused != 0) co_return empty(req.refused);
  StreamOpen opened = co_await source.open(req.info_hash, req.index);
  if (!opened.reader) {
    hv::log::line("torrent", opened.stage + " " + req.info_hash + "/" + std::to_string(req.index) +
                                 " failed: " + opened.error);
    co_return empty(opened.missing ? 404 : 503);
  }
  const std::uint64_t total = opened.reader->length();
  StreamResponse res;
  res.headers = {{"Accept-Ranges", "bytes"},
                 {"Content-Type", std::string(hv::media::mime_for_extension(req.name))},
                 {"transferMode.dlna.org", "Streaming"},
                 {"contentFeatures.dlna.org", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"}};
  const auto range = hv::http_serve::answer_range(req.range, total);
  if (range.status == 416) {
    StreamResponse bad = empty(416);
    bad.headers = {{"Content-Range", range.content_range}};
    co_return bad;
  }
  res.status = range.status;
  if (range.status == 206) res.headers.emplace_back("Content-Range", range.content_range);
  const std::uint64_t first = range.first;
  const std::uint64_t length = range.length;
  res.headers.emplace_back("Content-Length", std::to_string(length));
  res.length = length;
  if (req.head) co_return res;
  if (first > 0) {
    try {
      opened.reader->seek(first);
    } catch (const std::exception&) {
      co_return empty(500);
    }
  }
  res.body = std::move(opened.reader);
  co_return res;
}

namespace {

using Clock = std::chrono::steady_clock;

// One served connection as the accept loop sees it. `stream` is touched
// only on the connection's strand; the rest under the server's mutex.
struct Connection {
  asio::any_io_executor strand;
  beast::tcp_stream* stream = nullptr;
  // What the connection waits for, in the order they are closed to make room:
  // the client's request head, the client taking body bytes, then the
  // server's own data (a piece still downloading is not the client's fault).
  enum class Phase { head, client_reads, data } phase = Phase::head;
  Clock::time_point since;  // the wait began
  bool evicted = false;
  int fd = -1;  // the socket's, while it is open
};

// Whether a connection waiting for its head has bytes the server has not
// read yet: a client that sent its request at once, only not read so far.
bool has_unread_bytes(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

struct StreamServer::Impl {
  explicit Impl(const asio::any_io_executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  std::shared_ptr<StreamSource> source;
  StreamServerLimits limits;
  std::string host;  // "127.0.0.1:<port>"
  std::atomic<std::size_t> active{0};
  std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;

  void mark(Connection& c, Connection::Phase phase) {
    std::lock_guard lock(mutex);
    c.phase = phase;
    c.since = Clock::now();
  }

  // Makes room for one more: the connection that waits the longest, those
  // waiting for a request head first, then those whose client takes no
  // bytes. Local clients that only hold slots thus cannot keep the player out.
  // Among those waiting for a head, the silent go before any whose request
  // is already there unread: under a storm of reconnects the player's
  // request would otherwise be closed before the server got to it.
  void evict_one() {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(mutex);
      std::size_t live = 0;
      for (auto& c : connections)
        if (!c->evicted) ++live;
      if (live < limits.max_connections) return;
      bool victim_has_bytes = false;
      for (auto& c : connections) {
        if (c->evicted) continue;
        const bool has_bytes = c->phase == Connection::Phase::head && has_unread_bytes(c->fd);
        if (!victim || c->phase < victim->phase ||
            (c->phase == victim->phase &&
             (has_bytes < victim_has_bytes || (has_bytes == victim_has_bytes && c->since < victim->since)))) {
          victim = c;
          victim_has_bytes = has_bytes;
        }
      }
      if (!victim) return;
      victim->evicted = true;
    }
    asio::post(victim->strand, [victim] {
      if (victim->stream == nullptr) return;
      beast::error_code ec;
      victim->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      victim->stream->socket().close(ec);
    });
  }
};

namespace {

struct ConnectionSlot {
  ConnectionSlot(StreamServer::Impl& i, std::shared_ptr<Connection> c) : impl(i), conn(std::move(c)) {}
  ~ConnectionSlot() {
    conn->stream = nullptr;
    {
      std::lock_guard lock(impl.mutex);
      impl.connections.remove(conn);
    }
    impl.active.fetch_sub(1);
  }
  StreamServer::Impl& impl;
  std::shared_ptr<Connection> conn;
};

// Completes once the client has hung up (end of stream, reset, or the
// socket closed by its time limit). A client that sends more meanwhile, a
// pipelined request, is still there: then this waits to be cancelled.
asio::awaitable<void> client_hangup(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  char c = 0;
  beast::error_code peek;
  if (socket.receive(asio::buffer(&c, 1), tcp::socket::message_peek, peek) == 0 || peek) co_return;
  asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serve_connection(std::shared_ptr<StreamServer::Impl> impl, tcp::socket socket,
                                       std::shared_ptr<Connection> conn) {
  ConnectionSlot slot(*impl, conn);
  beast::tcp_stream stream(std::move(socket));
  conn->stream = &stream;
  // The socket's number is let go before the socket closes, so the accept
  // loop never asks about a number the system has handed to another.
  // (One closed by its time limit may be asked about a moment longer: that
  // only skews a choice of whom to close.)
  struct FdRelease {
    StreamServer::Impl& impl;
    Connection& conn;
    ~FdRelease() { release(); }
    void release() {
      std::lock_guard lock(impl.mutex);
      conn.fd = -1;
    }
  } fd_release{*impl, *conn};
  bool evicted = false;
  {
    std::lock_guard lock(impl->mutex);
    evicted = conn->evicted;
  }
  if (evicted) co_return;  // made room for a newer one before it began
  beast::flat_buffer buffer;
  bool leave_body = false;
  try {
    while (true) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(impl->limits.max_head_bytes));
      // Only the head is read: a body, which nothing here takes, is left
      // unread and the connection ends after the answer.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      impl->mark(*conn, Connection::Phase::head);
      stream.expires_after(impl->limits.head_timeout);
      auto [read_ec, got] =
          co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)got;
      if (read_ec == http::error::header_limit) {
        stream.expires_after(impl->limits.head_timeout);
        co_await hv::http_serve::write_head(stream, empty(431), 11, false);
        break;
      }
      if (read_ec) break;
      impl->mark(*conn, Connection::Phase::data);
      auto& req = parser.get();
      const bool with_body = !parser.is_done();
      const bool keep_alive = req.keep_alive() && !with_body;

      StreamResponse res;
      auto host = req.find(http::field::host);
      const bool reads = req.method() == http::verb::get || req.method() == http::verb::head;
      if (req.count(http::field::host) > 1 || (with_body && reads)) {
        res = empty(400);  // which one would the answer be for?
      } else if (host == req.end() || host->value() != impl->host) {
        // Only URLs of this server are answered; anything else may be a page
        // rebinding a name to loopback.
        res = empty(403);
      } else if (!reads) {
        res = empty(405);
      } else if (auto routed = route_stream_target(req.target())) {
        auto range = req.find(http::field::range);
        if (range != req.end() && visible_ascii(range->value())) routed->range = std::string(range->value());
        routed->head = req.method() == http::verb::head;
        stream.expires_never();  // selecting may wait for the torrent
        res = co_await serve_torrent_stream(*routed, *impl->source);
      } else {
        res = empty(404);
      }
      stream.expires_after(impl->limits.idle_timeout);
      co_await hv::http_serve::write_head(stream, res, req.version(), keep_alive);
      if (res.body) {
        // A reader waiting for a missing piece keeps steering the download
        // to it: it must not outlive a client that went away meanwhile.
        auto waits_for = [&](bool client_reads) {
          impl->mark(*conn, client_reads ? Connection::Phase::client_reads : Connection::Phase::data);
        };
        auto sent = co_await (hv::http_serve::send_body(stream, res, impl->limits.idle_timeout, kChunk, waits_for) ||
                              client_hangup(stream.socket()));
        res.body.reset();
        // A body cut short leaves the client waiting for bytes that never come.
        if (sent.index() != 0 || std::get<0>(sent) > 0) break;
      }
      if (with_body) {
        leave_body = true;
        break;
      }
      if (!keep_alive || res.status == 400) break;
    }
  } catch (const std::exception&) {
    // The peer vanished, sent a malformed request or stayed idle.
  }
  fd_release.release();
  if (leave_body) {
    co_await hv::http_serve::close_leaving_body(stream, impl->limits.head_timeout);
    co_return;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<StreamServer::Impl> impl) {
  while (impl->acceptor.is_open()) {
    // Each connection on a strand of its own: its timer and its socket
    // must not run at once on a pool of threads.
    auto strand = asio::make_strand(impl->acceptor.get_executor());
    auto [ec, socket] = co_await impl->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
      continue;
    }
    impl->evict_one();
    auto conn = std::make_shared<Connection>();
    conn->strand = strand;
    conn->since = Clock::now();
    conn->fd = socket.native_handle();
    {
      std::lock_guard lock(impl->mutex);
      impl->connections.push_back(conn);
    }
    impl->active.fetch_add(1);
    asio::co_spawn(strand, serve_connection(impl, std::move(socket), std::move(conn)), asio::detached);
  }
}

}  // namespace

std::shared_ptr<StreamServer> StreamServer::bind(const asio::any_io_executor& ex, std::shared_ptr<StreamSource> source,
                                                 StreamServerLimits limits) {
  std::shared_ptr<StreamServer> s(new StreamServer());
  s->impl_ = std::make_shared<Impl>(ex);
  auto& a = s->impl_->acceptor;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  a.open(ep.protocol());
  a.bind(ep);
  // A connection is taken only once its client has sent something (or after
  // the head's time limit): clients that connect and stay silent then hold
  // no slot, and cannot push out a player whose request is on its way.
  const auto defer = std::chrono::ceil<std::chrono::seconds>(limits.head_timeout).count();
  boost::system::error_code ignored;  // without it, silent clients are only closed later
  a.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>(
                   static_cast<int>(std::max<decltype(defer)>(defer, 1))),
               ignored);
  a.listen();
  s->port_ = a.local_endpoint().port();
  s->impl_->source = std::move(source);
  s->impl_->limits = limits;
  s->impl_->host = "127.0.0.1:" + std::to_string(s->port_);
  return s;
}

StreamServer::~StreamServer() = default;

void StreamServer::start() {
  asio::co_spawn(impl_->acceptor.get_executor(), accept_loop(impl_), asio::detached);
}

void StreamServer::stop() {
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
}

std::size_t StreamServer::connections() const { return impl_->active.load(); }

}  // namespace hv::torrent
