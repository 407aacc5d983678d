#pragma once
// One HTTP response of the program's media servers: status, headers in send
// order and a body streamed from a reader, with the writing of its head and
// body to a Beast stream.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace hv::http_serve {

// Bytes of a body that lie in a file on disk as served, so they can go to
// the socket without passing through the program.
struct FileSpan {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A readable, seekable byte stream of one served file.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  virtual std::uint64_t length() const = 0;
  // Moves to `pos` bytes from the start. Throws on failure.
  virtual void seek(std::uint64_t pos) = 0;
  // Up to buf.size() bytes at the position, 0 at the end; may wait for data
  // without a limit. Throws on a read error.
  virtual boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // The next bytes, at most `max`, as a span of a file on disk, moving the
  // position past them; none when they must be read (no such file, or not
  // there yet). The file descriptor stays the reader's.
  virtual std::optional<FileSpan> file_span(std::uint64_t /*max*/) { return std::nullopt; }
};

struct StreamResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in send order
  std::uint64_t length = 0;                                  // body bytes
  std::unique_ptr<StreamReader> body;                        // none: empty body
};

// What a Range header asks of `total` bytes: 206 with its Content-Range
// value for one satisfiable range; 416 with "bytes */{total}" for an
// unsatisfiable one; otherwise (none, a list, another unit) 200 and all.
struct RangeAnswer {
  unsigned status = 200;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  std::string content_range;
};
RangeAnswer answer_range(const std::optional<std::string>& range, std::uint64_t total);

// Sends the status line and headers of `res`; `keep_alive` as asked.
boost::asio::awaitable<void> write_head(boost::beast::tcp_stream& stream, const StreamResponse& res, unsigned version,
                                        bool keep_alive);

// Sends the body of `res` in chunks of at most `chunk` bytes; answers how
// many bytes of it were not sent because the reader ended early.
// `waits_for`, when set, hears true while a send waits for the client to
// take bytes and false once it has.
boost::asio::awaitable<std::uint64_t> send_body(boost::beast::tcp_stream& stream, StreamResponse& res,
                                                std::chrono::steady_clock::duration idle_timeout, std::size_t chunk,
                                                const std::function<void(bool client_reads)>& waits_for = {});

// Ends a connection whose request body was left unread, after its answer:
// stops sending, then takes in and drops what the client still sends (at
// most `max` bytes, for at most `limit`), since closing with bytes unread
// resets the connection and the client may lose the answer.
boost::asio::awaitable<void> close_leaving_body(boost::beast::tcp_stream& stream,
                                                std::chrono::steady_clock::duration limit,
                                                std::size_t max = std::size_t{1} << 20);

}  // namespace hv::http_serve
