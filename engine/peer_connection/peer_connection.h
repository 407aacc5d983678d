#pragma once
// One BitTorrent peer wire connection: handshakes, the extended handshake,
// a reader loop that hands every message to the owner and a writer loop
// that sends what the owner queues, announces pieces and keeps the link
// alive. The run returns the error that ended it; it never ends otherwise.
//
// A connection lives in one task; its two loops are polled by that task, so
// run it on a strand or a single-threaded context.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/async/blocking.h"
#include "engine/async/broadcast.h"
#include <boost/asio/cancellation_signal.hpp>

#include "engine/async/channel.h"
#include "engine/errors/engine_error.h"
#include "engine/meta/lengths.h"
#include "engine/mse/mse.h"
#include "engine/peer_wire/peer_wire.h"
#include "engine/stream_connect/stream_connect.h"

namespace hv::engine {

using Duration = std::chrono::steady_clock::duration;

struct PeerConnectionSettings {
  std::optional<Duration> connect_timeout;
  std::optional<Duration> io_timeout;
  std::optional<Duration> keepalive_interval;

  Duration connect() const { return connect_timeout.value_or(std::chrono::seconds(10)); }
  Duration io() const { return io_timeout.value_or(std::chrono::seconds(10)); }
  Duration keepalive() const { return keepalive_interval.value_or(std::chrono::seconds(120)); }
  // How long the reader waits for the next message to begin: longer than
  // the keep-alive interval, so a quiet but healthy peer is kept.
  Duration idle_read() const { return keepalive() + io(); }
};

// Read ring and write buffer start at these sizes and grow to hold one whole
// message, never beyond the cap (a bitfield of 8 million pieces fits). The
// ring holds many blocks, so one receive takes what the socket has rather
// than one block.
inline constexpr std::size_t kReadRingSize = 256 * 1024;
inline constexpr std::size_t kWriteBufferSize = 16500;
inline constexpr std::size_t kMessageCap = (1u << 20) + 64;
// Queued messages are joined into one write up to about this many bytes.
inline constexpr std::size_t kWriteBatch = 16384;


struct WriterRequest {
  enum class Kind { Message, UtMetadata, UtPex, ReadChunkRequest, Disconnect };
  Kind kind = Kind::Message;
  wire::Message message;
  // Bytes that borrowed payloads of `message` point into.
  std::shared_ptr<const std::vector<std::uint8_t>> owned;
  ChunkInfo chunk;
  ErrorPtr error;  // Disconnect: the reason, when given

  static WriterRequest msg(wire::Message m) { return {Kind::Message, std::move(m), {}, {}, {}}; }
  static WriterRequest ut_metadata(wire::UtMetadata m, std::shared_ptr<const std::vector<std::uint8_t>> owned = {}) {
    return {Kind::UtMetadata, std::move(m), std::move(owned), {}, {}};
  }
  static WriterRequest ut_pex(wire::UtPex m) { return {Kind::UtPex, std::move(m), {}, {}, {}}; }
  static WriterRequest read_chunk(ChunkInfo c) { return {Kind::ReadChunkRequest, wire::KeepAlive{}, {}, c, {}}; }
  static WriterRequest disconnect(ErrorPtr why = {}) { return {Kind::Disconnect, wire::KeepAlive{}, {}, {}, std::move(why)}; }
};

// The owner of a connection. Errors are thrown (any Error); the connection
// ends with them as the kinds the callbacks document.
class PeerConnectionHandler {
 public:
  virtual ~PeerConnectionHandler() = default;
  // Outgoing only: our handshake is out; the time since dialling began.
  virtual void on_connected(std::chrono::milliseconds) {}
  virtual void on_peer_handshake(const wire::Handshake& h, ConnectionKind kind) = 0;
  virtual void fill_extended_handshake(wire::ExtendedHandshake&) {}
  virtual bool wants_bitfield_sent() = 0;
  virtual bool wants_have_sent(std::uint32_t /*piece*/) { return false; }
  // A complete bitfield message into `buf` (at most `max_len` bytes).
  virtual void write_bitfield(std::vector<std::uint8_t>& buf, std::size_t max_len) = 0;
  virtual void on_peer_extended_handshake(const wire::ExtendedHandshake& h) = 0;
  // Borrowed payloads of `m` stay valid until this completes.
  virtual boost::asio::awaitable<void> on_message(const wire::Message& m) = 0;
  // Fills `out`, exactly the chunk's size. Runs on the blocking runner.
  virtual void read_chunk_for_upload(const ChunkInfo& chunk, std::span<std::uint8_t> out) = 0;
  virtual void on_chunk_uploaded(std::size_t /*bytes*/) {}
};

struct PeerConnection {
  std::shared_ptr<PeerConnectionHandler> handler;
  boost::asio::ip::tcp::endpoint addr;
  Id20 info_hash;
  Id20 peer_id;
  PeerConnectionSettings settings;
  mse::MsePolicy mse_policy = mse::MsePolicy::Disabled;
  std::shared_ptr<const BlockingRunner> runner;
  std::shared_ptr<const StreamConnector> connector;
};

// Type-erased stream halves: plaintext or encrypted, read and written
// concurrently by the two loops.
class PeerIo {
 public:
  virtual ~PeerIo() = default;
  // Bytes read into a then b; 0 at the end of the stream. Each operation
  // is cancelled through `slot` (not the awaiting coroutine's own).
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<std::uint8_t> a, std::span<std::uint8_t> b, boost::asio::cancellation_slot slot) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> write_all(std::span<const std::uint8_t> bytes,
                                                                      boost::asio::cancellation_slot slot) = 0;
  virtual ConnectionKind kind() const = 0;
};

std::unique_ptr<PeerIo> make_plain_io(PeerStream s);
std::unique_ptr<PeerIo> make_encrypted_io(PeerStream s, mse::MseCiphers ciphers);

// Dials, applies the encryption policy, sends our handshake and runs the
// connection. Returns the error that ended it.
boost::asio::awaitable<EngineError> peer_connection_manage_outgoing(PeerConnection conn,
                                                                    UnboundedReceiver<WriterRequest> requests,
                                                                    BroadcastReceiver<std::uint32_t> have_feed);

// An accepted stream whose handshake the acceptor has read: `read_ahead`
// holds the bytes that followed it. Writes our handshake, then runs.
boost::asio::awaitable<EngineError> peer_connection_manage_incoming(PeerConnection conn, std::unique_ptr<PeerIo> io,
                                                                    wire::Handshake peer_handshake,
                                                                    std::vector<std::uint8_t> read_ahead,
                                                                    UnboundedReceiver<WriterRequest> requests,
                                                                    BroadcastReceiver<std::uint32_t> have_feed);

// The run from the peer's handshake on, over open halves whose first bytes
// (`read_ahead`, then the stream) begin with the peer's handshake.
boost::asio::awaitable<EngineError> peer_connection_run_outgoing_stream(const PeerConnection& conn,
                                                                        std::unique_ptr<PeerIo> io,
                                                                        std::vector<std::uint8_t> read_ahead,
                                                                        UnboundedReceiver<WriterRequest> requests,
                                                                        BroadcastReceiver<std::uint32_t> have_feed);

}  // namespace hv::engine
