#pragma once
// The CASTV2 channel: a TLS connection to a receiver's control port, sending
// one framed message at a time, and the reader that turns the incoming bytes
// into messages for the sender session.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "src/cast/castv2/message.h"

namespace hv::cast {

// Strands of this pool carry every Chromecast connection and its session.
boost::asio::any_io_executor cast_executor();

struct CastConnection {
  explicit CastConnection(const boost::asio::any_io_executor& ex);
  boost::asio::ssl::context tls;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
  void close();
};

struct ConnectLimits {
  std::chrono::milliseconds tcp{6000};
  std::chrono::milliseconds tls{6000};
};

// "unreachable", "unreachable: {}" or "tls: {}" on failure. `ex` should be a
// strand: the connection's reads and writes run on it.
boost::asio::awaitable<std::variant<std::shared_ptr<CastConnection>, std::string>> castv2_connect(
    boost::asio::any_io_executor ex, boost::asio::ip::address address, std::uint16_t port, ConnectLimits limits = {});

// Nothing, or "send: {}".
boost::asio::awaitable<std::optional<std::string>> castv2_send(CastConnection& conn, std::string_view ns,
                                                               std::string_view destination,
                                                               const nlohmann::json& payload);

// Compact, members in ascending byte order, invalid UTF-8 replaced.
std::string cast_payload_text(const nlohmann::json& payload);

// Reader to session, bounded; everything on the connection's strand. An
// empty item tells the session that the reader has ended.
class MessageQueue {
 public:
  static constexpr std::size_t kCapacity = 16;
  explicit MessageQueue(const boost::asio::any_io_executor& ex) : space_(ex) {}
  // Waits while full; false once the session has closed the queue.
  boost::asio::awaitable<bool> push(std::optional<CastMessage> m);
  // Non-blocking: a message, the reader's end (an empty item), or nothing yet.
  std::optional<std::optional<CastMessage>> try_pop();
  void close();
  bool closed() const { return closed_; }
  // Fired whenever an item arrives.
  std::function<void()> on_item;

 private:
  std::deque<std::optional<CastMessage>> items_;
  boost::asio::steady_timer space_;
  bool closed_ = false;
};

// Runs until the connection fails, a frame is refused or the queue closes.
boost::asio::awaitable<void> castv2_read_loop(std::shared_ptr<CastConnection> conn,
                                              std::shared_ptr<MessageQueue> queue);

}  // namespace hv::cast
