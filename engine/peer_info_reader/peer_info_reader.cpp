/*
 * Downloads a torrent's info dictionary from peers and checks it against the info hash. A fetch
 * drives one outgoing connection with a handler that requests every piece once the extended
 * handshake gives the size, assembles them in a buffer charged to a memory budget, hashes the
 * whole and hands the parsed result over through a oneshot channel. The fetch races that channel
 * against the connection's end and a timeout. The resolver above it spawns one fetch per address,
 * gathers the outcomes on a channel and stops at the first success.
 */
#include "engine/peer_info_reader/peer_info_reader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <random>
#include <shared_mutex>
#include <variant>

#include "engine/async/cancel.h"
#include "engine/async/oneshot.h"
#include "engine/async/semaphore.h"
#include "engine/async/spawn.h"
#include "engine/errors/log.h"
#include "engine/meta/sha1.h"

namespace hv::engine {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "peer_info_reader";
constexpr std::string_view kResolverTarget = "dht_utils";

std::string addr_text(const tcp::endpoint& e) { return format_socket_addr(e.address(), e.port()); }

[[noreturn]] void fail(std::string text) { throw Error(std::move(text)); }

// Either the info or the decoding error.
using FetchResult = std::variant<MetainfoFromPeer, ErrorPtr>;

// Assembly buffer of one download. The constructor does not reserve anything: the caller must
// already have reserved n bytes in the budget, and the destructor gives exactly those back, so the
// reservation lives as long as the buffer.
struct DownloadState {
  std::uint32_t size = 0;
  std::string buffer;
  std::vector<bool> received;
  // Equals the number of false entries in received; zero means the buffer is complete.
  std::uint32_t missing = 0;
  std::shared_ptr<MetadataBudget> budget;

  DownloadState(std::uint32_t n, std::shared_ptr<MetadataBudget> b) : size(n), budget(std::move(b)) {
    buffer.assign(n, '\0');
    // Rounds up so that a short tail gets its own piece. With the 16 KiB pieces of ut_metadata,
    // 40000 bytes make 3 pieces. The sum cannot wrap because the handler refuses sizes above
    // kMaxMetadataSize first.
    const std::uint32_t pieces = (n + wire::kMetadataPieceSize - 1) / wire::kMetadataPieceSize;
    received.assign(pieces, false);
    missing = pieces;
  }
  ~DownloadState() {
    if (budget) budget->release(size);
  }
  std::uint32_t piece_count() const { return static_cast<std::uint32_t>(received.size()); }
  // Expects i below piece_count(). Only the last piece may be short: for 40000 bytes piece 2 holds
  // 7232. A size that divides evenly leaves remainder 0, which stands for a full last piece.
  std::uint32_t piece_len(std::uint32_t i) const {
    if (i + 1 < piece_count()) return wire::kMetadataPieceSize;
    const std::uint32_t rem = size % wire::kMetadataPieceSize;
    return rem ? rem : wire::kMetadataPieceSize;
  }
};

// Connection callbacks for a download of metadata only, so the upload and bitfield hooks refuse. A
// broken expectation is reported by throwing from the callback. The two mutexes guard separate
// things: mu_ the assembly state, result_mu_ the single-use result sender.
class MetadataReaderHandler final : public PeerConnectionHandler {
 public:
  MetadataReaderHandler(tcp::endpoint addr, Id20 info_hash, UnboundedSender<WriterRequest> tx,
                        OneshotSender<FetchResult> result, std::shared_ptr<MetadataBudget> budget)
      : addr_(addr), info_hash_(info_hash), tx_(std::move(tx)), result_(std::move(result)), budget_(std::move(budget)) {}

  void on_peer_handshake(const wire::Handshake& h, ConnectionKind) override {
    // ut_metadata messages travel inside the extension protocol, so without this bit no request
    // could be made.
    if (!h.supports_extended())
      fail("this peer does not support extended handshaking, which is a prerequisite to download metadata");
  }
  bool wants_bitfield_sent() override { return false; }
  void write_bitfield(std::vector<std::uint8_t>&, std::size_t) override { fail("no bitfield to send"); }
  void read_chunk_for_upload(const ChunkInfo&, std::span<std::uint8_t>) override {
    fail("the peer is not supposed to be requesting chunks");
  }

  void on_peer_extended_handshake(const wire::ExtendedHandshake& h) override {
    if (!h.metadata_size) fail("peer does not have metadata_size");
    if (!h.m.ut_metadata) fail("peer does not support ut_metadata");
    // Both are queued before the size is judged, so they go out even when the size is then
    // refused.
    send(WriterRequest::msg(wire::Unchoke{}));
    send(WriterRequest::msg(wire::Interested{}));
    const std::uint32_t size = *h.metadata_size;
    if (size > kMaxMetadataSize) fail("metadata size " + std::to_string(size) + " is too big");
    {
      std::unique_lock lk(mu_);
      state_.reset();  // a repeated handshake starts over, within the budget
    }
    // The old state was dropped first because its destructor returns its reservation; otherwise a
    // repeated handshake would be charged for both buffers at once.
    if (!budget_->try_reserve(size)) fail("metadata memory budget exhausted, cannot fetch " + std::to_string(size) + " bytes");
    auto st = std::make_unique<DownloadState>(size, budget_);
    const std::uint32_t pieces = st->piece_count();
    {
      // The state must be in place before the first request is queued, since on_message discards
      // data that arrives while state_ is null.
      std::unique_lock lk(mu_);
      state_ = std::move(st);
    }
    for (std::uint32_t i = 0; i < pieces; ++i)
      send(WriterRequest::msg(wire::UtMetadata{wire::UtMetadata::Type::Request, i, 0, {}}));
  }

  asio::awaitable<void> on_message(const wire::Message& m) override {
    // The level is tested first so that the description is not built for every message when
    // tracing is off.
    if (log::enabled(log::Level::Trace))
      log::trace(kTarget, addr_text(addr_) + ": received message: " + wire::describe(m));
    const auto* um = std::get_if<wire::UtMetadata>(&m);
    if (!um || um->type != wire::UtMetadata::Type::Data) co_return;
    std::unique_ptr<DownloadState> done;
    {
      // Held through check, copy and count, so that a repeated handshake cannot replace the buffer
      // halfway. A throw from fail releases it.
      std::unique_lock lk(mu_);
      if (!state_) co_return;  // not asked for (yet), or already complete
      DownloadState& s = *state_;
      if (um->piece >= s.piece_count()) fail("wrong index");
      const std::uint32_t want = s.piece_len(um->piece);
      // An exact length keeps the copy inside the buffer and leaves no gap in it.
      if (um->data.size() != want)
        fail("expected length of piece " + std::to_string(um->piece) + " to be " + std::to_string(want) +
             ", but got " + std::to_string(um->data.size()));
      // A duplicate would lower missing a second time and make the buffer look complete while a
      // piece is still absent.
      if (s.received[um->piece]) fail("already received piece " + std::to_string(um->piece));
      // The message only views the connection's read buffer, so the bytes are copied out here, at
      // piece index times piece size.
      um->data.copy_to(reinterpret_cast<std::uint8_t*>(s.buffer.data()) + std::size_t(um->piece) * wire::kMetadataPieceSize);
      s.received[um->piece] = true;
      if (--s.missing > 0) co_return;
      // Single pieces carry no hash of their own, so the check has to wait for the whole buffer.
      if (sha1(s.buffer) != info_hash_.bytes) fail("info checksum invalid");
      // Moving the state out leaves state_ null, so late data is ignored, and lets the parsing
      // below run without the lock.
      done = std::move(state_);
    }
    FetchResult r;
    try {
      r = MetainfoFromPeer{parse_info_dict(done->buffer)};
    } catch (const Error& e) {
      log::trace(kTarget, "error deserializing info dictionary: " + e.chain());
      // A decoding error is delivered as the result instead of being thrown, so the waiting fetch
      // gets it through the same channel as a success.
      r = e.clone();
    }
    // Returns the buffer's reservation to the budget before the result is handed over.
    done.reset();
    std::optional<OneshotSender<FetchResult>> tx;
    {
      std::lock_guard lk(result_mu_);
      if (!result_) fail("oneshot is consumed");
      // The sender works once. Taking it out under the lock means that a second completion finds
      // it gone and fails.
      tx.emplace(std::move(*result_));
      result_.reset();
    }
    if (!tx->send(std::move(r))) fail("torrent info deserialized, but consumer closed");
  }

 private:
  void send(WriterRequest r) {
    if (!tx_.send(std::move(r))) fail("error sending to the connection's writer: it has ended");
  }

  tcp::endpoint addr_;
  Id20 info_hash_;
  UnboundedSender<WriterRequest> tx_;
  std::mutex result_mu_;
  std::optional<OneshotSender<FetchResult>> result_;
  std::shared_mutex mu_;
  std::unique_ptr<DownloadState> state_;
  std::shared_ptr<MetadataBudget> budget_;
};

}  // namespace

// Created on first use and common to all fetches without a budget of their own. Four dictionaries
// of the maximum 32 MiB fill it.
std::shared_ptr<MetadataBudget> MetadataBudget::shared() {
  static auto b = std::make_shared<MetadataBudget>(std::size_t(128) << 20);
  return b;
}

bool MetadataBudget::try_reserve(std::size_t n) {
  std::lock_guard lk(mu_);
  // Compares with the room left instead of adding to used_, which could wrap for a huge n. This
  // relies on used_ never exceeding limit_. With limit 100 and 70 in use, 40 is refused and 30
  // still fits.
  if (n > limit_ - used_) return false;
  used_ += n;
  return true;
}

void MetadataBudget::release(std::size_t n) {
  std::lock_guard lk(mu_);
  // Clamped so that releasing too much ends at zero instead of wrapping the unsigned counter.
  used_ -= std::min(n, used_);
}

std::size_t MetadataBudget::in_use() const {
  std::lock_guard lk(mu_);
  return used_;
}

namespace {

asio::awaitable<MetainfoFromPeer> read_metainfo_here(tcp::endpoint addr, Id20 peer_id, Id20 info_hash,
                                                     std::optional<PeerConnectionSettings> settings,
                                                     std::shared_ptr<const BlockingRunner> runner,
                                                     std::shared_ptr<const StreamConnector> connector,
                                                     MetadataFetchOptions opts) {
  auto [result_tx, result_rx] = oneshot_channel<FetchResult>();
  auto [tx, rx] = unbounded_channel<WriterRequest>();
  std::optional<BroadcastReceiver<std::uint32_t>> have;
  {
    // The connection takes a broadcast receiver, but this fetch has nothing to announce. The
    // sender dies with this block, leaving a receiver on which nothing is sent.
    BroadcastSender<std::uint32_t> gone(1);
    have.emplace(gone.subscribe());
  }
  auto budget = opts.budget ? opts.budget : MetadataBudget::shared();
  auto handler = std::make_shared<MetadataReaderHandler>(addr, info_hash, std::move(tx), std::move(result_tx), budget);
  PeerConnection pc{handler, addr, info_hash, peer_id, settings.value_or(PeerConnectionSettings{}), opts.mse_policy,
                    std::move(runner), std::move(connector)};
  // The first branch to complete cancels the other two, and the index of r tells which it was. The
  // connection returns its error as a value, which counts as completion; with this operator a
  // thrown error would leave the others running.
  auto r = co_await (result_rx.wait() ||
                     peer_connection_manage_outgoing(std::move(pc), std::move(rx), std::move(*have)) ||
                     sleep_for(opts.total_timeout));
  if (r.index() == 0) {
    auto& got = std::get<0>(r);
    if (!got) throw Error("oneshot channel closed without a value");
    // Index 0 covers both outcomes of the parse, so the decoding error is unpacked and thrown
    // here.
    if (auto* e = std::get_if<ErrorPtr>(&*got)) (*e)->rethrow();
    co_return std::move(std::get<MetainfoFromPeer>(*got));
  }
  if (r.index() == 1) throw std::get<1>(r);
  throw Error("timeout fetching metadata");
}

}  // namespace

// The answer races the connection and the deadline, so it runs on a strand:
// off one, a cancellation could be lost and the fetch outlive its deadline.
asio::awaitable<MetainfoFromPeer> read_metainfo_from_peer(tcp::endpoint addr, Id20 peer_id, Id20 info_hash,
                                                          std::optional<PeerConnectionSettings> settings,
                                                          std::shared_ptr<const BlockingRunner> runner,
                                                          std::shared_ptr<const StreamConnector> connector,
                                                          MetadataFetchOptions opts) {
  return on_strand(read_metainfo_here(addr, peer_id, info_hash, std::move(settings), std::move(runner),
                                      std::move(connector), std::move(opts)));
}

namespace {

asio::awaitable<MetadataResolution> resolve_metadata_here(Id20 peer_id, Id20 info_hash, std::vector<tcp::endpoint> first,
                                                         UnboundedReceiver<tcp::endpoint> addrs,
                                                         std::optional<PeerConnectionSettings> settings,
                                                         std::shared_ptr<const StreamConnector> connector,
                                                         MetadataFetchOptions opts) {
  using Outcome = std::pair<tcp::endpoint, std::variant<MetainfoFromPeer, ErrorPtr>>;
  auto ex = co_await asio::this_coro::executor;
  CancellationToken token;
  // Cancels the token on every way out, including a throw or the destruction of this coroutine.
  // The fetches are detached, so nothing else would stop them.
  CancelOnExit guard{token};
  Semaphore permits(kMaxConcurrentMetadataFetches);
  // Named references: a lambda below captures out_tx, and clang 14 cannot
  // capture a structured binding.
  auto channel = unbounded_channel<Outcome>();
  auto& out_tx = channel.first;
  auto& out_rx = channel.second;
  MetadataResolution res;
  // Fetches started whose outcome has not been taken from out_rx yet, including those still
  // waiting for a permit.
  std::size_t pending = 0;
  bool exhausted = false;

  auto start_fetch = [&](tcp::endpoint a) {
    ++pending;
    // The coroutine lambda captures nothing and takes all it needs by value. Its closure is gone
    // when start_fetch returns, while the coroutine keeps running, so captures would dangle;
    // parameters live in the coroutine's own frame.
    auto fetch = [](tcp::endpoint a, Id20 pid, Id20 ih, std::optional<PeerConnectionSettings> s,
                    std::shared_ptr<const StreamConnector> c, MetadataFetchOptions o, Semaphore sem,
                    UnboundedSender<Outcome> out) -> asio::awaitable<void> {
      Outcome oc{a, ErrorPtr{}};
      try {
        // Waiting here keeps start_fetch from blocking the loop. The fetch's timeout starts only
        // after the permit is obtained, so time spent queued does not count.
        auto permit = co_await sem.acquire();
        auto runner = std::make_shared<const BlockingRunner>(1);
        oc.second = co_await read_metainfo_from_peer(a, pid, ih, s, runner, c, o);
      } catch (...) {
        // Every failure becomes an outcome, because the loop counts on one message per started
        // fetch to bring pending back to zero.
        oc.second = std::make_shared<Error>("error reading metainfo from " + addr_text(a), current_error());
      }
      out.send(std::move(oc));
    };
    asio::co_spawn(ex, with_cancel(token, fetch(a, peer_id, info_hash, settings, connector, opts, permits, out_tx)),
                   asio::detached);
  };

  for (const auto& a : first) {
    // Recorded so that the same address arriving later on the stream is not tried again.
    res.seen.insert(a);
    start_fetch(a);
  }
  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    // Both conditions are needed: a running fetch may still succeed after the stream ends, and new
    // addresses may still come when no fetch runs.
    if (exhausted && pending == 0) {
      res.kind = MetadataResolution::Kind::Exhausted;
      co_return res;
    }
    std::optional<Outcome> done;
    // The outer optional says whether the stream answered, the inner one is null when it has
    // ended. An empty try_recv does not count as the end; only recv reports that.
    std::optional<std::optional<tcp::endpoint>> next;
    if (pending > 0) done = out_rx.try_recv();
    if (!done && !exhausted) {
      // Either order is taken equally often when both are ready.
      if (rng() & 1) {
        if (auto a = addrs.try_recv()) next.emplace(a);
      }
    }
    if (!done && !next) {
      if (pending > 0 && !exhausted) {
        auto r = co_await (out_rx.recv() || addrs.recv());
        if (r.index() == 0)
          done = std::move(std::get<0>(r));
        else
          next.emplace(std::move(std::get<1>(r)));
      } else if (pending > 0) {
        // An ended stream is left out of the wait, since its recv would return at once each time
        // and the loop would spin.
        done = co_await out_rx.recv();
      } else {
        next.emplace(co_await addrs.recv());
      }
    }
    if (next) {
      if (!*next) {
        exhausted = true;
      } else if (res.seen.insert(**next).second) {
        start_fetch(**next);
      }
      continue;
    }
    if (!done) continue;
    --pending;
    if (auto* e = std::get_if<ErrorPtr>(&done->second)) {
      log::debug(kResolverTarget, (*e)->chain());
      continue;
    }
    res.kind = MetadataResolution::Kind::Resolved;
    res.info = std::move(std::get<MetainfoFromPeer>(done->second));
    // The caller can go on reading addresses from the same stream. The remaining fetches are
    // cancelled as this coroutine finishes.
    res.rest = std::move(addrs);
    co_return res;
  }
}

}  // namespace

// Its loop races the outcomes against new addresses, so it runs on a strand.
asio::awaitable<MetadataResolution> dht_utils_resolve_metadata(Id20 peer_id, Id20 info_hash,
                                                               std::vector<tcp::endpoint> first,
                                                               UnboundedReceiver<tcp::endpoint> addrs,
                                                               std::optional<PeerConnectionSettings> settings,
                                                               std::shared_ptr<const StreamConnector> connector,
                                                               MetadataFetchOptions opts) {
  return on_strand(resolve_metadata_here(peer_id, info_hash, std::move(first), std::move(addrs), std::move(settings),
                                         std::move(connector), std::move(opts)));
}

}  // namespace hv::engine
