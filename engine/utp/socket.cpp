/*
 * Runs uTP connections over one UDP socket, with connection state kept on a single strand.
 * receive_loop reads datagrams and on_datagram routes them by sender and connection id: on_syn
 * opens incoming connections, and on_packet applies acknowledgements, delivers data and calls
 * flush to send. Stream operations arrive from other executors through start_op, which posts them
 * to the strand, and their results are posted back. tick_loop drives retransmission, keep-alives
 * and idle limits while connections exist. Connections leave through remove, which completes what
 * is pending and cuts the link to the socket.
 */
#include "engine/utp/socket.h"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <unordered_map>

#include "engine/async/channel.h"
#include "engine/async/oneshot.h"
#include "engine/async/spawn.h"
#include "engine/errors/log.h"
#include "engine/utp/ledbat.h"
#include "engine/utp/packet.h"

namespace hv::engine::utp {

namespace asio = boost::asio;
using asio::ip::udp;
using error_code = boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "utp";
// Payload of a full packet: a 1500-byte link less the IPv6 and UDP headers,
// our header and the longest selective ACK.
constexpr std::uint32_t kMaxPayload = 1500 - 40 - 8 - kHeaderSize - 2 - kMaxSackBytes;
// Smallest packet while the window is small (packet sizing of BEP 29).
constexpr std::uint32_t kMinPayload = 300;
// Timers are checked at this step, so a retransmission can start up to about 50 ms after it is
// due.
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr Micros kKeepAlive = 29'000'000;
// Longer than the peer wire's own idle limit, which ends a quiet link first.
constexpr Micros kIdleTimeout = 150'000'000;
constexpr int kSynTries = 3;
constexpr int kMaxTimeouts = 7;
// Out-of-order packets kept past the next expected one.
constexpr std::uint16_t kReorderSpan = 2048;
constexpr std::size_t kDatagramsPerTurn = 64;

// Monotonic time, immune to clock changes. Packets carry its low 32 bits, which wrap after about
// 71 minutes, so wire timestamps are good for differences only.
Micros now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// `id` is the connection id that incoming packets carry, our recv_id. Two peers may use the same
// id, so the endpoint is part of the key.
struct Key {
  udp::endpoint from;
  std::uint16_t id;
  bool operator<(const Key& o) const { return id != o.id ? id < o.id : from < o.from; }
};

}  // namespace

class SocketImpl;

namespace detail {

enum class State { SynSent, Connected, Closed };

// One sent packet, kept until the cumulative acknowledgement passes it. Conn::out holds these with
// consecutive sequence numbers, removed only from the front; process_ack relies on that to turn a
// number into an index.
struct OutPacket {
  std::uint16_t seq = 0;
  PacketType type = PacketType::Data;
  std::vector<std::uint8_t> payload;
  Micros sent_at = 0;
  int transmissions = 0;
  bool need_resend = false;
  bool acked = false;  // by a selective ACK, still before the cumulative one
  bool counted = false;  // its bytes are in the flight
  bool fast_resent = false;
};

struct PendingRead {
  std::vector<asio::mutable_buffer> bufs;
  ReadHandler h;
  std::uint64_t id = 0;
};
struct PendingWrite {
  std::vector<asio::const_buffer> bufs;
  ReadHandler h;
  std::uint64_t id = 0;
};

// State of one connection, touched on the strand once it is set up, except next_op and what
// start_op reads. The socket's map and the stream both share ownership. `sock` points back at the
// socket and forms a cycle with that map, which remove breaks.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<SocketImpl> s, udp::endpoint r, std::uint32_t packet) : sock(std::move(s)), remote(r), cc(packet) {}

  std::shared_ptr<SocketImpl> sock;  // cleared when the connection leaves the socket
  asio::any_io_executor io_ex;
  asio::strand<asio::any_io_executor>* strand = nullptr;
  udp::endpoint remote;
  std::uint16_t recv_id = 0, send_id = 0;
  State state = State::SynSent;
  std::uint16_t seq_nr = 0;  // the next one we send
  std::uint16_t ack_nr = 0;  // the last one received in order
  std::deque<OutPacket> out;
  // Payload bytes of the entries in `out` whose `counted` is set. SYN and FIN have no payload and
  // add nothing.
  std::uint32_t in_flight = 0;
  std::vector<std::uint8_t> send_buf;
  // Bytes of send_buf before this offset are already packets in `out`. They are erased in batches,
  // so send_pending() and not the vector's size tells what is left.
  std::size_t send_off = 0;
  std::vector<std::uint8_t> recv_buf;
  std::size_t recv_off = 0;
  struct Held {
    PacketType type;
    std::vector<std::uint8_t> payload;
  };
  std::unordered_map<std::uint16_t, Held> reorder;  // keyed by sequence number
  std::size_t reorder_bytes = 0;
  // A starting guess for dialled connections, replaced by the window field of the first packet
  // that arrives.
  std::uint32_t peer_wnd = kMaxPayload * 4;
  // Our clock less the peer's timestamp on its latest packet. It is echoed in the packets we send,
  // where the peer can use it as its delay sample.
  std::uint32_t reply_micro = 0;
  Ledbat cc;
  RttEstimator rtt;
  int dup_acks = 0;
  std::uint16_t last_ack_seen = 0;
  // rto_at means something only while `out` is not empty; flush and process_ack set it again.
  Micros last_recv = 0, last_send = 0, rto_at = 0;
  int timeouts = 0;
  bool fin_received = false;
  std::uint16_t fin_seq = 0;
  bool eof = false;
  error_code error;
  bool user_closed = false;  // no more writes
  bool released = false;     // nobody holds the stream
  bool fin_sent = false;
  bool ack_pending = false;
  bool window_was_low = false;
  std::optional<PendingRead> reader;
  std::optional<PendingWrite> writer;
  // Atomic because start_op draws ids on the caller's executor, outside the strand.
  std::atomic<std::uint64_t> next_op{1};
  OneshotSender<error_code> connected;

  std::size_t recv_buffered() const { return recv_buf.size() - recv_off + reorder_bytes; }
  std::size_t send_pending() const { return send_buf.size() - send_off; }
};

}  // namespace detail

using detail::Conn;
using detail::State;

// The socket itself. Its coroutines hold a shared pointer to it, so it lives until close ends them
// and not just until the last outside reference goes. The counters are atomic so that stats() can
// be read without entering the strand.
class SocketImpl final : public Socket, public std::enable_shared_from_this<SocketImpl> {
 public:
  SocketImpl(DualstackUdpSocket udp, SocketOptions o)
      : udp_(std::move(udp)),
        opts_(std::move(o)),
        io_ex_(udp_.socket().get_executor()),
        strand_(asio::make_strand(io_ex_)),
        timer_(strand_),
        rng_(std::random_device{}()) {
    // Bursts of a large window must not overflow the kernel's queues.
    error_code ignored;
    // The system may refuse or trim these sizes; the socket works without them, so the error is
    // dropped.
    udp_.socket().set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    udp_.socket().set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
    auto [tx, rx] = unbounded_channel<std::pair<Stream, udp::endpoint>>();
    accepted_tx_ = std::move(tx);
    accepted_rx_ = std::move(rx);
  }

  // Separate from the constructor because shared_from_this needs the shared pointer that
  // make_shared has not yet handed out there.
  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, receive_loop(self), asio::detached);
    if (opts_.cancellation_token) {
      auto token = *opts_.cancellation_token;
      asio::co_spawn(strand_, [self, token]() -> asio::awaitable<void> {
        co_await token.cancelled();
        self->close();
      }, asio::detached);
    }
  }

  udp::endpoint local_addr() const override { return udp_.local_addr(); }
  SocketStats stats() const override {
    SocketStats s;
    s.packets_sent = sent_.load();
    s.packets_received = received_.load();
    s.retransmits = retransmits_.load();
    s.fast_retransmits = fast_retransmits_.load();
    s.timeouts = timeouts_.load();
    s.dropped = dropped_.load();
    return s;
  }
  std::size_t connection_count() const override { return conn_count_.load(); }

  asio::awaitable<Stream> connect(udp::endpoint to) override;
  asio::awaitable<std::pair<Stream, udp::endpoint>> accept() override;
  void close() override {
    // dispatch runs close_here at once when already on the strand and queues it otherwise.
    asio::dispatch(strand_, [self = shared_from_this()] { self->close_here(); });
  }

  // Strand-only from here on.
  void read_op(const std::shared_ptr<Conn>& c, detail::PendingRead op);
  void write_op(const std::shared_ptr<Conn>& c, detail::PendingWrite op);
  void cancel_op(const std::shared_ptr<Conn>& c, bool read, std::uint64_t id);
  void user_close(const std::shared_ptr<Conn>& c, bool release);
  std::shared_ptr<Conn> open_outgoing(const udp::endpoint& to, OneshotSender<error_code> tx);

  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  const asio::any_io_executor& io_executor() const { return io_ex_; }

 private:
  asio::awaitable<void> receive_loop(std::shared_ptr<SocketImpl> self);
  asio::awaitable<void> tick_loop(std::shared_ptr<SocketImpl> self);
  void on_datagram(std::span<const std::uint8_t> d, const udp::endpoint& from);
  void on_syn(const Packet& p, const udp::endpoint& from);
  void on_packet(const std::shared_ptr<Conn>& c, const Packet& p);
  void process_ack(const std::shared_ptr<Conn>& c, const Packet& p, Micros now);
  void deliver(const std::shared_ptr<Conn>& c, PacketType type, std::span<const std::uint8_t> payload);
  void flush(const std::shared_ptr<Conn>& c);
  void send_packet(Conn& c, PacketType type, std::uint16_t seq, std::span<const std::uint8_t> payload);
  void send_state(Conn& c) { send_packet(c, PacketType::State, c.seq_nr, {}); }
  void send_reset(const udp::endpoint& to, std::uint16_t id, std::uint16_t ack);
  void transmit(Conn& c, detail::OutPacket& p);
  void tick();
  void fail(const std::shared_ptr<Conn>& c, error_code ec);
  void remove(const std::shared_ptr<Conn>& c);
  void complete_read(Conn& c);
  void complete_write(const std::shared_ptr<Conn>& c);
  std::uint32_t advertised_window(const Conn& c) const {
    // Out-of-order packets count as used, so the window shrinks while a gap keeps them waiting.
    // Zero when the buffer is full or overrun, since the subtraction would wrap.
    const std::size_t used = c.recv_buffered();
    return used >= opts_.receive_buffer ? 0 : static_cast<std::uint32_t>(opts_.receive_buffer - used);
  }
  void ensure_ticking();
  void close_here();

  DualstackUdpSocket udp_;
  SocketOptions opts_;
  asio::any_io_executor io_ex_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  bool ticking_ = false;
  bool closed_ = false;
  std::mt19937 rng_;
  std::map<Key, std::shared_ptr<Conn>> conns_;
  // Connections that owe an acknowledgement after the current burst. The same one may be listed
  // several times; ack_pending keeps it to one answer.
  std::vector<std::shared_ptr<Conn>> acks_due_;
  UnboundedSender<std::pair<Stream, udp::endpoint>> accepted_tx_;
  UnboundedReceiver<std::pair<Stream, udp::endpoint>> accepted_rx_;
  // Connections queued but not yet taken by accept. Raised on the strand and lowered by whoever
  // runs accept, hence atomic.
  std::atomic<std::size_t> accept_waiting_{0};
  std::atomic<std::size_t> conn_count_{0};
  std::atomic<std::uint64_t> sent_{0}, received_{0}, retransmits_{0}, fast_retransmits_{0}, timeouts_{0}, dropped_{0};
  // Encoding buffer reused for outgoing packets; usable without a lock because sending happens on
  // the strand.
  std::vector<std::uint8_t> scratch_;
};

namespace {

// Hands a result to the operation's own executor. The cancel handler stays
// in its slot until the next operation replaces it; it knows its operation
// by id, so a late signal finds nothing to do.
void post_result(const asio::any_io_executor& io, detail::ReadHandler h, error_code ec, std::size_t n) {
  asio::post(io, asio::append(std::move(h), ec, n));
}

// Holds the connection weakly, so a handler left in its slot does not keep a finished connection
// alive. It touches no operation itself but posts to the strand, where the reader and writer may
// be changed.
struct CancelOp {
  std::weak_ptr<Conn> conn;
  bool read;
  std::uint64_t id;
  void operator()(asio::cancellation_type) const {
    auto c = conn.lock();
    if (!c) return;
    auto s = c->sock;
    if (!s) return;
    asio::post(s->strand(), [s, c, read = read, id = id] { s->cancel_op(c, read, id); });
  }
};

std::shared_ptr<SocketImpl> owner(const std::shared_ptr<Conn>& c) { return c ? c->sock : nullptr; }

}  // namespace

namespace detail {

const asio::any_io_executor& conn_executor(const Conn& c) { return c.io_ex; }

template <class Op>
void start_op(const std::shared_ptr<Conn>& c, Op op, bool read) {
  auto s = owner(c);
  if (!s) {
    // A stream whose connection already left the socket.
    auto io = c ? c->io_ex : asio::any_io_executor();
    if (io) post_result(io, std::move(op.h), asio::error::shut_down, 0);
    return;
  }
  // The slot belongs to the caller's executor: it is set here, not on ours.
  op.id = c->next_op.fetch_add(1);
  // Read before `op` is moved into the job below, because the slot belongs to its handler. A
  // signal given after this call posts behind that job on the same strand, so cancel_op finds the
  // operation in place or already finished.
  auto slot = asio::get_associated_cancellation_slot(op.h);
  if (slot.is_connected()) slot.template emplace<CancelOp>(CancelOp{c, read, op.id});
  asio::post(s->strand(), [s, c, op = std::move(op)]() mutable {
    if constexpr (std::is_same_v<Op, PendingRead>)
      s->read_op(c, std::move(op));
    else
      s->write_op(c, std::move(op));
  });
}

void shutdown_send(const std::shared_ptr<Conn>& c, bool release) {
  if (auto s = owner(c)) asio::post(s->strand(), [s, c, release] { s->user_close(c, release); });
}

void start_read(const std::shared_ptr<Conn>& c, std::vector<asio::mutable_buffer> bufs, ReadHandler h) {
  start_op(c, PendingRead{std::move(bufs), std::move(h), 0}, true);
}
void start_write(const std::shared_ptr<Conn>& c, std::vector<asio::const_buffer> bufs, ReadHandler h) {
  start_op(c, PendingWrite{std::move(bufs), std::move(h), 0}, false);
}

}  // namespace detail

udp::endpoint Stream::remote_endpoint() const { return c_ ? c_->remote : udp::endpoint(); }

void Stream::close() {
  if (!c_) return;
  detail::shutdown_send(std::move(c_), true);
}

void Stream::shutdown_send() {
  if (c_) detail::shutdown_send(c_, false);
}

std::shared_ptr<Socket> Socket::create(DualstackUdpSocket udp, SocketOptions options) {
  auto s = std::make_shared<SocketImpl>(std::move(udp), std::move(options));
  // The coroutines start here, once shared ownership exists.
  s->start();
  return s;
}

// ---- operations of the streams ----

void SocketImpl::read_op(const std::shared_ptr<Conn>& c, detail::PendingRead op) {
  // One read at a time: a second is refused and the first stays as it is.
  if (c->reader) {
    post_result(io_ex_, std::move(op.h), asio::error::in_progress, 0);
    return;
  }
  c->reader = std::move(op);
  complete_read(*c);
}

// Finishes the waiting read if there is something to report. It is called after a read is placed,
// after data arrives and when the connection ends; with nothing to say it leaves the reader
// waiting.
void SocketImpl::complete_read(Conn& c) {
  if (!c.reader) return;
  std::size_t total = 0;
  for (auto& b : c.reader->bufs) total += b.size();
  const std::size_t have = c.recv_buf.size() - c.recv_off;
  // Buffered bytes are handed out before an end or error is reported. A read into zero bytes of
  // buffer does not wait and completes with 0.
  if (have == 0 && total > 0 && !c.eof && !c.error) return;
  auto op = std::move(*c.reader);
  c.reader.reset();
  if (have == 0 && total > 0) {
    post_result(io_ex_, std::move(op.h), c.eof ? error_code(asio::error::eof) : c.error, 0);
    return;
  }
  std::size_t n = asio::buffer_copy(op.bufs, asio::buffer(c.recv_buf.data() + c.recv_off, have));
  c.recv_off += n;
  if (c.recv_off == c.recv_buf.size()) {
    c.recv_buf.clear();
    c.recv_off = 0;
  } else if (c.recv_off > (1u << 16) && c.recv_off * 2 > c.recv_buf.size()) {
    // The consumed front is erased only when it exceeds 64 KiB and half the buffer, so little is
    // moved for much freed: with 70000 of 100000 bytes read, the remaining 30000 move once.
    c.recv_buf.erase(c.recv_buf.begin(), c.recv_buf.begin() + static_cast<std::ptrdiff_t>(c.recv_off));
    c.recv_off = 0;
  }
  post_result(io_ex_, std::move(op.h), {}, n);
  // A window that had closed is opened again at once, or the peer would wait
  // for its time-out.
  if (c.window_was_low && advertised_window(c) >= opts_.receive_buffer / 2 && c.state == State::Connected) {
    c.window_was_low = false;
    send_state(c);
  }
}

// A write completes when its bytes are copied into send_buf, not when the peer has them. The flush
// afterwards turns them into packets as far as the window allows.
void SocketImpl::write_op(const std::shared_ptr<Conn>& c, detail::PendingWrite op) {
  if (c->writer) {
    post_result(io_ex_, std::move(op.h), asio::error::in_progress, 0);
    return;
  }
  c->writer = std::move(op);
  complete_write(c);
  flush(c);
}

// Takes as much of the waiting write as fits and reports that count, so a write may be partial:
// with room for 1000 bytes, a write of 4000 completes with 1000. Without room it stays pending
// until flush has moved bytes into packets. After a close or an error it fails with nothing taken.
void SocketImpl::complete_write(const std::shared_ptr<Conn>& c) {
  if (!c->writer) return;
  if (c->error || c->user_closed || c->state == State::Closed) {
    auto op = std::move(*c->writer);
    c->writer.reset();
    post_result(io_ex_, std::move(op.h), c->error ? c->error : error_code(asio::error::shut_down), 0);
    return;
  }
  std::size_t total = 0;
  for (auto& b : c->writer->bufs) total += b.size();
  const std::size_t room = opts_.send_buffer > c->send_pending() ? opts_.send_buffer - c->send_pending() : 0;
  if (total > 0 && room == 0) return;
  auto op = std::move(*c->writer);
  c->writer.reset();
  std::size_t n = 0;
  for (auto& b : op.bufs) {
    const std::size_t take = std::min(b.size(), room - n);
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    c->send_buf.insert(c->send_buf.end(), p, p + take);
    n += take;
    if (n == room) break;
  }
  post_result(io_ex_, std::move(op.h), {}, n);
}

// Acts only when the id still matches: the operation may have completed and another taken its
// place before the signal arrived. Otherwise nothing happens.
void SocketImpl::cancel_op(const std::shared_ptr<Conn>& c, bool read, std::uint64_t id) {
  if (read && c->reader && c->reader->id == id) {
    auto op = std::move(*c->reader);
    c->reader.reset();
    post_result(io_ex_, std::move(op.h), asio::error::operation_aborted, 0);
  } else if (!read && c->writer && c->writer->id == id) {
    auto op = std::move(*c->writer);
    c->writer.reset();
    post_result(io_ex_, std::move(op.h), asio::error::operation_aborted, 0);
  }
}

// Ends our sending side. With `release` nobody will read either, so the connection may go once its
// FIN is acknowledged. Repeated calls are harmless, as the flags are only ever set.
void SocketImpl::user_close(const std::shared_ptr<Conn>& c, bool release) {
  c->user_closed = true;
  if (release) c->released = true;
  if (!c->sock) return;
  // A dial still in progress or a failed connection has nothing to finish, so it goes at once. A
  // healthy one stays until flush has sent the buffered data and the FIN.
  if (c->released && (c->state != State::Connected || c->error)) {
    remove(c);
    return;
  }
  flush(c);
}

// ---- dialling and accepting ----

asio::awaitable<Stream> SocketImpl::connect(udp::endpoint to) {
  auto self = shared_from_this();
  auto [tx, rx] = oneshot_channel<error_code>();
  // The map key must have the form receive_loop gives to senders, or the answer would not find
  // this connection.
  to = socket_addr_to_canonical(to);
  auto open = [self, to, tx = std::move(tx)]() mutable -> asio::awaitable<std::shared_ptr<Conn>> {
    co_return self->open_outgoing(to, std::move(tx));
  };
  // conns_ and the random generator belong to the strand, so the opening runs there while the
  // caller waits on its own executor.
  auto c = co_await asio::co_spawn(strand_, open(), asio::use_awaitable);
  if (!c) throw boost::system::system_error(asio::error::shut_down);
  // Held by the stream from here: abandoning the wait drops the connection.
  Stream stream(c);
  auto result = co_await rx.wait();
  // A sender that vanished without a result counts as an aborted dial.
  const error_code ec = result ? *result : error_code(asio::error::operation_aborted);
  if (ec) throw boost::system::system_error(ec);
  co_return stream;
}

std::shared_ptr<Conn> SocketImpl::open_outgoing(const udp::endpoint& to, OneshotSender<error_code> tx) {
  if (closed_) return nullptr;
  auto c = std::make_shared<Conn>(shared_from_this(), to, kMaxPayload);
  c->io_ex = io_ex_;
  c->strand = &strand_;
  // Picks a free pair of ids, since both recv_id and the one after it are used between the two
  // ends. The casts let 65535 be followed by 0.
  do {
    c->recv_id = static_cast<std::uint16_t>(rng_());
  } while (conns_.count(Key{to, c->recv_id}) || conns_.count(Key{to, static_cast<std::uint16_t>(c->recv_id + 1)}));
  // The peer mirrors this: if we receive on 100 and send on 101, its on_syn receives on 101 and
  // sends on 100.
  c->send_id = static_cast<std::uint16_t>(c->recv_id + 1);
  c->seq_nr = static_cast<std::uint16_t>(rng_());
  c->connected = std::move(tx);
  c->last_recv = now_us();
  conns_.emplace(Key{to, c->recv_id}, c);
  conn_count_ = conns_.size();
  detail::OutPacket syn;
  // The SYN takes a sequence number and sits in `out` like data, so the same acknowledgement and
  // time-out code covers it.
  syn.seq = c->seq_nr++;
  syn.type = PacketType::Syn;
  c->out.push_back(std::move(syn));
  transmit(*c, c->out.back());
  c->rto_at = now_us() + c->rtt.timeout();
  ensure_ticking();
  return c;
}

asio::awaitable<std::pair<Stream, udp::endpoint>> SocketImpl::accept() {
  auto got = co_await accepted_rx_.recv();
  if (!got) throw boost::system::system_error(asio::error::shut_down);
  // Frees a place in the queue that on_syn checks against accept_queue.
  --accept_waiting_;
  co_return std::move(*got);
}

void SocketImpl::on_syn(const Packet& p, const udp::endpoint& from) {
  // The SYN carries the id its sender receives on; what it sends later uses the next one, so that
  // is the key here.
  const auto id = static_cast<std::uint16_t>(p.header.connection_id + 1);
  if (auto it = conns_.find(Key{from, id}); it != conns_.end()) {
    // Our answer was lost: say it again.
    if (it->second->state == State::Connected) send_state(*it->second);
    return;
  }
  if (!accepted_tx_ || accept_waiting_.load() >= opts_.accept_queue) {
    // Refused with the SYN's own id, which is the one the dialler listens on.
    send_reset(from, p.header.connection_id, p.header.seq_nr);
    return;
  }
  auto c = std::make_shared<Conn>(shared_from_this(), from, kMaxPayload);
  c->io_ex = io_ex_;
  c->strand = &strand_;
  c->recv_id = id;
  c->send_id = p.header.connection_id;
  c->seq_nr = static_cast<std::uint16_t>(rng_());
  c->ack_nr = p.header.seq_nr;
  c->last_ack_seen = static_cast<std::uint16_t>(c->seq_nr - 1);
  c->peer_wnd = p.header.wnd_size;
  c->reply_micro = static_cast<std::uint32_t>(now_us()) - p.header.timestamp_us;
  c->state = State::Connected;
  c->last_recv = now_us();
  conns_.emplace(Key{from, id}, c);
  conn_count_ = conns_.size();
  // seq_nr is sent but not used up: our first data packet carries the same number, which is what
  // the dialler's on_packet assumes when it subtracts one.
  send_state(*c);
  ensure_ticking();
  // Counted before the stream is handed over; an accept running elsewhere could otherwise
  // decrement first and wrap the unsigned count. A failed send takes it back.
  ++accept_waiting_;
  if (!accepted_tx_.send({Stream(c), from})) --accept_waiting_;
}

// ---- receiving ----

asio::awaitable<void> SocketImpl::receive_loop(std::shared_ptr<SocketImpl> self) {
  std::vector<std::uint8_t> buf(65536);
  auto& sock = udp_.socket();
  // The burst after a wake-up is read without waiting.
  error_code nb;
  sock.non_blocking(true, nb);
  while (!closed_) {
    udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (closed_ || ec == asio::error::operation_aborted) break;
    if (ec) {
      // ICMP errors of earlier sends land here; they say nothing about the rest.
      log::trace(kTarget, "receive error: " + ec.message());
      continue;
    }
    std::size_t turns = 0;
    for (;;) {
      ++received_;
      on_datagram(std::span<const std::uint8_t>(buf.data(), n), socket_addr_to_canonical(from));
      // After kDatagramsPerTurn datagrams the loop goes back to the awaited receive, so that
      // timers and stream operations get the strand even under constant traffic.
      if (++turns >= kDatagramsPerTurn || closed_) break;
      error_code rec;
      n = sock.receive_from(asio::buffer(buf), from, 0, rec);
      if (rec) break;
    }
    // Acknowledgements wait until the burst is read: one answers many.
    auto due = std::move(acks_due_);
    acks_due_.clear();
    // send_packet clears ack_pending, so a repeated entry, or a connection whose data already
    // carried the acknowledgement, is passed over. `sock` is empty if the connection was removed
    // during the burst.
    for (auto& c : due)
      if (c->ack_pending && c->sock) send_state(*c);
  }
  (void)self;
}

void SocketImpl::on_datagram(std::span<const std::uint8_t> d, const udp::endpoint& from) {
  auto p = decode_packet(d);
  if (!p) {
    ++dropped_;
    return;
  }
  if (p->header.type == PacketType::Syn) {
    on_syn(*p, from);
    return;
  }
  auto it = conns_.find(Key{from, p->header.connection_id});
  if (it == conns_.end()) {
    // A reset for an unknown connection is not answered with another, or two ends could keep
    // resetting each other.
    if (p->header.type != PacketType::Reset) send_reset(from, p->header.connection_id, p->header.seq_nr);
    return;
  }
  // A copy of the pointer, because on_packet may erase the map entry that `it` refers to.
  auto c = it->second;
  on_packet(c, *p);
}

// Handles a packet of a known connection: peer window and clock first, then the state change,
// acknowledgements, data, and finally flush, since each of these may have made sending possible.
void SocketImpl::on_packet(const std::shared_ptr<Conn>& c, const Packet& p) {
  const Micros now = now_us();
  c->last_recv = now;
  c->peer_wnd = p.header.wnd_size;
  // The two clocks are unrelated, so the value itself means nothing; its changes show how the
  // one-way delay moves. Unsigned arithmetic copes with the wrap.
  c->reply_micro = static_cast<std::uint32_t>(now) - p.header.timestamp_us;
  if (p.header.type == PacketType::Reset) {
    fail(c, c->state == State::SynSent ? asio::error::connection_refused : asio::error::connection_reset);
    return;
  }
  if (c->state == State::SynSent) {
    if (p.header.type != PacketType::State && p.header.type != PacketType::Data) return;
    // The answer's sequence number is the first the peer will send.
    c->ack_nr = static_cast<std::uint16_t>(p.header.seq_nr - 1);
    c->state = State::Connected;
    c->connected.send(error_code{});
  }
  process_ack(c, p, now);
  if (!c->sock) return;
  if (p.header.type == PacketType::Data || p.header.type == PacketType::Fin) {
    const std::uint16_t next = static_cast<std::uint16_t>(c->ack_nr + 1);
    // Distance from the next expected number modulo 65536: 0 is in order, a small value lies past
    // a gap, and a packet just behind gives a value near 65535, which ends in the last branch.
    const std::uint16_t ahead = static_cast<std::uint16_t>(p.header.seq_nr - next);
    if (c->fin_received && seq_less(c->fin_seq, p.header.seq_nr)) {
      // Nothing comes after the peer's FIN.
    } else if (ahead == 0) {
      // An overrun of up to one full packet is tolerated. Beyond that the packet is dropped before
      // deliver, so ack_nr stays put and the peer has to send it again.
      if (c->recv_buf.size() - c->recv_off + p.payload.size() > opts_.receive_buffer + kMaxPayload) {
        ++dropped_;
      } else {
        deliver(c, p.header.type, p.payload);
        // What was waiting behind it follows in order.
        for (auto it = c->reorder.find(static_cast<std::uint16_t>(c->ack_nr + 1)); it != c->reorder.end() && !c->eof;
             it = c->reorder.find(static_cast<std::uint16_t>(c->ack_nr + 1))) {
          auto held = std::move(it->second);
          c->reorder.erase(it);
          // The bytes leave the out-of-order count as deliver adds them to recv_buf, so
          // recv_buffered() does not count them twice.
          c->reorder_bytes -= held.payload.size();
          deliver(c, held.type, held.payload);
        }
        // Packets held beyond the FIN can no longer be delivered and would only take up window.
        if (c->eof) {
          c->reorder.clear();
          c->reorder_bytes = 0;
        }
        c->ack_pending = true;
        acks_due_.push_back(c);
      }
    } else if (ahead < kReorderSpan) {
      // Duplicates and packets over the budget are not kept; the selective ACK below then leaves
      // the latter unmarked. The payload is copied because it points into the receive buffer.
      if (!c->reorder.count(p.header.seq_nr) && c->reorder_bytes + p.payload.size() <= opts_.receive_buffer) {
        c->reorder.emplace(p.header.seq_nr,
                           Conn::Held{p.header.type, std::vector<std::uint8_t>(p.payload.begin(), p.payload.end())});
        c->reorder_bytes += p.payload.size();
      }
      // A gap: the sender learns of it at once, through the selective ACK.
      send_state(*c);
    } else {
      // Old, already delivered: acknowledge again, the first answer was lost.
      send_state(*c);
    }
    // Remembered so that complete_read announces the window once half the buffer is free again.
    if (advertised_window(*c) < 2 * kMaxPayload) c->window_was_low = true;
    complete_read(*c);
  }
  flush(c);
}

// The caller must have checked that the packet is the one after ack_nr. A FIN uses up a number
// like data but adds no bytes.
void SocketImpl::deliver(const std::shared_ptr<Conn>& c, PacketType type, std::span<const std::uint8_t> payload) {
  c->ack_nr = static_cast<std::uint16_t>(c->ack_nr + 1);
  if (type == PacketType::Fin) {
    c->fin_received = true;
    c->fin_seq = c->ack_nr;
    c->eof = true;
    return;
  }
  c->recv_buf.insert(c->recv_buf.end(), payload.begin(), payload.end());
}

// Applies the cumulative acknowledgement, then the selective one, then looks for losses, and last
// feeds the congestion control. It marks lost packets with need_resend and sends nothing itself;
// the flush that follows in on_packet does.
void SocketImpl::process_ack(const std::shared_ptr<Conn>& c, const Packet& p, Micros now) {
  if (c->out.empty()) {
    c->last_ack_seen = p.header.ack_nr;
    return;
  }
  const std::uint16_t oldest = c->out.front().seq;
  const std::uint16_t ack = p.header.ack_nr;
  // Only acks of what we sent count: from just before the oldest one in flight
  // up to the last one sent.
  const std::uint16_t span = static_cast<std::uint16_t>(c->seq_nr - oldest);
  // With 100 to 104 sent, span is 5. Ack 102 gives 3 packets; ack 99 gives 0, a repeat; ack 98
  // wraps to 65535, exceeds the span and is ignored.
  const std::uint16_t acked_count = static_cast<std::uint16_t>(ack + 1 - oldest);
  if (acked_count > span) return;
  const std::uint32_t flight_before = c->in_flight;
  std::uint32_t acked_bytes = 0;
  bool progress = false;
  auto take = [&](detail::OutPacket& op) {
    // A packet that a time-out took out of the flight is no longer counted and must not be
    // subtracted again.
    if (op.counted) c->in_flight -= static_cast<std::uint32_t>(op.payload.size());
    op.counted = false;
    if (!op.acked) acked_bytes += static_cast<std::uint32_t>(op.payload.size());
    op.acked = true;
    // A packet sent more than once gives no round-trip sample, since the answer could belong to
    // either sending.
    if (op.transmissions == 1) c->rtt.sample(now - op.sent_at);
    progress = true;
  };
  for (std::uint16_t i = 0; i < acked_count; ++i) {
    take(c->out.front());
    c->out.pop_front();
  }
  bool loss = false;
  if (!p.sack.empty() && c->out.size() > 1) {
    // Bit i stands for ack + 2 + i; out.front() is ack + 1 now.
    const std::size_t bits = std::min(c->out.size() - 1, p.sack.size() * 8);
    for (std::size_t i = 0; i < bits; ++i) {
      auto& op = c->out[i + 1];
      if (sack_has(p.sack, i) && !op.acked) take(op);
    }
    // A packet passed over by three acknowledged ones is lost.
    int later = 0;
    // Goes from the newest packet to the oldest, counting acknowledged ones. With 101 to 105 out
    // and 103 to 105 marked, the count is 3 on reaching 102, so 102 and 101 are lost.
    for (std::size_t i = bits + 1; i-- > 0;) {
      auto& op = c->out[i];
      if (op.acked) {
        ++later;
      } else if (later >= 3 && !op.fast_resent) {
        op.fast_resent = true;
        op.need_resend = true;
        loss = true;
      }
    }
  }
  // Data packets repeat the last ack as a matter of course, so only bare State packets count as
  // duplicates. Without progress nothing was popped, so out.front() exists.
  if (!progress && ack == c->last_ack_seen && p.header.type == PacketType::State) {
    if (++c->dup_acks == 3 && !c->out.front().fast_resent) {
      c->out.front().fast_resent = true;
      c->out.front().need_resend = true;
      loss = true;
    }
  } else if (progress) {
    c->dup_acks = 0;
  }
  c->last_ack_seen = ack;
  if (loss) {
    ++fast_retransmits_;
    c->cc.on_loss(now, c->rtt.rtt());
  }
  if (progress) {
    // Zero is taken as "no measurement". The sample goes in before on_ack, which sizes the window
    // from it, and flight_before is used because on_ack expects the flight as it was.
    if (p.header.timestamp_diff_us != 0) c->cc.on_delay_sample(p.header.timestamp_diff_us, now);
    c->cc.on_ack(acked_bytes, flight_before);
    c->timeouts = 0;
    // Progress restarts the timer and clears the back-off that tick applies.
    c->rto_at = now + c->rtt.timeout();
  }
  complete_write(c);
}

// ---- sending ----

void SocketImpl::send_packet(Conn& c, PacketType type, std::uint16_t seq, std::span<const std::uint8_t> payload) {
  Header h;
  h.type = type;
  // A SYN announces the id we receive on; later packets carry the one the peer receives on.
  h.connection_id = type == PacketType::Syn ? c.recv_id : c.send_id;
  const Micros now = now_us();
  h.timestamp_us = static_cast<std::uint32_t>(now);
  h.timestamp_diff_us = c.reply_micro;
  h.wnd_size = advertised_window(c);
  h.seq_nr = seq;
  h.ack_nr = c.ack_nr;
  std::array<std::uint8_t, kMaxSackBytes> sack{};
  std::size_t sack_len = 0;
  if (type != PacketType::Syn && !c.reorder.empty()) {
    // Bit i stands for ack + 2 + i.
    for (std::size_t bit = 0; bit < sack.size() * 8; ++bit) {
      // Finds the packets held past the gap. sack_len stops at the last byte with a bit set: bit 9
      // gives 2 bytes, which encode_packet pads to 4.
      if (!c.reorder.count(static_cast<std::uint16_t>(c.ack_nr + 2 + bit))) continue;
      sack[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
      sack_len = bit / 8 + 1;
    }
  }
  encode_packet(h, std::span<const std::uint8_t>(sack.data(), sack_len), payload, scratch_);
  try {
    if (udp_.try_send_to(scratch_, c.remote)) ++sent_;
  } catch (const std::exception& e) {
    // A send that fails is a lost packet; the timers take it from here.
    log::trace(kTarget, std::string("send failed: ") + e.what());
  }
  c.last_send = now;
  // ack_nr went out in this packet, whatever its type, so a separate acknowledgement is no longer
  // owed.
  c.ack_pending = false;
}

// Works without a Conn, for senders that have none; window and time difference stay zero.
void SocketImpl::send_reset(const udp::endpoint& to, std::uint16_t id, std::uint16_t ack) {
  Header h;
  h.type = PacketType::Reset;
  h.connection_id = id;
  h.timestamp_us = static_cast<std::uint32_t>(now_us());
  h.seq_nr = static_cast<std::uint16_t>(rng_());
  h.ack_nr = ack;
  encode_packet(h, {}, {}, scratch_);
  try {
    udp_.try_send_to(scratch_, to);
  } catch (const std::exception&) {
  }
}

void SocketImpl::transmit(Conn& c, detail::OutPacket& p) {
  if (p.transmissions > 0) ++retransmits_;
  // A fast retransmit is still counted from its first sending, so its bytes are not added again.
  if (!p.counted) c.in_flight += static_cast<std::uint32_t>(p.payload.size());
  p.counted = true;
  ++p.transmissions;
  p.sent_at = now_us();
  p.need_resend = false;
  send_packet(c, p.type, p.seq, p.payload);
}

// Sends what the windows allow, in a fixed order: lost packets, new data, then the FIN. It then
// completes a waiting write and removes a released connection that has finished. Callers must not
// assume the connection is still in the socket afterwards.
void SocketImpl::flush(const std::shared_ptr<Conn>& c) {
  if (!c->sock || c->state != State::Connected || c->error) return;
  const bool had_flight = !c->out.empty();
  const std::uint32_t window = std::min(c->cc.window(), c->peer_wnd);
  // Lost packets first: a fast retransmit goes at once, the rest of what a
  // time-out took back as the window allows.
  for (auto& p : c->out) {
    if (!p.need_resend || p.acked) continue;
    // Stops instead of skipping ahead, so the oldest lost packets go first. With nothing in flight
    // one goes out whatever the window.
    if (!p.fast_resent && c->in_flight > 0 && c->in_flight + p.payload.size() > window) break;
    transmit(*c, p);
  }
  // Small windows send small packets, so a few are in flight.
  const std::uint32_t packet = std::clamp(c->cc.window() / 4, kMinPayload, kMaxPayload);
  while (c->send_pending() > 0) {
    const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(packet, c->send_pending()));
    // One packet may always be out, so a closed window is probed.
    if (c->in_flight > 0 && c->in_flight + size > window) break;
    // Keeps the unacknowledged range within what the receiving side here would hold, and far below
    // half the 16-bit number space, where comparisons turn ambiguous.
    if (static_cast<std::uint16_t>(c->seq_nr - (c->out.empty() ? c->seq_nr : c->out.front().seq)) >= kReorderSpan) break;
    detail::OutPacket op;
    op.seq = c->seq_nr++;
    op.type = PacketType::Data;
    op.payload.assign(c->send_buf.begin() + static_cast<std::ptrdiff_t>(c->send_off),
                      c->send_buf.begin() + static_cast<std::ptrdiff_t>(c->send_off + size));
    c->send_off += size;
    c->out.push_back(std::move(op));
    transmit(*c, c->out.back());
  }
  if (c->send_off > 0 && (c->send_off == c->send_buf.size() || c->send_off > (1u << 16))) {
    c->send_buf.erase(c->send_buf.begin(), c->send_buf.begin() + static_cast<std::ptrdiff_t>(c->send_off));
    c->send_off = 0;
  }
  // Waits until the buffered data has been numbered, because the receiver accepts nothing after
  // the FIN's number. fin_sent keeps later calls from numbering a second one; lost FINs are resent
  // from `out`.
  if (c->user_closed && !c->fin_sent && c->send_pending() == 0) {
    detail::OutPacket fin;
    fin.seq = c->seq_nr++;
    fin.type = PacketType::Fin;
    c->out.push_back(std::move(fin));
    transmit(*c, c->out.back());
    c->fin_sent = true;
  }
  // Starts the timer only when the queue was empty. Restarting it on each send would let steady
  // sending postpone the time-out of an older packet.
  if (!had_flight && !c->out.empty()) c->rto_at = now_us() + c->rtt.timeout();
  complete_write(c);
  // The FIN is acknowledged when `out` is empty, and nobody holds the stream, so nothing is left
  // to wait for.
  if (c->released && c->fin_sent && c->out.empty()) remove(c);
}

// ---- timers ----

void SocketImpl::ensure_ticking() {
  // At most one tick loop runs; all access to ticking_ is on the strand.
  if (ticking_ || closed_) return;
  ticking_ = true;
  asio::co_spawn(strand_, tick_loop(shared_from_this()), asio::detached);
}

asio::awaitable<void> SocketImpl::tick_loop(std::shared_ptr<SocketImpl> self) {
  while (!closed_ && !conns_.empty()) {
    timer_.expires_after(kTick);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    tick();
  }
  // With no connections left the loop ends instead of waking idly, and the next connection starts
  // it again through ensure_ticking.
  ticking_ = false;
  (void)self;
}

void SocketImpl::tick() {
  const Micros now = now_us();
  // A copy, since fail and flush may erase entries from conns_ during the walk.
  std::vector<std::shared_ptr<Conn>> all;
  all.reserve(conns_.size());
  for (auto& [k, c] : conns_) all.push_back(c);
  for (auto& c : all) {
    if (!c->sock) continue;
    if (c->state == State::Connected && now - c->last_recv > kIdleTimeout) {
      fail(c, asio::error::timed_out);
      continue;
    }
    if (!c->out.empty() && now >= c->rto_at) {
      ++timeouts_;
      ++c->timeouts;
      const bool syn = c->state == State::SynSent;
      // An unanswered SYN times out after 1 s, then 2 s, then 4 s, so the dial fails after about 7
      // s with two resends.
      if (c->timeouts >= (syn ? kSynTries : kMaxTimeouts)) {
        fail(c, asio::error::timed_out);
        continue;
      }
      // Shrinks the window first, so the flush below resends by the reduced one.
      c->cc.on_timeout();
      // Everything in flight counts as lost: the oldest goes again now, the
      // rest as the window opens.
      for (auto& p : c->out) {
        if (p.acked) continue;
        if (p.counted) c->in_flight -= static_cast<std::uint32_t>(p.payload.size());
        p.counted = false;
        p.need_resend = true;
        p.fast_resent = false;
      }
      transmit(*c, c->out.front());
      // Doubles the wait with each time-out in a row, up to 64 times.
      c->rto_at = now + (c->rtt.timeout() << std::min(c->timeouts, 6));
      flush(c);
      continue;
    }
    // last_send is set by every packet of the connection, so the keep-alive goes out only on a
    // silent one.
    if (c->state == State::Connected && now - c->last_send > kKeepAlive) send_state(*c);
  }
}

// ---- ending ----

void SocketImpl::fail(const std::shared_ptr<Conn>& c, error_code ec) {
  if (!c->error) c->error = ec;
  if (c->state == State::SynSent) c->connected.send(ec);
  complete_read(*c);
  complete_write(c);
  remove(c);
}

// Takes a connection out of the socket; a second call finds `sock` empty and returns. The map
// gives up its reference here, so callers must pass a pointer they hold themselves and not the
// map's own.
void SocketImpl::remove(const std::shared_ptr<Conn>& c) {
  if (!c->sock) return;
  if (!c->error) c->error = asio::error::shut_down;
  if (c->state == State::SynSent) c->connected.send(c->error);
  c->state = State::Closed;
  conns_.erase(Key{c->remote, c->recv_id});
  conn_count_ = conns_.size();
  // After the error and state are set, so a waiting read with no data left ends instead of staying
  // pending.
  complete_read(*c);
  if (c->writer) {
    auto op = std::move(*c->writer);
    c->writer.reset();
    post_result(io_ex_, std::move(op.h), c->error, 0);
  }
  // Last step: from here start_op answers new operations with shut_down.
  c->sock.reset();
}

void SocketImpl::close_here() {
  if (closed_) return;
  // Set first, so open_outgoing refuses new dials and the loops stop when they next look.
  closed_ = true;
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [k, c] : conns_) all.push_back(c);
  for (auto& c : all) {
    // Sent while the UDP socket is still open, so that peers need not wait for their time-outs.
    if (c->state == State::Connected && !c->error) send_reset(c->remote, c->send_id, c->ack_nr);
    c->error = asio::error::shut_down;
    // Makes a waiting read report the shutdown and not a regular end of stream.
    c->eof = false;
    remove(c);
  }
  accepted_tx_ = {};
  error_code ec;
  // Closing aborts the pending receive and the cancel below wakes the tick, so both loops resume,
  // see closed_ and let go of the socket.
  udp_.socket().close(ec);
  timer_.cancel();
}

}  // namespace hv::engine::utp
