#pragma once
// The live torrent's owner of one peer connection: what each connection
// callback does, the dispatch of received messages to the torrent's
// handlers and the steps for a received piece. The torrent's side (its peer
// table, chunk tracker, storage and counters) is LiveTorrentForPeers, which
// the live torrent implements.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/peer_connection/peer_connection.h"

namespace hv::engine {

// Counters of one peer in the torrent's peer table.
struct LivePeerCounters {
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> connecting_ms{0};
  std::atomic<std::uint64_t> fetched_bytes{0};
  std::atomic<std::uint64_t> fetched_chunks{0};
  std::atomic<std::uint64_t> uploaded_bytes{0};
};

// What a live torrent offers the handlers of its peers. Handlers throw Error
// to end the connection; the ones documented as infallible never throw.
class LiveTorrentForPeers {
 public:
  using Addr = boost::asio::ip::tcp::endpoint;
  virtual ~LiveTorrentForPeers() = default;

  virtual std::uint64_t torrent_id() const = 0;
  virtual Id20 info_hash() const = 0;
  virtual bool upload_disabled() const = 0;
  virtual bool is_private() const = 0;
  virtual std::uint64_t verified_pieces() const = 0;
  virtual const TorrentLengths& lengths() const = 0;
  virtual std::uint64_t info_bytes_len() const = 0;
  virtual std::optional<std::string> client_id() const = 0;  // `v` of our extended handshake

  virtual void set_peer_live(const Addr& a, const wire::Handshake& h, ConnectionKind kind) = 0;
  // Our bitfield message; throws EngineError ChunkTrackerEmpty when paused.
  virtual void write_bitfield(std::vector<std::uint8_t>& buf, std::size_t max_len) = 0;
  // The peer is Live, the piece lies inside its bitfield and its bit is clear.
  virtual bool peer_lacks_piece(const Addr& a, std::uint32_t piece) = 0;
  virtual void on_extended_handshake(const Addr& a, const wire::ExtendedHandshake& h) = 0;
  virtual void on_download_request(const Addr& a, const wire::Request& r) = 0;
  // The peer withdrew a request; a torrent may drop it if not yet sent.
  virtual void on_cancel(const Addr&, const wire::Cancel&) {}
  virtual void on_bitfield(const Addr& a, const std::vector<std::uint8_t>& bits) = 0;
  virtual void on_have(const Addr& a, std::uint32_t piece) = 0;
  virtual void on_i_am_choked(const Addr& a) = 0;
  virtual void on_i_am_unchoked(const Addr& a) = 0;
  virtual void on_peer_interested(const Addr& a) = 0;
  virtual void on_metadata_request(const Addr& a, std::uint32_t piece) = 0;
  virtual void on_pex(const Addr& a, const wire::UtPex& pex) = 0;

  enum class Removal { PeerNotFound, NotInFlight, Removed };
  virtual Removal remove_inflight_request(const Addr& a, const ChunkInfo& c) = 0;
  // Stores a received chunk and checks its piece when complete. Blocking:
  // called on the runner below.
  virtual void on_received_piece(const Addr& a, const ChunkInfo& c, const wire::SplitBytes& data) = 0;
  // Stores an accepted chunk: by default runs on_received_piece on the
  // runner and waits for it. A torrent may hand the work off instead (the
  // data are borrowed until this completes).
  virtual boost::asio::awaitable<void> store_received_chunk(const Addr& a, const ChunkInfo& c,
                                                            const wire::SplitBytes& data);
  virtual void read_chunk(const ChunkInfo& c, std::span<std::uint8_t> out) = 0;
  // The torrent's and the session's counters.
  virtual void add_fetched_bytes(std::uint64_t n) = 0;
  virtual void add_uploaded_bytes(std::uint64_t n) = 0;
  virtual std::shared_ptr<const BlockingRunner> runner() const = 0;
};

class LivePeerHandler final : public PeerConnectionHandler {
 public:
  LivePeerHandler(std::shared_ptr<LiveTorrentForPeers> torrent, boost::asio::ip::tcp::endpoint addr,
                  std::shared_ptr<LivePeerCounters> counters)
      : t_(std::move(torrent)), addr_(addr), counters_(std::move(counters)) {}

  void on_connected(std::chrono::milliseconds elapsed) override;
  void on_peer_handshake(const wire::Handshake& h, ConnectionKind kind) override;
  void fill_extended_handshake(wire::ExtendedHandshake& h) override;
  bool wants_bitfield_sent() override;
  bool wants_have_sent(std::uint32_t piece) override;
  void write_bitfield(std::vector<std::uint8_t>& buf, std::size_t max_len) override;
  void on_peer_extended_handshake(const wire::ExtendedHandshake& h) override;
  boost::asio::awaitable<void> on_message(const wire::Message& m) override;
  void read_chunk_for_upload(const ChunkInfo& c, std::span<std::uint8_t> out) override;
  void on_chunk_uploaded(std::size_t bytes) override;

 private:
  boost::asio::awaitable<void> on_received_piece(const wire::Piece& p);

  std::shared_ptr<LiveTorrentForPeers> t_;
  boost::asio::ip::tcp::endpoint addr_;
  std::shared_ptr<LivePeerCounters> counters_;
};

}  // namespace hv::engine
