/*
 * Runs one BitTorrent peer connection from its opening to the error that ends it. A PeerIo hides
 * whether the stream is plain or RC4 encrypted, and Conn adds the receive ring, the time limits
 * and the peer's extended message ids. After the handshakes a reader loop, which decodes messages
 * for the owner's handler, races a writer loop, which sends queued requests, have messages and
 * keep-alives; the first to finish cancels the other. Failures travel as exceptions inside and
 * come out as a returned EngineError.
 */
#include "engine/peer_connection/peer_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <shared_mutex>

#include "engine/async/spawn.h"
#include "engine/errors/log.h"
#include "engine/mse/policy.h"
#include "engine/mse/stream.h"
#include "engine/peer_connection/read_ring.h"

namespace hv::engine {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "peer_connection";

// Every byte written, or the error; a stream that takes nothing is "write zero".
template <class Stream>
asio::awaitable<boost::system::error_code> write_fully(Stream& s, std::span<const std::uint8_t> bytes,
                                                       asio::cancellation_slot slot) {
  // as_tuple hands the error back as a value. IoDeadline::run clears its pending flag after the
  // operation returns, a step that an exception would skip.
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()),
                                            asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  if (!ec && n != bytes.size()) ec = mse::write_zero_error();
  co_return ec;
}

class PlainIo final : public PeerIo {
 public:
  explicit PlainIo(PeerStream s) : s_(std::move(s)) {}
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> a,
                                                                               std::span<std::uint8_t> b,
                                                                               asio::cancellation_slot slot) override {
    // The ring's free space can be split in two by the wrap; a plain stream can be offered both
    // parts in one read.
    std::array<asio::mutable_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    auto [ec, n] =
        co_await s_.async_read_some(bufs, asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
    co_return std::pair{ec, n};
  }
  asio::awaitable<boost::system::error_code> write_all(std::span<const std::uint8_t> bytes,
                                                       asio::cancellation_slot slot) override {
    co_return co_await write_fully(s_, bytes, slot);
  }
  ConnectionKind kind() const override { return s_.kind(); }

 private:
  PeerStream s_;
};

class EncryptedIo final : public PeerIo {
 public:
  EncryptedIo(PeerStream s, mse::MseCiphers c)
      : s_(std::move(s)), r_(s_, c.decryptor), w_(s_, c.encryptor) {}
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> a,
                                                                               std::span<std::uint8_t> b,
                                                                               asio::cancellation_slot slot) override {
    // The encrypted reader fills just the first non-empty buffer of a read, so one span is enough.
    // Space in the other is used by a later read.
    auto first = a.empty() ? b : a;
    auto [ec, n] = co_await r_.async_read_some(asio::buffer(first.data(), first.size()),
                                               asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
    co_return std::pair{ec, n};
  }
  asio::awaitable<boost::system::error_code> write_all(std::span<const std::uint8_t> bytes,
                                                       asio::cancellation_slot slot) override {
    co_return co_await write_fully(w_, bytes, slot);
  }
  ConnectionKind kind() const override { return s_.kind(); }

 private:
  // Declared before the reader and writer, which hold references to it and so must be built after
  // it and destroyed before it.
  PeerStream s_;
  mse::EncryptedReader<PeerStream&> r_;
  mse::EncryptedWriter<PeerStream&> w_;
};

std::string addr_text(const tcp::endpoint& e) { return format_socket_addr(e.address(), e.port()); }

ErrorPtr io_err(const boost::system::error_code& ec) { return std::make_shared<IoError>(mse::io_error(ec)); }

// Rethrows to sort the exception by type: an EngineError keeps its kind, anything else is wrapped
// as anyhow.
EngineError as_engine_error(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const EngineError& e) {
    return e;
  } catch (...) {
    return EngineError::anyhow(current_error());
  }
}

// Runs an owner callback; its failure becomes Anyhow.
template <class F>
auto owner_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const EngineError&) {
    throw;
  } catch (...) {
    throw EngineError::anyhow(current_error());
  }
}

// Posts the coroutine behind the work already queued on its executor, so that work gets to run
// first.
asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

constexpr unsigned kMessagesPerTurn = 16;

// The time limit of one direction's operations, taken one at a time. A
// race of each read against a timer cost more than the read; here each
// operation only moves the due time, and the one timer wakes at the due
// time it was set for and, finding the operation due later, sets itself
// again. It lives on the connection's strand, as the operations do.
class IoDeadline {
 public:
  IoDeadline() = default;
  IoDeadline(const IoDeadline&) = delete;
  ~IoDeadline() {
    if (s_ && s_->timer) s_->timer->cancel();
  }

  // Runs `op(slot)` within `d`: its result, or none when the time ran out. Cancellation
  // of the awaiting coroutine (a lost race) reaches the operation too.
  template <class Op>
  auto run(Duration d, Op op) -> asio::awaitable<std::optional<typename decltype(op(asio::cancellation_slot{}))::value_type>> {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (!s_->timer) s_->timer.emplace(co_await asio::this_coro::executor);
    s_->due = Clock::now() + d;
    s_->pending = true;
    s_->expired = false;
    if (!s_->waiting || s_->due < s_->timer->expiry()) arm(s_);
    const bool forward = cs.slot().is_connected();
    if (forward) cs.slot().assign([s = s_](asio::cancellation_type t) { s->signal.emit(t); });
    auto result = co_await op(s_->signal.slot());
    if (forward) cs.slot().clear();
    s_->pending = false;
    if (s_->expired) co_return std::nullopt;
    co_return std::optional(std::move(result));
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Held by shared_ptr because the timer's handler keeps a copy and may run after the IoDeadline
  // is gone.
  struct State {
    // Made on the first run(), where the coroutine's executor is known.
    std::optional<asio::steady_timer> timer;
    asio::cancellation_signal signal;
    Clock::time_point due;
    // Raised by each arm(), so the handler of a replaced wait can tell that it is stale.
    std::uint64_t generation = 0;
    // waiting means a timer wait is outstanding, pending that an operation is running, and expired
    // that the time limit stopped it.
    bool waiting = false, pending = false, expired = false;
  };
  // Suppose an operation starts at 0 s with a 10 s limit: the timer is set for 10. If the next
  // starts at 4 s, due moves to 14 and the timer stays; at 10 the handler sees it is early and
  // sets itself for 14. A due time before the timer's expiry makes run() call this at once.
  static void arm(const std::shared_ptr<State>& s) {
    const std::uint64_t g = ++s->generation;  // a wait set before ends as aborted
    s->timer->expires_at(s->due);
    s->waiting = true;
    s->timer->async_wait([s, g](const boost::system::error_code&) {
      // The error code is not enough here: a wait that had already expired and was queued when
      // replaced arrives without one. The generation catches both cases.
      if (g != s->generation) return;
      s->waiting = false;
      // With no operation running the timer rests, and the next run() sets it again.
      if (!s->pending) return;
      if (Clock::now() < s->due) return arm(s);
      // run() tells a timeout from an outside cancellation by this flag alone, so it is set before
      // the signal goes out.
      s->expired = true;
      s->signal.emit(asio::cancellation_type::terminal);
    });
  }
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// What the two loops share.
struct Conn {
  // Keeps references, so the PeerConnection and the PeerIo must outlive this object and both
  // loops.
  Conn(const PeerConnection& p, PeerIo& i) : pc(p), io(i) {}
  const PeerConnection& pc;
  PeerIo& io;
  ReadRing ring{kReadRingSize};
  // An IoDeadline takes one operation at a time and the two loops overlap, so receives and sends
  // can't share one. idle_deadline times the writer's wait for something to send.
  IoDeadline read_deadline, write_deadline, idle_deadline;
  std::shared_mutex ids_mu;
  // Guarded by ids_mu. The reader replaces it on each extended handshake and the writer takes a
  // copy for each message; it is empty until the first one arrives.
  std::optional<wire::PeerExtendedMessageIds> peer_ids;

  std::optional<wire::PeerExtendedMessageIds> ids() {
    std::shared_lock lk(ids_mu);
    return peer_ids;
  }

  enum class WriteFail { Write, Handshake };
  asio::awaitable<void> write(std::span<const std::uint8_t> bytes, const char* context, WriteFail kind) {
    // Each awaitable made in a statement of its own: g++ 12 may destroy an
    // argument of a call inside a co_await expression twice.
    auto writing = write_deadline.run(pc.settings.io(), [&](asio::cancellation_slot s) { return io.write_all(bytes, s); });
    auto r = co_await std::move(writing);
    // Two layers: an empty optional means the time ran out, a set error code inside it means the
    // stream failed.
    if (!r) throw EngineError::timeout(context);
    if (*r) throw kind == WriteFail::Write ? EngineError::write(io_err(*r)) : EngineError::write_handshake(io_err(*r));
  }

  // One read into the ring's free space. Returns the byte count (> 0).
  asio::awaitable<std::size_t> read_into_ring(Duration limit, bool handshake) {
    // Named spans, not a structured binding: clang can't capture those.
    const auto space = ring.free_space();
    auto reading = read_deadline.run(
        limit, [&](asio::cancellation_slot s) { return io.read_some(space.first, space.second, s); });
    auto r = co_await std::move(reading);
    if (!r) throw EngineError::timeout("reading");
    auto [ec, n] = *r;
    // Zero bytes without an error also count as a disconnect, so callers must leave room in the
    // ring before reading. An error that arrives with bytes is not raised here; the bytes are kept
    // and used.
    if (n == 0 && (!ec || ec == asio::error::eof)) {
      throw handshake ? EngineError::peer_disconnected_reading_handshake() : EngineError::peer_disconnected();
    }
    if (ec && n == 0) throw handshake ? EngineError::read_handshake(io_err(ec)) : EngineError::read(io_err(ec));
    ring.produced(n);
    co_return n;
  }

  // The peer's handshake, however its bytes are split across reads, under
  // one io_timeout for the whole of it.
  asio::awaitable<wire::Handshake> read_handshake() {
    const auto deadline = std::chrono::steady_clock::now() + pc.settings.io();
    // Just the first 20 bytes are compared, the length byte 19 and the text "BitTorrent protocol",
    // so the blank hash and id don't matter.
    static const auto expected = wire::serialize_handshake({}, {});
    for (;;) {
      std::array<std::uint8_t, wire::kHandshakeLength> head{};
      const std::size_t have = std::min(ring.size(), head.size());
      {
        auto [a, b] = ring.data();
        // Copies without consuming, as the handshake may still be incomplete. With 68 bytes stored
        // as 40 before the wrap and 28 after it, in_a is 40 and the second copy fills head from 40
        // on.
        const std::size_t in_a = std::min(a.size(), have);
        std::copy_n(a.begin(), in_a, head.begin());
        std::copy_n(b.begin(), have - in_a, head.begin() + in_a);
      }
      // The protocol string is known: a wrong one fails at once.
      const std::size_t prefix = std::min<std::size_t>(have, 20);
      // With nothing received the prefix is empty and compares equal, so the first pass goes on to
      // a read.
      if (!std::equal(head.begin(), head.begin() + prefix, expected.begin())) {
        throw EngineError::deserialize_handshake(std::make_shared<wire::WireError>("invalid protocol string"));
      }
      if (have == wire::kHandshakeLength) {
        wire::Handshake h;
        try {
          h = wire::deserialize_handshake(head);
        } catch (const wire::WireError& e) {
          throw EngineError::deserialize_handshake(e.clone());
        }
        // Bytes beyond the handshake stay in the ring, where read_message finds them.
        ring.consume(wire::kHandshakeLength);
        co_return h;
      }
      const auto now = std::chrono::steady_clock::now();
      // Checked before the subtraction below, so the read gets a limit above zero.
      if (now >= deadline) throw EngineError::timeout("reading");
      co_await read_into_ring(deadline - now, true);
    }
  }

  // The next message, decoded from the ring; its total length in `total`.
  asio::awaitable<wire::Decoded> read_message() {
    for (;;) {
      // Decoding comes before reading, because one receive may have brought several messages.
      auto [a, b] = ring.data();
      wire::Decoded d;
      try {
        d = wire::decode_message(a, b);
      } catch (const wire::WireError& e) {
        throw EngineError::deserialize(e.clone());
      }
      if (d.status == wire::Decoded::Status::Message) co_return d;
      if (d.status == wire::Decoded::Status::NeedContiguous) {
        // Data already in one piece can't be made more contiguous, and trying again would loop
        // forever, so this case is reported as a bug.
        if (!ring.wraps())
          throw EngineError::bug_read_buf_make_contiguous(static_cast<std::uint16_t>(ring.start()),
                                                          static_cast<std::uint16_t>(ring.size()));
        ring.make_contiguous();
        continue;
      }
      std::size_t need = d.need;
      // Grows for one large message, at least doubling but never past kMessageCap. A 40000-byte
      // message in a 32768-byte ring asks for 65536, or the cap if that is lower.
      if (d.total > ring.capacity()) {
        if (d.total > kMessageCap)
          throw EngineError::read_buf_full(static_cast<std::uint16_t>(std::min<std::size_t>(need, 0xffff)));
        ring.grow(std::min(kMessageCap, std::max(d.total, ring.capacity() * 2)));
      }
      while (need > 0) {
        if (ring.full()) throw EngineError::read_buf_full(static_cast<std::uint16_t>(std::min<std::size_t>(need, 0xffff)));
        // Between messages a quiet peer is waited for past the keep-alive interval.
        const Duration limit = ring.size() == 0 ? pc.settings.idle_read() : pc.settings.io();
        const std::size_t n = co_await read_into_ring(limit, false);
        // A read may bring more than was missing, and need is unsigned: with need 10 and n 25 the
        // min gives 0 where a plain subtraction would wrap.
        need -= std::min(n, need);
      }
    }
  }

  asio::awaitable<EngineError> reader() {
    try {
      // The messages one receive brought are handled in a run, so the
      // requests they free go out together; the others on the strand get
      // their turn every few messages.
      unsigned since_yield = 0;
      for (;;) {
        wire::Decoded d = co_await read_message();
        if (log::enabled(log::Level::Trace)) log::trace(kTarget, "received: " + wire::describe(d.message));
        // The yield falls before the 16th message is handled. It is decoded but not yet consumed,
        // so its bytes stay in the ring meanwhile.
        if (++since_yield == kMessagesPerTurn) {
          since_yield = 0;
          co_await yield_now();
        }
        if (auto* eh = std::get_if<wire::ExtendedHandshake>(&d.message)) {
          {
            std::unique_lock lk(ids_mu);
            // Stored before the owner is told, so that messages it queues from the callback can be
            // serialized with the peer's ids. The lock is released before that call.
            peer_ids = eh->m;
          }
          owner_call([&] { pc.handler->on_peer_extended_handshake(*eh); });
        } else {
          try {
            // owner_call would not do here: the handler is a coroutine, and its failures surface
            // at the co_await, not at the call.
            co_await pc.handler->on_message(d.message);
          } catch (const EngineError&) {
            throw;
          } catch (...) {
            throw EngineError::anyhow(current_error());
          }
        }
        // Consumed after the handler has finished, because a piece's data are borrowed from the
        // ring until then.
        ring.consume(d.total);
      }
    } catch (...) {
      co_return as_engine_error(std::current_exception());
    }
  }

  // These kinds need just serializing. A chunk request needs a storage read and a disconnect ends
  // the writer, so neither can join a batch.
  static bool batchable(const WriterRequest& r) {
    return r.kind == WriterRequest::Kind::Message || r.kind == WriterRequest::Kind::UtMetadata ||
           r.kind == WriterRequest::Kind::UtPex;
  }
  void serialize(const WriterRequest& r, std::vector<std::uint8_t>& out) {
    try {
      wire::serialize_message(r.message, ids(), out, kMessageCap);
    } catch (const wire::WireError& e) {
      throw EngineError::proto_serialize(e.clone());
    }
  }

  asio::awaitable<EngineError> writer(UnboundedReceiver<WriterRequest>& requests,
                                      BroadcastReceiver<std::uint32_t>& have_feed) {
    try {
      const Duration keepalive = pc.settings.keepalive();
      std::vector<std::uint8_t> buf;
      buf.reserve(kWriteBufferSize);
      // The bitfield goes ahead of the unchoke and of queued requests, since the protocol places
      // it before ordinary messages.
      if (pc.handler->wants_bitfield_sent()) {
        owner_call([&] { pc.handler->write_bitfield(buf, kMessageCap); });
        co_await write(buf, "writing bitfield", WriteFail::Write);
        log::trace(kTarget, "sent bitfield");
      }
      wire::serialize_message(wire::Unchoke{}, std::nullopt, buf, kMessageCap);
      co_await write(buf, "writing", WriteFail::Write);
      log::trace(kTarget, "sent unchoke");

      // Cleared when the have feed closes, so the writer stops waiting on it and goes on with
      // requests and keep-alives.
      bool watch_have = true;
      // A request taken while batching that can't join the batch.
      std::optional<WriterRequest> held;
      std::vector<std::uint8_t> one;
      for (;;) {
        // A held request was taken from the queue earlier, so it goes before anything still there.
        std::optional<WriterRequest> req = held ? std::move(held) : requests.try_recv();
        // A moved-from optional still counts as set, so without the reset the emptied request
        // would be taken again on the next turn.
        held.reset();
        while (!req) {
          // Wait without taking anything, then take: a value taken by a
          // branch that loses the race would be lost.
          auto waiting = idle_deadline.run(keepalive, [&](asio::cancellation_slot s) {
            if (watch_have) return detail::wait_any(std::array{requests.ready_wait(), have_feed.ready_wait()}, s);
            return detail::wait_any(std::array{requests.ready_wait()}, s);
          });
          const std::optional<int> woke = co_await std::move(waiting);
          const bool timed_out = !woke;
          // None is a timeout and is handled below; a negative index is treated as an aborted wait
          // and ends the writer.
          if (woke && *woke < 0) throw boost::system::system_error(asio::error::operation_aborted);
          // Tried even after a timeout and before the have feed, so a request that came at the
          // last moment goes out in place of a keep-alive.
          req = requests.try_recv();
          if (req) break;
          // Tested after the queue proved empty, so requests left behind by departed senders are
          // still sent.
          if (requests.senders_gone()) throw EngineError::torrent_is_not_live();
          if (watch_have) {
            if (auto hv = have_feed.try_recv()) {
              if (hv->status == BroadcastRecv<std::uint32_t>::Status::Closed) {
                log::debug(kTarget, "broadcast channel closed, will not poll it anymore");
                watch_have = false;
              } else if (hv->status == BroadcastRecv<std::uint32_t>::Status::Value &&
                         pc.handler->wants_have_sent(*hv->value)) {
                req = WriterRequest::msg(wire::Have{*hv->value});
              }
              // Either req now holds a have, which ends this loop, or the value was skipped and
              // the wait begins again with a fresh keep-alive interval.
              continue;
            }
          }
          if (timed_out) req = WriterRequest::msg(wire::KeepAlive{});
        }
        // Lets other work on the strand run first; requests it queues can then join the batch
        // below.
        co_await yield_now();
        if (log::enabled(log::Level::Trace)) log::trace(kTarget, "about to send: " + wire::describe(req->message));
        switch (req->kind) {
          case WriterRequest::Kind::Message:
          case WriterRequest::Kind::UtMetadata:
          case WriterRequest::Kind::UtPex: {
            serialize(*req, buf);
            // Messages already queued go out in the same write: one send
            // for a window of requests rather than one each.
            while (buf.size() < kWriteBatch) {
              // The size is tested before each take, so a batch may pass kWriteBatch by part of
              // one message.
              auto next = requests.try_recv();
              if (!next) break;
              if (!batchable(*next)) {
                held = std::move(next);
                break;
              }
              if (log::enabled(log::Level::Trace)) log::trace(kTarget, "about to send: " + wire::describe(next->message));
              // Serialized apart and then appended, because serialize starts its output buffer
              // afresh and would overwrite the batch.
              serialize(*next, one);
              buf.insert(buf.end(), one.begin(), one.end());
            }
            co_await write(buf, "writing", WriteFail::Write);
            break;
          }
          case WriterRequest::Kind::ReadChunkRequest: {
            const ChunkInfo c = req->chunk;
            if (std::size_t(c.size) + 13 > kWriteBufferSize)
              throw EngineError::read_chunk(std::make_shared<Error>("chunk of " + std::to_string(c.size) +
                                                                    " bytes does not fit the write buffer"));
            buf.assign(13 + std::size_t(c.size), 0);
            // Builds a piece message: 4-byte length, id 7, piece index, offset, data. The length
            // counts what follows it, 1 + 4 + 4 + size, so a 16384-byte chunk gives 16393 in a
            // buffer of 16397 bytes.
            wire::write_be32(buf.data(), c.size + 9);
            buf[4] = 7;
            wire::write_be32(buf.data() + 5, c.piece_index);
            wire::write_be32(buf.data() + 9, c.offset);
            // The chunk is read straight into buf behind the 13 header bytes, so buf must not be
            // resized or freed until the job ends.
            std::span<std::uint8_t> out(buf.data() + 13, c.size);
            try {
              auto job = [h = pc.handler, c, out] { h->read_chunk_for_upload(c, out); };
              if (pc.runner)
                co_await pc.runner->run_blocking_limited(job);
              else
                job();
            } catch (...) {
              throw EngineError::read_chunk(current_error());
            }
            co_await write(buf, "writing", WriteFail::Write);
            // Counted after the write, so a chunk whose sending failed is not reported as
            // uploaded.
            pc.handler->on_chunk_uploaded(c.size);
            break;
          }
          case WriterRequest::Kind::Disconnect:
            log::trace(kTarget, "disconnect requested, closing writer");
            if (req->error) throw EngineError::disconnect_with_source(req->error);
            throw EngineError::disconnect();
        }
      }
    } catch (...) {
      co_return as_engine_error(std::current_exception());
    }
  }
};

void log_connected(const wire::Handshake& h) {
  if (!log::enabled(log::Level::Trace)) return;
  auto decoded = wire::decode_peer_id(h.peer_id);
  log::trace(kTarget, "connected",
             {{"peer_id", id20_fmt_hex(h.peer_id)}, {"decoded_id", decoded ? *decoded : std::string("none")}});
}

// From the checks of the peer's handshake on; both entries end here.
asio::awaitable<EngineError> run_common(Conn& c, const wire::Handshake& hs, bool outgoing,
                                        UnboundedReceiver<WriterRequest>& requests,
                                        BroadcastReceiver<std::uint32_t>& have_feed) {
  const PeerConnection& pc = c.pc;
  // An incoming peer's handshake was read by the caller, so just the dialled side is checked here:
  // the peer must answer for our torrent and must not carry our own id.
  if (outgoing) {
    if (hs.info_hash != pc.info_hash) co_return EngineError::wrong_info_hash();
    if (hs.peer_id == pc.peer_id) co_return EngineError::connecting_to_ourselves();
  }
  try {
    // Called before either loop starts, so the owner knows of the peer before any of its messages
    // arrive.
    owner_call([&] { pc.handler->on_peer_handshake(hs, c.io.kind()); });
    if (hs.supports_extended()) {
      wire::ExtendedHandshake ours;
      // These ids tell the peer how to label messages it sends us. Messages we send use the ids
      // from its own handshake, kept in peer_ids.
      ours.m.ut_metadata = wire::kOurUtMetadataId;
      ours.m.ut_pex = wire::kOurUtPexId;
      ours.yourip = wire::yourip_bytes(pc.addr.address());
      pc.handler->fill_extended_handshake(ours);
      log::trace(kTarget, "sending extended handshake: " + wire::describe(ours));
      std::vector<std::uint8_t> buf;
      try {
        // No peer ids are needed, because the extended handshake itself has the fixed extended id
        // 0.
        wire::serialize_message(ours, std::nullopt, buf, kMessageCap);
      } catch (const wire::WireError& e) {
        throw EngineError::proto_serialize(e.clone());
      }
      co_await c.write(buf, "writing extended handshake", Conn::WriteFail::Handshake);
    }
  } catch (...) {
    co_return as_engine_error(std::current_exception());
  }
  // This operator waits for the first side to finish without an exception. Both loops therefore
  // return their error as a value; a thrown one would leave the other loop running. The losing
  // side is cancelled and has ended before the result arrives, so c and the channels stay valid
  // for both.
  auto r = co_await (c.reader() || c.writer(requests, have_feed));
  if (r.index() == 0) {
    log::trace(kTarget, "reader finished with error: " + std::get<0>(r).chain());
    co_return std::get<0>(r);
  }
  log::trace(kTarget, "writer finished with error: " + std::get<1>(r).chain());
  co_return std::get<1>(r);
}

}  // namespace

std::unique_ptr<PeerIo> make_plain_io(PeerStream s) { return std::make_unique<PlainIo>(std::move(s)); }
std::unique_ptr<PeerIo> make_encrypted_io(PeerStream s, mse::MseCiphers ciphers) {
  return std::make_unique<EncryptedIo>(std::move(s), std::move(ciphers));
}

asio::awaitable<EngineError> peer_connection_run_outgoing_stream(const PeerConnection& pc, std::unique_ptr<PeerIo> io,
                                                                 std::vector<std::uint8_t> read_ahead,
                                                                 UnboundedReceiver<WriterRequest> requests,
                                                                 BroadcastReceiver<std::uint32_t> have_feed) {
  Conn c{pc, *io};
  // These bytes were taken from the stream earlier, so they must enter the ring before any read to
  // keep the order.
  c.ring.append(read_ahead);
  wire::Handshake hs;
  try {
    hs = co_await c.read_handshake();
  } catch (...) {
    co_return as_engine_error(std::current_exception());
  }
  log_connected(hs);
  co_return co_await run_common(c, hs, true, requests, have_feed);
}

// Takes pc by value so that it lives in this coroutine's frame, since the function awaited at the
// end keeps just a reference.
asio::awaitable<EngineError> peer_connection_manage_outgoing(PeerConnection pc, UnboundedReceiver<WriterRequest> requests,
                                                             BroadcastReceiver<std::uint32_t> have_feed) {
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<PeerIo> io;
  std::vector<std::uint8_t> read_ahead;
  try {
    if (!pc.connector) throw EngineError::connect_disabled();
    // Handed to mse_open_outgoing along with the dial function; the code that runs the stream
    // afterwards reads the peer's handshake and doesn't write ours.
    const auto handshake = wire::serialize_handshake(pc.info_hash, pc.peer_id);
    auto connector = pc.connector;
    auto addr = pc.addr;
    auto dial = [connector, addr]() { return connector->connect(addr); };
    mse::OutgoingTimeouts t{pc.settings.connect(), pc.settings.io()};
    auto oc = co_await mse::mse_open_outgoing(dial, pc.mse_policy, pc.info_hash.bytes, handshake, t,
                                              mse::system_random(), addr_text(addr));
    if (oc.encrypted) {
      // The ciphers are dereferenced just in this branch, where encrypted says that they were
      // agreed.
      io = make_encrypted_io(std::move(oc.stream), std::move(*oc.ciphers));
      read_ahead = std::move(oc.read_ahead);
    } else {
      io = make_plain_io(std::move(oc.stream));
    }
    // Covers all the work of mse_open_outgoing, including any encryption handshake, and not the
    // TCP connect alone.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    pc.handler->on_connected(ms);
  } catch (...) {
    co_return as_engine_error(std::current_exception());
  }
  log::trace(kTarget, "stream open", {{"kind", connection_kind_name(io->kind())}, {"addr", addr_text(pc.addr)}});
  co_return co_await peer_connection_run_outgoing_stream(pc, std::move(io), std::move(read_ahead), std::move(requests),
                                                         std::move(have_feed));
}

asio::awaitable<EngineError> peer_connection_manage_incoming(PeerConnection pc, std::unique_ptr<PeerIo> io,
                                                             wire::Handshake peer_handshake,
                                                             std::vector<std::uint8_t> read_ahead,
                                                             UnboundedReceiver<WriterRequest> requests,
                                                             BroadcastReceiver<std::uint32_t> have_feed) {
  Conn c{pc, *io};
  c.ring.append(read_ahead);
  log_connected(peer_handshake);
  try {
    const auto ours = wire::serialize_handshake(pc.info_hash, pc.peer_id);
    // The peer spoke first and its handshake came in as an argument, so ours is the reply and must
    // precede the extended handshake that run_common may send.
    co_await c.write(ours, "writing handshake", Conn::WriteFail::Handshake);
  } catch (...) {
    co_return as_engine_error(std::current_exception());
  }
  co_return co_await run_common(c, peer_handshake, false, requests, have_feed);
}

}  // namespace hv::engine
