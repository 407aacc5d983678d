#pragma once
// The local HTTP stream server: serves one file of one torrent per request on
// 127.0.0.1, with Range support, while the torrent downloads. Where the bytes
// come from is a StreamSource; the engine's file stream backs it in the
// service, a plain file in tests and for complete files.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/http_serve/response.h"

namespace hv::torrent {

// The response and reader types are shared with the LAN media server.
using hv::http_serve::FileSpan;
using hv::http_serve::StreamReader;
using hv::http_serve::StreamResponse;

// The outcome of preparing a file for reading. On failure `stage` names the
// step that failed ("select" or "stream") and `error` says why.
struct StreamOpen {
  std::unique_ptr<StreamReader> reader;
  std::string stage;
  std::string error;
  bool missing = false;  // no such torrent or file (404, not 503)
};

// Makes files readable by info hash and file index. An implementation checks
// the index against the torrent's file list before it changes any selection.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual boost::asio::awaitable<StreamOpen> open(std::string_view info_hash, std::uint64_t index) = 0;
};

struct StreamRequest {
  std::optional<std::string> range;  // the Range value, when visible ASCII
  std::string info_hash;             // 40 hex digits, lower case (routed)
  std::string name;                  // raw URL segment, may be empty
  std::uint64_t index = 0;
  bool head = false;
  unsigned refused = 0;  // a status answered at once (400: no info hash)
};

// The whole serving of one file; every failure is a status.
boost::asio::awaitable<StreamResponse> serve_torrent_stream(const StreamRequest& req, StreamSource& source);

// The request target's routing: "/t/<hash>/<index>[/<name>]", the hash in
// either case. None when the path does not have that form (404); `refused`
// 400 when the hash is not 40 hexadecimal digits.
std::optional<StreamRequest> route_stream_target(std::string_view target);

struct StreamServerLimits {
  // A connection that takes no body bytes for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // The whole request head must arrive within this, counted afresh for each
  // request of a kept-alive connection.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(5);
  // With every slot taken, a new connection closes the one that waits the
  // longest instead of being refused: one waiting for its request head
  // first, then one whose client takes no bytes, then one waiting for data.
  std::size_t max_connections = 32;
  std::size_t max_head_bytes = 16 * 1024;  // larger heads get 431
};

class StreamServer : public std::enable_shared_from_this<StreamServer> {
 public:
  // Binds 127.0.0.1 on a port the system picks. Throws std::system_error.
  static std::shared_ptr<StreamServer> bind(const boost::asio::any_io_executor& ex,
                                            std::shared_ptr<StreamSource> source, StreamServerLimits limits = {});
  ~StreamServer();
  std::uint16_t port() const { return port_; }
  // Spawns the accept loop; it runs until stop() or the executor ends.
  void start();
  void stop();
  std::size_t connections() const;

  struct Impl;

 private:
  StreamServer() = default;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace hv::torrent
