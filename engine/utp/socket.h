#pragma once
// uTP (BEP 29) over one UDP socket: every connection of the session, dialled
// or accepted, shares the socket and is told apart by the sender's address
// and its connection id. A Stream models Asio's AsyncReadStream and
// AsyncWriteStream, so the peer paths (plain and encrypted) read and write
// it as they do a TCP socket.
//
// All state of a socket and its connections lives on the socket's own
// strand; operations may be started from any executor and complete on the
// caller's, and honour its cancellation slot.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/async/cancel.h"
#include "engine/dualstack_sockets/socket.h"

namespace hv::engine::utp {

struct SocketOptions {
  // Bytes of one connection's receive buffer, which its advertised window
  // is taken from, and of its send buffer.
  std::size_t receive_buffer = 1u << 20;
  std::size_t send_buffer = 1u << 20;
  // Accepted connections nobody has taken yet; further SYNs are reset.
  std::size_t accept_queue = 256;
  // Closes the socket and every connection when cancelled.
  std::optional<CancellationToken> cancellation_token;
};

// Counters of one socket, for tests and benchmarks.
struct SocketStats {
  std::uint64_t packets_sent = 0, packets_received = 0, retransmits = 0, fast_retransmits = 0, timeouts = 0,
                dropped = 0;
};

namespace detail {
struct Conn;
using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
void start_read(const std::shared_ptr<Conn>& c, std::vector<boost::asio::mutable_buffer> bufs, ReadHandler h);
void start_write(const std::shared_ptr<Conn>& c, std::vector<boost::asio::const_buffer> bufs, ReadHandler h);
void shutdown_send(const std::shared_ptr<Conn>& c, bool release);
const boost::asio::any_io_executor& conn_executor(const Conn& c);
}  // namespace detail

// One connection. Dropping it (or close()) ends it the orderly way: what
// was written is still sent, then a FIN.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  Stream() = default;
  explicit Stream(std::shared_ptr<detail::Conn> c) : c_(std::move(c)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& o) noexcept {
    if (this != &o) {
      close();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~Stream() { close(); }

  bool is_open() const { return static_cast<bool>(c_); }
  executor_type get_executor() const { return detail::conn_executor(*c_); }
  boost::asio::ip::udp::endpoint remote_endpoint() const;
  // No more writes: what was written goes out, then a FIN. Reads go on.
  void shutdown_send();
  // Lets go of the connection (after the same orderly end).
  void close();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    std::vector<boost::asio::mutable_buffer> bufs(boost::asio::buffer_sequence_begin(buffers),
                                                  boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::Conn> c, std::vector<boost::asio::mutable_buffer> b) {
          detail::start_read(c, std::move(b), detail::ReadHandler(std::move(handler)));
        },
        token, c_, std::move(bufs));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> bufs(boost::asio::buffer_sequence_begin(buffers),
                                                boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::Conn> c, std::vector<boost::asio::const_buffer> b) {
          detail::start_write(c, std::move(b), detail::ReadHandler(std::move(handler)));
        },
        token, c_, std::move(bufs));
  }

 private:
  std::shared_ptr<detail::Conn> c_;
};

class Socket {
 public:
  // Takes the bound UDP socket and starts reading it.
  static std::shared_ptr<Socket> create(DualstackUdpSocket udp, SocketOptions options = {});
  virtual ~Socket() = default;

  virtual boost::asio::ip::udp::endpoint local_addr() const = 0;
  // Dials `to`. Throws boost::system::system_error (timed out, refused,
  // reset, shut down). Abandoning it drops the half-open connection.
  virtual boost::asio::awaitable<Stream> connect(boost::asio::ip::udp::endpoint to) = 0;
  // The next connection a peer opened, and its canonical address. Throws
  // system_error(shut_down) once the socket is closed.
  virtual boost::asio::awaitable<std::pair<Stream, boost::asio::ip::udp::endpoint>> accept() = 0;
  // Ends every connection and the socket.
  virtual void close() = 0;
  virtual SocketStats stats() const = 0;
  virtual std::size_t connection_count() const = 0;
};

}  // namespace hv::engine::utp
