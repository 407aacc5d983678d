/*
 * Serves one media entry at a time over HTTP to a cast receiver and to other hosts that know the
 * entry's token. A listener is bound on the LAN address facing the device; its accept loop passes
 * each socket through admission, then gives it a coroutine on a strand of its own that reads
 * request heads, builds an answer and writes it. MediaServerState is shared by the loop, the
 * connections and the code that installs entries, with one mutex each for the entry, the torrent
 * source and the connection list. Blocking file calls go to a second pool, so the I/O threads stay
 * free. A token resolves once its entry is installed; releasing the server empties the state,
 * closes the listener and then deletes the files the program itself made.
 */
#include "src/cast/server/media_server.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "base/asio/blocking.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/cast/lan/lan.h"
#include "src/cast/media_types/media_types.h"
#include "src/cast/prepare/folders.h"
#include "src/torrent/stream_server/stream_server.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using hv::http_serve::StreamReader;
using hv::http_serve::StreamResponse;

namespace hv::cast {

// Shared ownership keeps the acceptor alive for whoever still uses it: the server handle, the
// accept loop's coroutine frame and a posted close each hold a reference.
struct Listener : std::enable_shared_from_this<Listener> {
  explicit Listener(const asio::any_io_executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  // Returns before the port is freed, because the close is posted. A pending async_accept then
  // completes with operation_aborted, which ends the accept loop.
  void close() {
    // On the acceptor's strand: the accept loop may be inside it.
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      // The error_code overload keeps a failure from throwing on a pool thread; a second close, as
      // when a released handle is destroyed afterwards, does no harm.
      self->acceptor.close(ec);
    });
  }
};

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::string_view kFeatures = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Two threads carry the accept loops and the connection coroutines, so code running here must not
// block; strands keep one connection's handlers from overlapping.
asio::thread_pool& io_pool() {
  // Lives until the process ends, like the connections on it.
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

// Runs the blocking open and pread calls. A slow disk can hold up these four threads and so delay
// file answers, but not the accept loop.
asio::thread_pool& file_pool() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

// Accepts 0x20 to 0x7E and tab; an empty string passes. Range values and logged request text go
// through it, so control bytes reach neither the range parser nor the log.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return true;
}

// Looser than visible_ascii: bytes from 0x80 up pass, so UTF-8 text is allowed, while CR, LF and
// the other control bytes, which could split a header line, are not. The unsigned loop variable
// matters: as a signed char, 0xC3 would be negative and fall below 0x20.
bool header_safe(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Lets script from another origin, such as a browser-based receiver, send Range and read the
// answer. Without the expose list a browser would hide Content-Range from that script.
void add_cors(StreamResponse& r) {
  r.headers.emplace_back("access-control-allow-origin", "*");
  r.headers.emplace_back("access-control-allow-methods", "GET, HEAD, OPTIONS");
  r.headers.emplace_back("access-control-allow-headers", "Range");
  r.headers.emplace_back("access-control-expose-headers", "Content-Range, Content-Length, Accept-Ranges");
}

// An open file, shared by the body and its reads on the pool: a read the
// connection gave up on may still be running when the body goes.
struct OpenFile {
  explicit OpenFile(int fd) : fd(fd) {}
  // Two owners of one descriptor would close it twice, and the second close could hit a number
  // already reused for another file.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Result of one read job, carried by value from the pool thread: either an errno and no bytes, or
// the bytes read. No error and no bytes means the end of the file.
struct Chunk {
  int error = 0;
  std::vector<std::uint8_t> bytes;
};

// Body of an answer served from disk. It keeps its own offset and uses pread, so the descriptor's
// file position plays no part. length() is the size of the whole file at opening; the share a
// range asks for is kept in StreamResponse::length.
class FileBody : public StreamReader {
 public:
  FileBody(std::shared_ptr<OpenFile> file, std::uint64_t length) : file_(std::move(file)), length_(length) {}
  std::uint64_t length() const override { return length_; }
  // The length itself is a valid position and means the end of the file. Anything beyond throws
  // and leaves pos_ as it was.
  void seek(std::uint64_t pos) override {
    if (pos > length_) throw std::system_error(EINVAL, std::system_category(), "seek");
    pos_ = pos;
  }
  // Reads may be short: with 1000 bytes left, a 65536-byte buffer gets 1000 and the next call gets
  // 0. pos_ moves after the await, by the bytes received, so a read that throws leaves it
  // unchanged, and two reads must not overlap.
  asio::awaitable<std::size_t> read(std::span<std::uint8_t> buf) override {
    // The job reads into a buffer of its own: a cancelled read's job runs
    // on while the caller's buffer is gone.
    auto job = [file = file_, size = buf.size(), pos = static_cast<off_t>(pos_)] {
      Chunk c;
      c.bytes.resize(size);
      while (true) {
        ssize_t r = ::pread(file->fd, c.bytes.data(), size, pos);
        // A signal arrived before any data was read. The offset is explicit, so the same call can
        // simply be repeated.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          // errno is per thread, so it has to travel back in the result rather than be read after
          // the await.
          c.error = errno;
          c.bytes.clear();
        } else {
          c.bytes.resize(static_cast<std::size_t>(r));
        }
        return c;
      }
    };
    auto reading = hv::run_blocking(file_pool(), std::move(job));
    Chunk got = co_await std::move(reading);
    if (got.error) throw std::system_error(got.error, std::system_category(), "read");
    std::copy(got.bytes.begin(), got.bytes.end(), buf.begin());
    pos_ += got.bytes.size();
    co_return got.bytes.size();
  }

 private:
  std::shared_ptr<OpenFile> file_;
  std::uint64_t length_;
  std::uint64_t pos_ = 0;
};

// Carries three outcomes: a file with its size; no file with meta_failed, answered with 500; no
// file alone, answered with 404.
struct Opened {
  std::shared_ptr<OpenFile> file;
  bool meta_failed = false;
  std::uint64_t size = 0;
};

// Non-blocking, so that a FIFO or a device never holds the request; only a
// regular file is served.
Opened open_regular(const fs::path& path) {
  Opened o;
  // The type is still unknown here, so the flags must suit any file: O_NOCTTY keeps a terminal
  // device from becoming the controlling terminal, and O_CLOEXEC keeps the descriptor out of
  // programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return o;
  struct stat st;
  // Asks the descriptor, not the path, so type and size belong to the file actually opened even if
  // the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    o.meta_failed = true;
    return o;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return o;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // OpenFile owns the descriptor from here on; the earlier returns had to close it by hand.
  o.file = std::make_shared<OpenFile>(fd);
  o.size = static_cast<std::uint64_t>(st.st_size);
  return o;
}

// Drops the query and leading slashes, then splits at each slash: "/c/ab/x.mp4?t=1" gives "c",
// "ab", "x.mp4". A trailing slash adds an empty last segment, and an empty path gives one empty
// segment. Nothing is percent-decoded, and the views point into target, which must outlive them.
std::vector<std::string_view> path_segments(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> parts;
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Best effort: the error code is dropped, so a cleanup that fails is neither thrown as a
// filesystem error nor reported.
void delete_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// A released package folder goes only when it is one of our HLS folders.
void delete_package(const ServedMedia& m) {
  if (m.package && is_hls_package_folder(m.path)) delete_tree(m.path);
}

// "Film.SRT" gives "srt", and "film" gives the fallback. A name that ends in a dot gives an empty
// extension, not the fallback.
std::string extension_of(const fs::path& p, std::string_view fallback) {
  std::string name = hv::utf8::lossy(p.filename().string());
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::string(fallback);
  return hv::text::ascii_lower(std::string_view(name).substr(dot + 1));
}

}  // namespace

// One open connection, for the accounting by client address.
struct MediaConnection {
  asio::ip::address peer;
  asio::any_io_executor strand;
  // Points into the connection coroutine's frame: null until that coroutine starts and again once
  // its ConnectionSlot is destroyed.
  beast::tcp_stream* stream = nullptr;  // on the strand only
  // Under the state's conn_mu:
  bool waiting_head = true;  // idle: no request head yet, or between requests
  // Set at admission and again whenever waiting_head is written, so the smallest value marks the
  // connection longest in its present state.
  std::chrono::steady_clock::time_point since;
  bool closed = false;  // closed to make room
};

namespace {

// A null stream means the coroutine has ended or has not begun; in the latter case it finds the
// closed flag when it starts. Otherwise closing the socket makes a pending head read fail, which
// unwinds the coroutine through its catch block.
void close_on_strand(const std::shared_ptr<MediaConnection>& c) {
  asio::post(c->strand, [c] {
    if (c->stream == nullptr) return;
    beast::error_code ec;
    c->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream->socket().close(ec);
  });
}

// Takes a new connection from `peer`, or none when it must be refused. A
// client at its own cap makes room among its own idle connections; at the
// server's cap the oldest idle connection of another client goes. The
// receiver cast to is always taken, making room among the others' busy
// connections if it must: a flood from another host never locks it out.
std::shared_ptr<MediaConnection> admit(MediaServerState& s, const asio::ip::address& peer,
                                       const asio::any_io_executor& strand) {
  std::vector<std::shared_ptr<MediaConnection>> closing;
  auto conn = std::make_shared<MediaConnection>();
  {
    std::lock_guard lock(s.conn_mu);
    const auto is_receiver = [&](const asio::ip::address& a) { return s.receiver && *s.receiver == a; };
    const bool from_receiver = is_receiver(peer);
    // Picks the matching open connection that has been longest in its state, or null when none
    // matches. On equal times the one earlier in the list stays.
    const auto oldest = [&](auto&& fits) {
      std::shared_ptr<MediaConnection> found;
      for (const auto& c : s.live)
        if (!c->closed && fits(*c) && (!found || c->since < found->since)) found = c;
      return found;
    };
    const auto close = [&](const std::shared_ptr<MediaConnection>& c) {
      // The connection stays in live until its coroutine ends, so this flag is what keeps it from
      // being counted or picked a second time.
      c->closed = true;
      closing.push_back(c);
    };
    std::size_t all = 0, mine = 0;
    for (const auto& c : s.live)
      if (!c->closed) {
        ++all;
        if (c->peer == peer) ++mine;
      }
    // A configured limit of 0 counts as 1. With the default of 8, a ninth connection from one
    // address closes that address's longest-idle one. If all eight are busy it is refused, unless
    // it comes from the receiver, which may exceed its own cap.
    if (mine >= std::max<std::size_t>(s.limits.max_per_address, 1)) {
      if (auto c = oldest([&](const MediaConnection& m) { return m.peer == peer && m.waiting_head; })) {
        close(c);
        // The swap already freed a place. With 64 open the total drops to 63, so the test below
        // does not also evict another host's connection.
        --all;
      } else if (!from_receiver) {
        return nullptr;
      }
    }
    if (all >= std::max<std::size_t>(s.limits.max_connections, 1)) {
      // Idle connections of other hosts go first and, for the receiver alone, their busy ones
      // next. When just the receiver's own connections are left nothing is closed, yet it is still
      // admitted, so the total can pass max_connections.
      auto c = oldest([&](const MediaConnection& m) { return m.waiting_head && !is_receiver(m.peer); });
      if (!c && from_receiver) c = oldest([&](const MediaConnection& m) { return !is_receiver(m.peer); });
      if (c) close(c);
      else if (!from_receiver) return nullptr;
    }
    conn->peer = peer;
    conn->strand = strand;
    conn->since = std::chrono::steady_clock::now();
    // Listed before its coroutine runs, so the next admission already counts it.
    s.live.push_back(conn);
  }
  for (const auto& c : closing) close_on_strand(c);
  return conn;
}

asio::awaitable<void> media_server_connection(tcp::socket socket, std::shared_ptr<MediaServerState> state,
                                              std::shared_ptr<MediaConnection> conn);

// Runs on the acceptor's strand. The parameters live in the coroutine frame and keep the listener
// and the state alive, so dropping outside references does not end the loop; closing the acceptor
// does.
asio::awaitable<void> media_server_accept_loop(std::shared_ptr<Listener> l, std::shared_ptr<MediaServerState> state) {
  // Repeated failures wait 10, 20, 40 ms and so on up to one second; a successful accept sets it
  // back to zero.
  std::chrono::milliseconds backoff{0};
  while (l->acceptor.is_open()) {
    // Each connection gets a new strand. The accepted socket is bound to it and the connection's
    // coroutine is spawned on it, so a posted close cannot run in the middle of that coroutine's
    // own steps.
    auto strand = asio::make_strand(io_pool());
    auto [ec, socket] = co_await l->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) co_return;
      // Out of descriptors (EMFILE) fails again at once: wait a little more
      // each time instead of spinning.
      backoff = std::min<std::chrono::milliseconds>(std::max(backoff * 2, std::chrono::milliseconds(10)),
                                                    std::chrono::seconds(1));
      asio::steady_timer t(l->acceptor.get_executor(), backoff);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      // The loop condition is tested again after the wait, so a listener closed during the pause
      // ends the loop here.
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    beast::error_code peer_ec;
    const asio::ip::address peer = socket.remote_endpoint(peer_ec).address();
    // remote_endpoint fails when the client has already gone. Such a socket is closed without
    // asking for a slot.
    std::shared_ptr<MediaConnection> conn = peer_ec ? nullptr : admit(*state, peer, strand);
    if (!conn) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Taken back by ConnectionSlot's destructor, so each increment must be followed by a coroutine
    // that creates a slot.
    state->connections.fetch_add(1);
    asio::co_spawn(strand, media_server_connection(std::move(socket), state, std::move(conn)), asio::detached);
  }
}

// Ties the bookkeeping to the coroutine's lifetime: whichever way it leaves, the destructor
// unlists the connection and lowers the count. The state is held by plain reference, which the
// coroutine's own shared pointer keeps valid.
struct ConnectionSlot {
  ConnectionSlot(MediaServerState& s, std::shared_ptr<MediaConnection> c) : state(s), conn(std::move(c)) {}
  ~ConnectionSlot() {
    // The slot is declared before the stream, so the stream is already destroyed here. Both steps
    // run on the strand with no suspension between them, so a posted close cannot see the dangling
    // pointer.
    conn->stream = nullptr;
    {
      std::lock_guard lock(state.conn_mu);
      state.live.remove(conn);
    }
    state.connections.fetch_sub(1);
  }
  // Switching on offers the connection to admit as one it may close; switching off protects it,
  // except when the receiver needs a busy one's place. Either way its clock restarts.
  void waiting_head(bool on) {
    std::lock_guard lock(state.conn_mu);
    conn->waiting_head = on;
    conn->since = std::chrono::steady_clock::now();
  }
  bool closed() {
    std::lock_guard lock(state.conn_mu);
    return conn->closed;
  }
  MediaServerState& state;
  std::shared_ptr<MediaConnection> conn;
};

// A missing header and one with bytes outside visible ASCII both log as "-", so a header value
// cannot break up the log line.
std::string log_value(const http::request<http::empty_body>& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end() || !visible_ascii(it->value())) return "-";
  return std::string(it->value());
}

// Answers requests one after another until the client or a request body rules out keep-alive, a
// body falls short, or reading or writing fails, for example through a timeout or a close made by
// admit.
asio::awaitable<void> media_server_connection(tcp::socket socket, std::shared_ptr<MediaServerState> state,
                                              std::shared_ptr<MediaConnection> conn) {
  ConnectionSlot slot(*state, conn);
  beast::error_code ec;
  const asio::ip::address peer = conn->peer;
  beast::tcp_stream stream(std::move(socket));
  conn->stream = &stream;
  // Checked after the stream pointer is set: a close posted earlier found it null and did nothing,
  // so the flag is the remaining sign.
  if (slot.closed()) co_return;  // made room for another before it began
  // Lives across requests because one read may already take in the start of the next head, which
  // the next parser must be given.
  beast::flat_buffer buffer;
  bool leave_body = false;
  try {
    while (true) {
      http::request_parser<http::empty_body> parser;
      // A head beyond 16 KiB makes the read throw, and the connection ends without an answer.
      parser.header_limit(16 * 1024);
      // Only the head is read: a body, which nothing here takes, is left
      // unread and the connection ends after the answer.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      slot.waiting_head(true);
      // A device that sends nothing, or its head slowly, loses the slot.
      stream.expires_after(state->limits.header_timeout);
      co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
      slot.waiting_head(false);
      auto& req = parser.get();
      // A parser not done after the head means a body was announced; "Content-Length: 0" does not
      // count as one. Its unread bytes would be taken for the next request, so keep-alive is ruled
      // out.
      leave_body = !parser.is_done();
      const bool keep_alive = req.keep_alive() && !leave_body;
      MediaRequest mr;
      mr.method = std::string(req.method_string());
      mr.target = std::string(req.target());
      // A Range value with other bytes is treated as absent, not as an error.
      if (auto r = req.find(http::field::range); r != req.end() && visible_ascii(r->value()))
        mr.range = std::string(r->value());
      if (auto t = req.find("TimeSeekRange.dlna.org"); t != req.end()) mr.timeseek = std::string(t->value());
      const bool verbose = hv::log::debug_enabled();
      std::string prefix;
      if (verbose) {
        std::string_view path = req.target().substr(0, req.target().find('?'));
        if (path.empty()) path = "/";
        prefix = peer.to_string() + " " + (visible_ascii(mr.method) ? mr.method : "-") + " " +
                 (visible_ascii(path) ? std::string(path) : "-") + " range=" + log_value(req, "Range") +
                 " timeseek=" + log_value(req, "TimeSeekRange.dlna.org");
      }
      stream.expires_never();  // a torrent entry may wait for its torrent
      // A body costs only GET and HEAD their normal answer. OPTIONS still gets its 204 and other
      // methods their 405, after which the connection ends.
      const bool reads = mr.method == "GET" || mr.method == "HEAD";
      StreamResponse res;
      if (leave_body && reads) res = cors_empty_response(400);  // which bytes would be the body?
      else res = co_await serve_cast_media(mr, state);
      if (verbose) hv::log::line("cast", "http " + prefix + " -> " + std::to_string(res.status));
      stream.expires_after(state->limits.idle_timeout);
      co_await hv::http_serve::write_head(stream, res, req.version(), keep_alive);
      if (res.body) {
        auto left = co_await hv::http_serve::send_body(stream, res, state->limits.idle_timeout, kChunk);
        res.body.reset();
        if (left > 0) break;  // a body cut short: the length said more
      }
      if (!keep_alive) break;
    }
  } catch (const std::exception&) {
    // The device went away, sent a malformed request or stayed silent.
    leave_body = false;
  }
  // Closing a TCP socket with unread input can send a reset that destroys the answer before the
  // client has read it, so this ending takes a path of its own with a time limit.
  if (leave_body) {
    co_await hv::http_serve::close_leaving_body(stream, state->limits.header_timeout);
    co_return;
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

}  // namespace

// A server nobody holds any more can serve nobody: its port goes too.
MediaServerHandle::~MediaServerHandle() {
  // The accept loop holds its own reference to the listener, so letting go of task would leave the
  // port open. Connections already accepted carry on.
  if (task) task->close();
}

asio::any_io_executor media_server_executor() { return io_pool().get_executor(); }

std::string media_token() {
  unsigned char bytes[16];
  // Knowing the token is all a request needs, so a failing random source throws instead of
  // yielding a predictable one.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High four bits first: the byte 0xA7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// url_name is inserted without escaping, so it must already be fit for a URL. The server reads it
// only for packages; for a single file or a torrent the token alone decides.
std::string media_url(const ServerStart& s, std::string_view token, std::string_view url_name) {
  return "http://" + s.address.to_string() + ":" + std::to_string(s.port) + "/c/" + std::string(token) + "/" +
         std::string(url_name);
}

// '%' and '/' are not in the set, so a package file name that is escaped or nested is refused
// rather than decoded.
bool is_url_unreserved_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The explicit zero length tells the client where the answer ends, so the connection can be
// reused. The CORS headers let script see the status of an error too.
StreamResponse cors_empty_response(unsigned status) {
  StreamResponse r;
  r.status = status;
  add_cors(r);
  r.headers.emplace_back("content-length", "0");
  return r;
}

// Works in stages: method, path, token, then the torrent source or a file on disk. What the entry
// holds is copied first, so an install or release during a later await does not change what this
// request serves. req is a reference and the path segments point into it, so the caller must keep
// it until the coroutine finishes.
asio::awaitable<StreamResponse> serve_cast_media(const MediaRequest& req, std::shared_ptr<MediaServerState> state) {
  const bool head = req.method == "HEAD";
  // Answered before the target is looked at, so a CORS preflight succeeds for any path.
  if (req.method == "OPTIONS") co_return cors_empty_response(204);
  if (req.method != "GET" && !head) co_return cors_empty_response(405);
  auto parts = path_segments(req.target);
  if (parts.size() < 2 || parts[0] != "c") co_return cors_empty_response(404);
  const std::string_view token = parts[1];

  fs::path path;
  std::string mime;
  bool package = false;
  std::optional<ServedTorrentFile> torrent;
  std::optional<std::string> caption;
  {
    // Held for the copying alone. No await may happen under a mutex here, since the coroutine
    // could resume on another pool thread.
    std::lock_guard lk(state->entry_mu);
    if (!state->entry) co_return cors_empty_response(404);
    const ServedMedia& e = *state->entry;
    if (token == e.token) {
      path = e.path;
      mime = e.mime;
      package = e.package;
      torrent = e.torrent;
      // Set for the media's own token only: that answer names the subtitle's URL in a header, and
      // the subtitle's answer does not.
      if (e.subtitle) caption = e.subtitle->url;
    } else if (e.subtitle && token == e.subtitle->token) {
      // package and torrent keep their defaults, so a subtitle is served as a single file even
      // beside a package or a torrent.
      path = e.subtitle->path;
      mime = std::string(subtitle_mime_for_path(path.string()));
    } else {
      co_return cors_empty_response(404);
    }
  }
  // The URL ends in an extension taken from the subtitle's file name, which may hold control
  // bytes. The header is then left out and the media still served.
  if (caption && !header_safe(*caption)) caption.reset();

  if (torrent) {
    std::shared_ptr<hv::torrent::StreamSource> source;
    {
      // The copied pointer keeps the source alive for the whole stream. A release that falls
      // between this lock and the one above leaves no source, and the answer is 500.
      std::lock_guard lk(state->torrents_mu);
      source = state->torrents;
    }
    if (!source) co_return cors_empty_response(500);
    state->fetches.fetch_add(1);
    hv::torrent::StreamRequest sr;
    if (req.range && visible_ascii(*req.range)) sr.range = req.range;
    sr.info_hash = torrent->info_hash;
    sr.index = torrent->index;
    sr.name = torrent->name;
    sr.head = head;
    StreamResponse res = co_await hv::torrent::serve_torrent_stream(sr, *source);
    if (caption) {
      // Removes the header in whatever letter case the torrent answer used, so that a single
      // caption header goes out.
      std::erase_if(res.headers, [](const auto& h) { return hv::text::iequals(h.first, "CaptionInfo.sec"); });
      res.headers.emplace_back("captioninfo.sec", *caption);
    }
    co_return res;
  }

  if (package) {
    if (parts.size() < 3) co_return cors_empty_response(404);
    std::string_view name = parts[2];
    // Refusing a leading dot covers ".." as well as hidden files. With slashes already split off
    // and the characters checked below, the name stays a direct child of the folder. Segments
    // after the third are ignored.
    if (name.empty() || name.front() == '.') co_return cors_empty_response(404);
    for (char c : name)
      if (!is_url_unreserved_char(c)) co_return cors_empty_response(404);
    path /= std::string(name);
    mime = std::string(hls_file_mime(name));
  }

  // Counts attempts that got past the token, HEAD included, even when the open below ends in 404.
  // media_server_install sets it back to zero.
  state->fetches.fetch_add(1);
  // The job owns its path: a request given up on leaves it running. Named
  // and awaited in statements of their own: g++ 12 destroys a coroutine's
  // temporaries twice when they own memory.
  auto open = [where = path] { return open_regular(where); };
  auto opening = hv::run_blocking(file_pool(), std::move(open));
  Opened opened = co_await std::move(opening);
  if (opened.meta_failed) co_return cors_empty_response(500);
  if (!opened.file) co_return cors_empty_response(404);
  auto body = std::make_unique<FileBody>(std::move(opened.file), opened.size);
  const std::uint64_t size = opened.size;

  StreamResponse res;
  res.headers = {{"accept-ranges", "bytes"},
                 {"content-type", mime},
                 {"transfermode.dlna.org", "Streaming"},
                 {"contentfeatures.dlna.org", std::string(kFeatures)}};
  add_cors(res);
  const auto range =
      hv::http_serve::answer_range(req.range && visible_ascii(*req.range) ? req.range : std::nullopt, size);
  if (range.status == 416) {
    // A separate response, so the file's content type and DLNA headers do not go out with an
    // answer that carries no part of it.
    StreamResponse bad;
    bad.status = 416;
    bad.headers.emplace_back("content-range", range.content_range);
    add_cors(bad);
    bad.headers.emplace_back("content-length", "0");
    co_return bad;
  }
  res.status = range.status;
  if (range.status == 206) res.headers.emplace_back("content-range", range.content_range);
  // For bytes 200 to 499 of a 1000-byte file, first is 200 and length is 300; content-length
  // carries the 300, not the file's size.
  const std::uint64_t start = range.first;
  const std::uint64_t length = range.length;
  res.headers.emplace_back("content-length", std::to_string(length));
  if (caption) res.headers.emplace_back("captioninfo.sec", *caption);
  res.length = length;
  // Returned after the headers are complete, so HEAD reports the same status and length as GET.
  // The file opened for it closes with the unused body.
  if (head) co_return res;
  if (start > 0) body->seek(start);
  // An answer of zero bytes has no body object, and the connection loop then skips send_body.
  if (length > 0) res.body = std::move(body);
  co_return res;
}

// Reuses the running server when it is bound to the address that faces the device; its limits then
// stay as they were and the argument is ignored. Otherwise the old server is stopped and a new one
// is bound to a port the system picks.
std::variant<ServerStart, std::string> cast_server_start(hv::host::CastService& cast, const asio::ip::address& device,
                                                         MediaServerLimits limits) {
  auto local = lan_address_toward(device);
  if (!local) return std::string("no usable network interface");
  std::shared_ptr<MediaServerHandle> moved;
  {
    std::lock_guard lk(cast.mutex);
    if (auto& h = cast.media_server) {
      if (h->address == *local) {
        // admit reads the receiver under conn_mu, so it is changed under the same lock. The order
        // is the service's mutex first, then conn_mu.
        std::lock_guard cl(h->shared->conn_mu);
        h->shared->receiver = device;
        return ServerStart{h->shared, h->port, h->address};
      }
      // Taken out here and closed after the lock is released. If binding fails below, the service
      // is left without a server.
      moved = std::move(h);
      h.reset();
    }
  }
  if (moved && moved->task) moved->task->close();
  moved.reset();

  auto listener = std::make_shared<Listener>(asio::make_strand(io_pool()));
  tcp::endpoint ep(*local, 0);
  beast::error_code ec;
  listener->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec keeps the first failure for the
  // message.
  if (!ec) listener->acceptor.bind(ep, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot bind " + local->to_string() + ": " + ec.message();
  auto bound = listener->acceptor.local_endpoint(ec);
  if (ec) {
    beast::error_code ignored;
    listener->acceptor.close(ignored);
    return "cannot read bound port: " + ec.message();
  }
  auto state = std::make_shared<MediaServerState>();
  // Connections read the limits without a lock, so they must be in place before the accept loop
  // starts and stay unchanged afterwards.
  state->limits = limits;
  state->receiver = device;
  asio::co_spawn(listener->acceptor.get_executor(), media_server_accept_loop(listener, state), asio::detached);
  auto handle = std::make_shared<MediaServerHandle>();
  handle->shared = state;
  handle->task = listener;
  handle->port = bound.port();
  handle->address = *local;
  std::shared_ptr<MediaServerHandle> replaced;
  {
    std::lock_guard lk(cast.mutex);
    replaced = std::move(cast.media_server);
    cast.media_server = handle;
  }
  // Another start stored its server meanwhile: stop it, which frees its port.
  if (replaced && replaced->task) replaced->task->close();
  return ServerStart{state, handle->port, *local};
}

// For a package the path is the folder, and the playlist's own name must come in the URL.
// Otherwise the path is the playlist itself and the files beside it are not served.
ServedMedia hls_entry(const fs::path& playlist, std::string token) {
  ServedMedia m;
  m.token = std::move(token);
  m.mime = "application/x-mpegURL";
  fs::path folder = playlist.parent_path();
  if (is_hls_package_folder(folder)) {
    m.path = folder;
    m.package = true;
  } else {
    m.path = playlist;
  }
  return m;
}

// Swaps the entry and zeroes the fetch counter under one lock, so a request sees the old entry or
// the new one, not a mixture. An entry that is not a torrent leaves the previous torrent source in
// place. Deleting the replaced package waits until the lock is released.
void media_server_install(MediaServerState& state, ServedMedia entry, std::shared_ptr<hv::torrent::StreamSource> torrents,
                          bool delete_replaced_package) {
  std::optional<ServedMedia> replaced;
  // Only the program's own HLS output folders are served (and later
  // deleted) as packages.
  if (entry.package && !is_hls_package_folder(entry.path)) entry.package = false;
  // This and the path are read now because entry is moved from below.
  const bool is_torrent = entry.torrent.has_value();
  const fs::path new_path = entry.path;
  {
    std::lock_guard lk(state.entry_mu);
    replaced = std::move(state.entry);
    state.entry = std::move(entry);
    if (is_torrent) {
      // Nested order is entry_mu, then torrents_mu. Requests and the release take the two one
      // after the other, so neither can deadlock with this.
      std::lock_guard tl(state.torrents_mu);
      state.torrents = std::move(torrents);
    }
    state.fetches.store(0);
  }
  // Loading the same package again must not delete the folder just installed. Normalizing makes
  // "/x/./hls" and "/x/hls" compare equal.
  if (delete_replaced_package && replaced && replaced->package &&
      replaced->path.lexically_normal() != new_path.lexically_normal())
    delete_package(*replaced);
}

// Gives the current entry a subtitle and returns its URL, or nothing when there is no server or no
// entry. An earlier subtitle is overwritten, so its token stops resolving. The token also stands
// in for the file name, as in "/c/T/T.srt", which keeps the real name out of the URL.
std::optional<std::string> cast_server_attach_subtitle(hv::host::CastService& cast, const fs::path& sub) {
  std::lock_guard lk(cast.mutex);
  if (!cast.media_server) return std::nullopt;
  auto& h = *cast.media_server;
  std::lock_guard el(h.shared->entry_mu);
  if (!h.shared->entry) return std::nullopt;
  ServedSubtitle s;
  s.token = media_token();
  s.path = sub;
  s.url = "http://" + h.address.to_string() + ":" + std::to_string(h.port) + "/c/" + s.token + "/" + s.token + "." +
          extension_of(sub, "srt");
  h.shared->entry->subtitle = s;
  return s.url;
}

// For a package this is its folder. A torrent entry gives an empty path, which is different from
// nullopt, meaning that nothing is served.
std::optional<fs::path> cast_served_entry_snapshot(hv::host::CastService& cast) {
  std::lock_guard lk(cast.mutex);
  if (!cast.media_server) return std::nullopt;
  std::lock_guard el(cast.media_server->shared->entry_mu);
  if (!cast.media_server->shared->entry) return std::nullopt;
  return cast.media_server->shared->entry->path;
}

// Open connections may keep the shared state alive after the handle goes, so it is emptied here
// and their later requests get 404. Deletion comes last; a request that already has its file open
// can still read it to the end.
void cast_server_release(std::shared_ptr<MediaServerHandle> handle) {
  if (!handle) return;
  std::optional<ServedMedia> taken;
  {
    std::lock_guard lk(handle->shared->entry_mu);
    taken = std::move(handle->shared->entry);
    // Moving from an optional leaves it engaged, so without the reset requests would still find a
    // hollow entry.
    handle->shared->entry.reset();
  }
  {
    std::lock_guard lk(handle->shared->torrents_mu);
    handle->shared->torrents.reset();
  }
  if (handle->task) handle->task->close();
  if (taken) {
    delete_package(*taken);
    // Only a caption this program converted goes; a ".subs" folder of the
    // user's own is a different path.
    auto captions = caption_dir();
    if (taken->subtitle && captions.ok() &&
        taken->subtitle->path.parent_path().lexically_normal() == captions.path->lexically_normal()) {
      std::error_code ec;
      fs::remove(taken->subtitle->path, ec);
    }
  }
}

// Detaches the server under the lock and releases it outside, so deleting files does not hold up
// other users of the service.
void dlna_release_served(hv::host::CastService& cast) {
  std::shared_ptr<MediaServerHandle> h;
  {
    std::lock_guard lk(cast.mutex);
    h = std::move(cast.media_server);
    cast.media_server.reset();
  }
  cast_server_release(std::move(h));
}

std::uint64_t served_fetches(const hv::host::CastService& cast) {
  return cast.media_server ? cast.media_server->shared->fetches.load() : 0;
}

}  // namespace hv::cast
