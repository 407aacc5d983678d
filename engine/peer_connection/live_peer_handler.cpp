/*
 * Carries the events of one peer connection to its torrent, adding the peer's address to calls
 * that concern that peer. Received messages are dispatched by type. A piece passes bounds checks,
 * then removal of its in-flight request, then storage, by default on the blocking runner if there
 * is one. Exceptions leave through the callbacks to the connection, some wrapped with the name of
 * the step that failed.
 */
#include "engine/peer_connection/live_peer_handler.h"

#include "engine/errors/log.h"

namespace hv::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "torrent_state::live";

std::string addr_text(const boost::asio::ip::tcp::endpoint& e) { return format_socket_addr(e.address(), e.port()); }

// Runs a torrent handler; its failure gets the context.
template <class F>
void with_ctx(const std::string& context, F&& f) {
  try {
    f();
  } catch (...) {
    // Throws a plain Error even if the handler threw an EngineError, so the connection's reader
    // reports it as anyhow with this context.
    throw Error(context, current_error());
  }
}

}  // namespace

void LivePeerHandler::on_connected(std::chrono::milliseconds elapsed) {
  ++counters_->connections;
  counters_->connecting_ms += static_cast<std::uint64_t>(elapsed.count());
}

void LivePeerHandler::on_peer_handshake(const wire::Handshake& h, ConnectionKind kind) { t_->set_peer_live(addr_, h, kind); }

void LivePeerHandler::fill_extended_handshake(wire::ExtendedHandshake& h) {
  h.v = t_->client_id();
  const std::uint64_t n = t_->info_bytes_len();
  // Zero, or a length above 4294967295 that would not fit the field, leaves metadata_size as it
  // was.
  if (n >= 1 && n <= 0xffffffffULL) h.metadata_size = static_cast<std::uint32_t>(n);
}

// A bitfield is optional in the protocol, so none is sent while no piece is verified or uploading
// is off.
bool LivePeerHandler::wants_bitfield_sent() { return !t_->upload_disabled() && t_->verified_pieces() != 0; }

bool LivePeerHandler::wants_have_sent(std::uint32_t piece) {
  return !t_->upload_disabled() && t_->peer_lacks_piece(addr_, piece);
}

void LivePeerHandler::write_bitfield(std::vector<std::uint8_t>& buf, std::size_t max_len) {
  t_->write_bitfield(buf, max_len);
}

void LivePeerHandler::on_peer_extended_handshake(const wire::ExtendedHandshake& h) { t_->on_extended_handshake(addr_, h); }

// The writer calls this from a job on the blocking runner when it has one, so it may run off the
// connection's strand.
void LivePeerHandler::read_chunk_for_upload(const ChunkInfo& c, std::span<std::uint8_t> out) { t_->read_chunk(c, out); }

void LivePeerHandler::on_chunk_uploaded(std::size_t bytes) {
  counters_->uploaded_bytes += bytes;
  t_->add_uploaded_bytes(bytes);
}

asio::awaitable<void> LivePeerHandler::on_message(const wire::Message& m) {
  auto warn = [&](const std::string& text) {
    log::warn(kTarget, text, {{"id", std::to_string(t_->torrent_id())}, {"info_hash", id20_fmt_hex(t_->info_hash())}});
  };
  if (auto* r = std::get_if<wire::Request>(&m)) {
    with_ctx("on_download_request", [&] { t_->on_download_request(addr_, *r); });
  } else if (auto* c = std::get_if<wire::Cancel>(&m)) {
    t_->on_cancel(addr_, *c);
  } else if (auto* b = std::get_if<wire::Bitfield>(&m)) {
    with_ctx("on_bitfield", [&] { t_->on_bitfield(addr_, b->bits); });
  } else if (std::holds_alternative<wire::KeepAlive>(m)) {
    log::trace(kTarget, "keepalive received");
  } else if (auto* h = std::get_if<wire::Have>(&m)) {
    t_->on_have(addr_, h->index);
  } else if (std::holds_alternative<wire::Choke>(m)) {
    t_->on_i_am_choked(addr_);
  } else if (std::holds_alternative<wire::Unchoke>(m)) {
    t_->on_i_am_unchoked(addr_);
  } else if (std::holds_alternative<wire::Interested>(m)) {
    t_->on_peer_interested(addr_);
  } else if (std::holds_alternative<wire::NotInterested>(m)) {
    log::trace(kTarget, "received \"not interested\", but we don't process it yet");
  } else if (auto* p = std::get_if<wire::Piece>(&m)) {
    // with_ctx calls a plain function and can't catch what is thrown at a co_await, so the
    // wrapping is written out here.
    try {
      co_await on_received_piece(*p);
    } catch (...) {
      throw Error("on_received_piece", current_error());
    }
  } else if (auto* u = std::get_if<wire::UtMetadata>(&m); u && u->type == wire::UtMetadata::Type::Request) {
    // Metadata messages other than requests fall through to the unsupported warning at the end. On
    // a private torrent a metadata request or peer exchange is logged and dropped, and the
    // connection stays up.
    if (t_->is_private()) {
      warn("received noncompliant ut_metadata message from " + addr_text(addr_) + ", ignoring");
    } else {
      with_ctx("error sending metadata piece " + std::to_string(u->piece), [&] { t_->on_metadata_request(addr_, u->piece); });
    }
  } else if (auto* x = std::get_if<wire::UtPex>(&m)) {
    if (t_->is_private())
      warn("received noncompliant PEX message from " + addr_text(addr_) + ", ignoring");
    else
      t_->on_pex(addr_, *x);
  } else {
    warn("received unsupported message " + wire::describe(m) + ", ignoring");
  }
  co_return;
}

asio::awaitable<void> LiveTorrentForPeers::store_received_chunk(const Addr& a, const ChunkInfo& c,
                                                                const wire::SplitBytes& data) {
  auto self = this;
  // The bytes behind data are borrowed from the caller, so the job is awaited to its end. Without
  // a runner it blocks the calling thread.
  auto job = [self, a, c, data] { self->on_received_piece(a, c, data); };
  if (auto r = runner())
    co_await r->run_blocking_limited(job);
  else
    job();
}

asio::awaitable<void> LivePeerHandler::on_received_piece(const wire::Piece& p) {
  const auto& lengths = t_->lengths();
  const auto len = static_cast<std::uint32_t>(p.data.size());
  // Checked first, so the chunk lookup below is asked just about pieces that exist.
  if (p.index > lengths.last_piece_index()) throw Error("peer sent an invalid piece " + std::to_string(p.index));
  auto chunk = lengths.chunk_info_from_received(p.index, p.begin, len);
  if (!chunk)
    throw Error("peer sent us an invalid piece Piece(index=" + std::to_string(p.index) +
                ", offset=" + std::to_string(p.begin) + ", len=" + std::to_string(len) + ")");
  // Counted before the in-flight check, so the peer's own counters include chunks nobody asked
  // for, while the torrent's total below does not.
  counters_->fetched_bytes += len;
  ++counters_->fetched_chunks;
  // The request is removed before the chunk is stored, so a repeated chunk finds no request and is
  // dropped with the connection left up. An unknown peer ends the connection.
  switch (t_->remove_inflight_request(addr_, *chunk)) {
    case LiveTorrentForPeers::Removal::PeerNotFound:
      throw Error("peer not found");
    case LiveTorrentForPeers::Removal::NotInFlight:
      log::debug(kTarget, "peer sent us a chunk we did not ask for", {{"peer", addr_text(addr_)}});
      co_return;
    case LiveTorrentForPeers::Removal::Removed:
      break;
  }
  t_->add_fetched_bytes(len);
  try {
    co_await t_->store_received_chunk(addr_, *chunk, p.data);
  } catch (...) {
    // The cause's whole chain is folded into the message text and not attached as a source.
    throw Error("error processing received chunk " + current_error()->chain());
  }
}

}  // namespace hv::engine
