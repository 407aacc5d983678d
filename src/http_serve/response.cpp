#include "src/http_serve/response.h"

#include <poll.h>
#include <sys/sendfile.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <system_error>

#include "src/media/util/stream.h"

namespace hv::http_serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

RangeAnswer answer_range(const std::optional<std::string>& range, std::uint64_t total) {
  RangeAnswer a;
  a.length = total;
  if (!range) return a;
  auto r = hv::media::parse_range_header(*range, total);
  if (r.kind == hv::media::ByteRangeRequest::Kind::Unsatisfiable) {
    a.status = 416;
    a.length = 0;
    a.content_range = "bytes */" + std::to_string(total);
  } else if (r.kind == hv::media::ByteRangeRequest::Kind::Range) {
    a.status = 206;
    a.first = r.first;
    a.length = r.last - r.first + 1;
    a.content_range =
        "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(total);
  }
  return a;
}

asio::awaitable<void> write_head(beast::tcp_stream& stream, const StreamResponse& res, unsigned version,
                                 bool keep_alive) {
  http::response<http::empty_body> head;
  head.version(version);
  head.result(res.status);
  for (const auto& [k, v] : res.headers) head.set(k, v);
  if (head.find(http::field::content_length) == head.end()) head.set(http::field::content_length, "0");
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> sr(head);
  co_await http::async_write_header(stream, sr, asio::use_awaitable);
}

namespace {

// A span is sent whole before the reader is asked again: small enough that
// a torrent stream's position, which steers its download, keeps moving.
constexpr std::uint64_t kSpanMax = 16 * 1024 * 1024;

// A client that keeps up frees room in the socket within about this long.
// Waiting that out on this thread, as a single-threaded server would, spares
// the hand-off through the reactor and another pool thread, which a loaded
// machine makes slow; a slower client is waited for asynchronously.
constexpr int kQuickWaitMs = 2;

asio::awaitable<void> send_file(beast::tcp_stream& stream, const FileSpan& span,
                                std::chrono::steady_clock::duration idle_timeout,
                                const std::function<void(bool client_reads)>& waits_for) {
  auto& socket = stream.socket();
  socket.native_non_blocking(true);
  off_t at = static_cast<off_t>(span.offset);
  std::uint64_t left = span.length;
  asio::steady_timer timer(socket.get_executor());
  while (left > 0) {
    const ssize_t n = ::sendfile(socket.native_handle(), span.fd, &at,
                                 static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) throw std::system_error(EIO, std::system_category(), "file ended before its span");
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw std::system_error(errno, std::system_category(), "sendfile");
    pollfd ready{socket.native_handle(), POLLOUT, 0};
    const int polled = ::poll(&ready, 1, kQuickWaitMs);
    if (polled > 0 || (polled < 0 && errno == EINTR)) continue;  // room, or an error the next sendfile reports
    if (polled < 0) throw std::system_error(errno, std::system_category(), "poll");
    // The socket stays full: wait for the client, as long as the idle limit.
    if (waits_for) waits_for(true);
    timer.expires_after(idle_timeout);
    auto woke = co_await (socket.async_wait(asio::socket_base::wait_write, asio::use_awaitable) ||
                          timer.async_wait(asio::use_awaitable));
    if (woke.index() != 0) throw std::system_error(ETIMEDOUT, std::system_category(), "client took no bytes");
    if (waits_for) waits_for(false);
  }
}

}  // namespace

asio::awaitable<std::uint64_t> send_body(beast::tcp_stream& stream, StreamResponse& res,
                                         std::chrono::steady_clock::duration idle_timeout, std::size_t chunk,
                                         const std::function<void(bool client_reads)>& waits_for) {
  // Two buffers: the next chunk is read while the last one is sent, so the
  // reader's own wait (a hand-off to the disk threads, or a missing piece)
  // overlaps the send instead of stalling it. No larger than the body, so a
  // short range costs no large buffers.
  std::uint64_t left = res.length;
  // Whatever the reader has on disk goes straight from the file; the rest
  // (bytes still to come, or readers of no file) is read and sent.
  while (left > 0) {
    auto span = res.body->file_span(std::min<std::uint64_t>(left, kSpanMax));
    if (!span) break;
    co_await send_file(stream, *span, idle_timeout, waits_for);
    left -= span->length;
    // A span sent without a wait never gave the strand up: let what waits on
    // it (a hang-up, a close to make room) run between spans.
    if (left > 0) co_await asio::post(stream.get_executor(), asio::use_awaitable);
  }
  if (left == 0) co_return 0;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, left));
  std::unique_ptr<std::uint8_t[]> sending(new std::uint8_t[size]);  // written before read: no zero-fill
  std::unique_ptr<std::uint8_t[]> reading(new std::uint8_t[size]);
  auto next = [&](std::unique_ptr<std::uint8_t[]>& buf) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    return res.body->read(std::span<std::uint8_t>(buf.get(), want));
  };
  stream.expires_never();  // a missing piece may take any time
  std::size_t n = left > 0 ? co_await next(sending) : 0;
  auto send = [&](std::size_t len) -> asio::awaitable<void> {
    if (waits_for) waits_for(true);
    // The whole chunk in as few sends as the socket takes, not in asio's
    // default steps of 64 KiB.
    co_await asio::async_write(
        stream, asio::buffer(sending.get(), len),
        [](const boost::system::error_code& ec, std::size_t) -> std::size_t { return ec ? 0 : SIZE_MAX; },
        asio::use_awaitable);
    if (waits_for) waits_for(false);  // taken: what is left to wait for is our own data
  };
  while (n > 0) {
    left -= n;
    // Each send gets the whole idle limit; the read beside it has none.
    stream.expires_after(idle_timeout);
    if (left == 0) {
      co_await send(n);
      break;
    }
    n = co_await (send(n) && next(reading));
    std::swap(sending, reading);
  }
  co_return left;
}

asio::awaitable<void> close_leaving_body(beast::tcp_stream& stream, std::chrono::steady_clock::duration limit,
                                         std::size_t max) {
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream.expires_after(limit);
  char sink[16 * 1024];
  std::size_t taken = 0;
  while (taken < max) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
    taken += n;
  }
  stream.socket().close(ec);
}

}  // namespace hv::http_serve
