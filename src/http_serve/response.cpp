#include "src/http_serve/response.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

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

asio::awaitable<std::uint64_t> send_body(beast::tcp_stream& stream, StreamResponse& res,
                                         std::chrono::steady_clock::duration idle_timeout, std::size_t chunk,
                                         const std::function<void(bool client_reads)>& waits_for) {
  // Two buffers: the next chunk is read while the last one is sent, so the
  // reader's own wait (a hand-off to the disk threads, or a missing piece)
  // overlaps the send instead of stalling it.
  std::vector<std::uint8_t> sending(chunk);
  std::vector<std::uint8_t> reading(chunk);
  std::uint64_t left = res.length;
  auto next = [&](std::vector<std::uint8_t>& buf) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    return res.body->read(std::span<std::uint8_t>(buf.data(), want));
  };
  stream.expires_never();  // a missing piece may take any time
  std::size_t n = left > 0 ? co_await next(sending) : 0;
  auto send = [&](std::size_t len) -> asio::awaitable<void> {
    if (waits_for) waits_for(true);
    co_await asio::async_write(stream, asio::buffer(sending.data(), len), asio::use_awaitable);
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

}  // namespace hv::http_serve
