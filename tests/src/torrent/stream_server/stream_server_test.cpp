// The stream server against real clients: curl for the Range table and the
// Host check, mpv for playing and seeking, raw sockets for the limits.
#include "src/torrent/stream_server/stream_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "src/torrent/stream_server/file_reader.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace hv::torrent;
using namespace std::chrono_literals;
using hv::test::command_output;
using hv::test::CommandResult;
using hv::test::run_command;
using hv::test::TempDir;

namespace {

// Forty lowercase hex digits, the whole length of an info hash. The routing cases derive bad
// hashes from it by cutting it to 39 digits, adding a 41st or ending it in 'g'.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

// A file that cannot be opened reads as an empty string, with no error. The curl helper relies on
// this when a response left no output file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts live readers and the positions streams were moved to. Bytes from
// `available` on are held back, as a torrent's missing pieces are.
struct Probe {
  // Atomic because readers are created and destroyed on the server's threads while the test thread
  // polls the count.
  std::atomic<int> live{0};
  // An offset in the file, not a count of bytes left. UINT64_MAX holds nothing back. A test may
  // raise it while a reader waits, and the reader sees the new value at its next poll.
  std::atomic<std::uint64_t> available{UINT64_MAX};
  // Guards `seeks` only. The two values above are atomic, and `max_read` is a plain field that has
  // to be set before start() launches the threads.
  std::mutex mu;
  std::vector<std::uint64_t> seeks;
  std::size_t max_read = 0;  // when set, reads answer at most this many bytes
};

// Wraps a real reader to count it, record its seeks and hold back or shorten its reads. It keeps a
// reference to the Probe, which therefore has to outlive every reader.
class ProbedReader : public StreamReader {
 public:
  ProbedReader(std::unique_ptr<StreamReader> inner, Probe& p) : inner_(std::move(inner)), probe_(p) { ++probe_.live; }
  ~ProbedReader() override { --probe_.live; }
  std::uint64_t length() const override { return inner_->length(); }
  void seek(std::uint64_t pos) override {
    {
      // The lock covers only the list, and is released before the call into the wrapped reader.
      std::lock_guard lk(probe_.mu);
      probe_.seeks.push_back(pos);
    }
    inner_->seek(pos);
    // pos_ mirrors the wrapped reader's position. read() compares it with `available`, so a seek
    // that left it behind would hold back or release the wrong bytes.
    pos_ = pos;
  }
  asio::awaitable<std::size_t> read(std::span<std::uint8_t> buf) override {
    // Polls until the byte at pos_ is released. With `available` at 100000 and a seek to 500000,
    // it loops here until a test raises the limit or the coroutine is cancelled or destroyed.
    while (pos_ >= probe_.available.load()) {
      // Cancellable like the engine's wait for a piece.
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      // With use_awaitable a cancelled wait throws, so cancellation leaves the loop instead of
      // starting another 10 ms round.
      co_await t.async_wait(asio::use_awaitable);
    }
    if (probe_.max_read && buf.size() > probe_.max_read) buf = buf.first(probe_.max_read);
    // Clips the read at the release limit: at position 65536 with 100000 available, at most 34464
    // bytes are asked for. The loop above has left pos_ below the limit, so as long as tests only
    // raise it, clipping cannot turn a non-empty buffer into an empty one that looks like the end
    // of the file.
    const auto n = co_await inner_->read(buf.first(std::min<std::uint64_t>(buf.size(), probe_.available - pos_)));
    pos_ += n;
    co_return n;
  }

 private:
  std::unique_ptr<StreamReader> inner_;
  Probe& probe_;
  std::uint64_t pos_ = 0;
};

// Opens through the table of files and wraps the reader that comes back. An open that yields no
// reader passes through unchanged and does not count as live.
class ProbedSource : public StreamSource {
 public:
  ProbedSource(FileTableSource inner, Probe& p) : inner_(std::move(inner)), probe_(p) {}
  asio::awaitable<StreamOpen> open(std::string_view h, std::uint64_t i) override {
    StreamOpen o = co_await inner_.open(h, i);
    if (o.reader) o.reader = std::make_unique<ProbedReader>(std::move(o.reader), probe_);
    co_return o;
  }

 private:
  FileTableSource inner_;
  Probe& probe_;
};

class StreamServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string hundred;
    // The letters repeat every 26 bytes, so byte 10 is 'K' and byte 26 is 'A' again. A body that
    // starts at the wrong offset then differs from the expected text.
    for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('A' + i % 26));
    std::ofstream(dir_ / "hundred.bin", std::ios::binary) << hundred;
    // Opening the stream is enough to create the file with zero length.
    std::ofstream(dir_ / "empty.bin", std::ios::binary);
    hundred_ = hundred;
  }
  // The server is stopped while the threads still run the context. Then the work guard goes and
  // the context is stopped, so that run() returns even with handlers pending. The threads are
  // joined before the server is released, since a handler could still be using it. The checks
  // cover a test that ended before start(), where there is no server and no thread.
  void TearDown() override {
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    if (thread2_.joinable()) thread2_.join();
    server_.reset();
  }
  // Call it once per test, since assigning to a std::thread that is still joinable ends the
  // program. A file's place in `files` is the index used in its URL. The port is known as soon as
  // bind() has returned, so url() works from here on.
  void start(std::vector<fs::path> files, StreamServerLimits limits = {}) {
    auto source = std::make_shared<ProbedSource>(FileTableSource({{kHash, std::move(files)}}), probe_);
    server_ = StreamServer::bind(io_.get_executor(), source, limits);
    server_->start();
    // Two threads, as the shared runtime has more than one.
    thread_ = std::thread([this] { io_.run(); });
    thread2_ = std::thread([this] { io_.run(); });
  }
  std::string url(std::size_t index, const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/t/" + kHash + "/" + std::to_string(index) +
           "/" + name;
  }
  // A movie of `seconds` made by FFmpeg; empty when it could not be made.
  fs::path make_movie(const std::string& name, int seconds) {
    const fs::path movie = dir_ / name;
    // At 25 frames per second, `-g 25` gives a key frame at least once a second, so a seek finds a
    // starting point close by. The status is what decides success; the output is kept with it for
    // both streams.
    CommandResult made = run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t " +
        std::to_string(seconds) + " -c:v mpeg4 -q:v 3 -g 25 -c:a pcm_s16le '" + movie.string() + "' 2>&1");
    return made.status == 0 ? movie : fs::path();
  }
  // Status line and headers of a curl request, body into `body`.
  std::string curl(const std::string& args, const std::string& u, std::string* body = nullptr) {
    fs::path out = dir_ / "body.out";
    // Without this, a response that writes no file would leave the previous body in place, and it
    // would be taken for the new one.
    fs::remove(out);
    // The headers go to standard output, which is captured, and the body to a file, so the two
    // cannot mix. The time limit turns a hanging server into a failed check instead of a stuck
    // test.
    std::string head = command_output("curl -s -m 30 -o '" + out.string() + "' -D - " + args + " '" + u + "'");
    if (body) *body = read_all(out);
    return head;
  }

  TempDir temp_;
  const fs::path& dir_ = temp_.path();
  std::string hundred_;
  // Declared before io_, so it is destroyed after it. Destroying the context can still release
  // suspended coroutines and the readers they own, and their destructors write to the probe.
  Probe probe_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::thread thread2_;
  std::shared_ptr<StreamServer> server_;
};

// Reads the number after the first space: "HTTP/1.1 206 Partial Content" gives 206. When curl got
// no response the head is empty and the result is -1, which matches no expected status.
int status_of(const std::string& head) {
  auto sp = head.find(' ');
  return sp == std::string::npos ? -1 : std::atoi(head.c_str() + sp + 1);
}

std::string header(const std::string& head, const std::string& name) {
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    // getline splits at the line feed and leaves the carriage return, which would otherwise end up
    // in the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon);
    if (strcasecmp(k.c_str(), name.c_str()) != 0) continue;
    auto v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  return "<none>";
}

TEST_F(StreamServerTest, RangeTableThroughCurl) {
  start({dir_ / "hundred.bin", dir_ / "empty.bin"});
  struct Case {
    std::size_t index;
    std::string range;  // empty: no Range header
    int status;
    std::string content_range;
    std::string content_length;
    std::size_t first;  // body is the file from here, content_length bytes
  };
  // A suffix range counts from the end: "-30" of 100 bytes starts at 100 - 30 = 70, and "-500" is
  // cut to the whole file. A range that selects nothing gets 416, as any range of the empty file
  // does. Several ranges, another unit or a malformed number are ignored, and the whole file comes
  // with 200.
  const Case cases[] = {
      {0, "", 200, "<none>", "100", 0},
      {0, "bytes=0-", 206, "bytes 0-99/100", "100", 0},
      {0, "bytes=10-", 206, "bytes 10-99/100", "90", 10},
      {0, "bytes=-30", 206, "bytes 70-99/100", "30", 70},
      {0, "bytes=-500", 206, "bytes 0-99/100", "100", 0},
      {0, "bytes=-0", 416, "bytes */100", "0", 0},
      {0, "bytes=5-2", 416, "bytes */100", "0", 0},
      {0, "bytes=100-", 416, "bytes */100", "0", 0},
      {0, "bytes=0-900", 206, "bytes 0-99/100", "100", 0},
      {0, "bytes=0-1,5-6", 200, "<none>", "100", 0},
      {0, "items=0-5", 200, "<none>", "100", 0},
      {0, "bytes=x-5", 200, "<none>", "100", 0},
      {1, "", 200, "<none>", "0", 0},
      {1, "bytes=0-", 416, "bytes */0", "0", 0},
      {1, "bytes=-1", 416, "bytes */0", "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index) + " range '" + c.range + "'");
    std::string body;
    // The name in the URL differs from the one on disk, as the index alone picks the file.
    std::string head = curl(c.range.empty() ? "" : "-H 'Range: " + c.range + "'", url(c.index, "a.bin"), &body);
    EXPECT_EQ(status_of(head), c.status);
    EXPECT_EQ(header(head, "Content-Range"), c.content_range);
    EXPECT_EQ(header(head, "Content-Length"), c.content_length);
    if (c.status == 416) {
      EXPECT_TRUE(body.empty());
      EXPECT_EQ(header(head, "Accept-Ranges"), "<none>");
    } else {
      EXPECT_EQ(header(head, "Accept-Ranges"), "bytes");
      EXPECT_EQ(header(head, "transferMode.dlna.org"), "Streaming");
      // The expected body is cut from the known content by offset and length, so right headers
      // over wrong bytes still fail.
      EXPECT_EQ(body, (c.index == 0 ? hundred_ : std::string()).substr(c.first, std::stoul(c.content_length)));
    }
  }
}

TEST_F(StreamServerTest, RoutingHostAndMethods) {
  start({dir_ / "hundred.bin"});
  const std::string port = std::to_string(server_->port());
  const std::string base = "http://127.0.0.1:" + port;
  struct Case {
    std::string args;
    std::string target;
    int status;
    std::string type;
  };
  // 18446744073709551616 is 2^64, one more than a 64-bit index holds. It has to give 404, not wrap
  // round to 0 and serve the first file. A sign is accepted before digits, as in "+0", but not
  // alone. What follows the name, a query or a further segment, does not change the type taken
  // from the extension.
  const Case cases[] = {
      {"", "/t/" + kHash + "/0", 200, "application/octet-stream"},
      {"", "/t/" + kHash + "/0/Movie.MKV", 200, "video/x-matroska"},
      {"", "///t/" + kHash + "/+0/a.mp4?x=1", 200, "video/mp4"},
      {"", "/t/" + kHash + "/0/a.mp4/extra", 200, "video/mp4"},
      {"-I", "/t/" + kHash + "/0/a.mp4", 200, "video/mp4"},
      {"", "/t/" + kHash + "/", 404, ""},
      {"", "/t/" + kHash + "/-1", 404, ""},
      {"", "/t/" + kHash + "/1a", 404, ""},
      {"", "/t/" + kHash + "/+", 404, ""},
      {"", "/t/" + kHash + "/18446744073709551616", 404, ""},
      {"", "/x/" + kHash + "/0", 404, ""},
      // No such file or torrent: not found, not a server failure; a hash in
      // upper case is the same torrent; what is no info hash is a bad request.
      {"", "/t/" + kHash + "/1", 404, ""},
      {"", "/t/" + std::string(40, 'f') + "/0", 404, ""},
      {"", "/t/0123456789ABCDEF0123456789ABCDEF01234567/0/a.mp4", 200, "video/mp4"},
      {"", "/t/" + kHash.substr(0, 39) + "/0", 400, ""},
      {"", "/t/" + kHash + "0/0", 400, ""},
      {"", "/t/" + kHash.substr(0, 39) + "g/0", 400, ""},
      {"-X POST", "/t/" + kHash + "/0", 405, ""},
      // A body is never read, yet the request is answered.
      {"-X POST --data-binary 'a=1&b=2'", "/t/" + kHash + "/0", 405, ""},
      {"-X PUT --data-binary @/etc/services", "/t/" + kHash + "/0", 405, ""},
      {"-X POST -H 'Transfer-Encoding: chunked' --data-binary 'x'", "/t/" + kHash + "/0", 405, ""},
      {"--data-binary 'x' -X GET", "/t/" + kHash + "/0", 400, ""},
      {"-H 'Host: evil.example:" + port + "'", "/t/" + kHash + "/0", 403, ""},
      {"-H 'Host: localhost:" + port + "'", "/t/" + kHash + "/0", 403, ""},
      {"-H 'Host: 127.0.0.1'", "/t/" + kHash + "/0", 403, ""},
      {"-H 'Host:'", "/t/" + kHash + "/0", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " " + c.target);
    std::string body;
    // Keeps curl from tidying dot segments out of the path, so the server gets the target as it is
    // written in the table.
    std::string head = curl("--path-as-is " + c.args, base + c.target, &body);
    EXPECT_EQ(status_of(head), c.status);
    if (c.status == 200) {
      EXPECT_EQ(header(head, "Content-Type"), c.type);
      EXPECT_EQ(header(head, "Content-Length"), "100");
      // With -I curl writes the headers to its output file too, so that file holds no body to
      // compare.
      if (c.args != "-I") {
        EXPECT_EQ(body, hundred_);
      }
    } else {
      EXPECT_TRUE(body.empty());
    }
  }
  // HEAD with a range: the range's headers, no body.
  std::string head = curl("-I -H 'Range: bytes=10-19'", url(0, "a.bin"));
  EXPECT_EQ(status_of(head), 206);
  EXPECT_EQ(header(head, "Content-Range"), "bytes 10-19/100");
  // Both ends of a range are included: 10-19 is 19 - 10 + 1 = 10 bytes.
  EXPECT_EQ(header(head, "Content-Length"), "10");
}

// Checks the parser alone, without a server. A malformed hash such as "h" still gives a result,
// marked with status 400 and with index and name filled in, while a target of the wrong shape
// gives none. The name stays percent-encoded and loses its query.
TEST(StreamRouting, Targets) {
  auto r = route_stream_target("/t/h/7/na%20me.mkv?q");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->info_hash, "h");
  EXPECT_EQ(r->refused, 400u);
  EXPECT_EQ(r->index, 7u);
  EXPECT_EQ(r->name, "na%20me.mkv");
  r = route_stream_target("/t//18446744073709551615");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->info_hash, "");
  EXPECT_EQ(r->index, UINT64_MAX);
  EXPECT_EQ(r->name, "");
  for (const char* bad : {"", "/", "/t", "/t/h", "/t/h/", "/t/h/ 1", "/T/h/1", "t2/h/1"})
    EXPECT_FALSE(route_stream_target(bad)) << bad;
}

TEST_F(StreamServerTest, MpvPlaysAndSeeks) {
  const fs::path movie = make_movie("clip.mkv", 12);
  ASSERT_FALSE(movie.empty());
  start({movie});
  CommandResult played = run_command("mpv --no-config --vo=null --ao=null --ytdl=no --cache=no --load-scripts=no "
                                     "--start=8 --end=9 --msg-level=all=info '" + url(0, "clip.mkv") + "' 2>&1");
  const std::string& out = played.out;
  EXPECT_EQ(played.status, 0) << out;
  // mpv's track list shows this option for the first video track, so finding it means the file was
  // recognised as video.
  EXPECT_NE(out.find("--vid=1"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
  {
    std::lock_guard lk(probe_.mu);
    bool seeked = false;
    // A seek past 0 shows that playback from second 8 used a range request, not one read from the
    // start of the file.
    for (auto s : probe_.seeks) seeked = seeked || s > 0;
    EXPECT_TRUE(seeked) << "mpv never asked for a later range";
  }
}

// Blocking client on its own context.
struct RawClient {
  // This context is never run. The client uses only synchronous calls, which do not need it. The
  // socket closes with the object, and that is how tests make a client leave.
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  explicit RawClient(std::uint16_t port) { sock.connect({asio::ip::make_address("127.0.0.1"), port}); }
  // The first bytes of a request head, and no more.
  RawClient& begins() {
    asio::write(sock, asio::buffer(std::string("GE")));
    return *this;
  }
  // True when the server closed the connection within `limit`.
  bool closed_within(std::chrono::seconds limit) {
    // The socket stays non-blocking afterwards, and bytes that arrive are read and dropped. Use it
    // only on connections whose answer does not matter.
    sock.non_blocking(true);
    auto end = std::chrono::steady_clock::now() + limit;
    char c;
    // Looked at once at least, so a zero limit asks whether it is closed now.
    do {
      boost::system::error_code ec;
      sock.read_some(asio::buffer(&c, 1), ec);
      // An orderly close reads as end of file, while closing with unread data from the client can
      // show up as a reset. Both mean the server has let go; "would block" only means nothing has
      // come yet.
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
};

TEST_F(StreamServerTest, IdleConnectionsCloseAndConnectionsAreCapped) {
  StreamServerLimits limits;
  limits.head_timeout = 4s;
  limits.max_connections = 2;
  start({dir_ / "hundred.bin"}, limits);
  // A client that connects and sends nothing takes no slot.
  RawClient silent(server_->port());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server_->connections(), 0u);
  RawClient a(server_->port());
  a.begins();
  // Waiting for the count before the next client connects fixes the order: `a` has been waiting
  // longer than `b` and is the one to make room.
  for (int i = 0; i < 500 && server_->connections() < 1; ++i) std::this_thread::sleep_for(20ms);
  RawClient b(server_->port());
  b.begins();
  for (int i = 0; i < 500 && server_->connections() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server_->connections(), 2u);
  // Over the cap, the one waiting the longest for its head makes room.
  RawClient c(server_->port());
  c.begins();
  // The 3 s allowed here is less than the 4 s head limit, to tell a connection closed to make room
  // from one that simply ran out of time.
  EXPECT_TRUE(a.closed_within(3s)) << "the connection waiting longest was kept";
  EXPECT_FALSE(b.closed_within(0s));
  // The others are closed by the head's time limit, which frees the slots;
  // the silent one too, once the system hands it over.
  EXPECT_TRUE(b.closed_within(30s));
  EXPECT_TRUE(c.closed_within(30s));
  EXPECT_TRUE(silent.closed_within(30s));
  for (int i = 0; i < 500 && server_->connections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->connections(), 0u);
  std::string head = curl("", url(0, "a.bin"));
  EXPECT_EQ(status_of(head), 200);
}

// The status of the answer to raw request bytes.
int raw_status(std::uint16_t port, const std::string& request) {
  RawClient c(port);
  asio::write(c.sock, asio::buffer(request));
  std::string line;
  boost::system::error_code ec;
  // The error is not checked: if the connection ends before a status line arrives, the line has no
  // space and the result is -1.
  asio::read_until(c.sock, asio::dynamic_buffer(line), "\r\n", ec);
  auto sp = line.find(' ');
  return sp == std::string::npos ? -1 : std::atoi(line.c_str() + sp + 1);
}

TEST_F(StreamServerTest, OversizedHeadsAndDoubleHostsAreRefused) {
  start({dir_ / "hundred.bin"});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  const std::string get = "GET /t/" + kHash + "/0/a.bin HTTP/1.1\r\n";
  // The plain request has to succeed first. The refusals below then come from what each one adds:
  // padding that makes the head too large, or a second Host header, refused even when it repeats
  // the first.
  EXPECT_EQ(raw_status(server_->port(), get + host + "\r\n"), 200);
  EXPECT_EQ(raw_status(server_->port(), get + host + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n"), 431);
  EXPECT_EQ(raw_status(server_->port(), get + host + host + "\r\n"), 400);
  EXPECT_EQ(raw_status(server_->port(), get + host + "Host: evil.example\r\n\r\n"), 400);
}

// Clients of other local processes that only hold connections: idle ones
// that never send, slow ones that send a byte of their head now and then,
// and ones that ask for the file and never read. They reconnect whenever
// they are closed.
class Squatters {
 public:
  // 260 clients in all. The thread is started last, in the constructor's body, when the client
  // list is filled and the members declared after thread_ are initialised as well.
  Squatters(std::uint16_t port, std::string request) : port_(port), request_(std::move(request)) {
    for (int i = 0; i < 200; ++i) clients_.push_back({Kind::idle, -1, 0});
    for (int i = 0; i < 40; ++i) clients_.push_back({Kind::slow, -1, 0});
    for (int i = 0; i < 20; ++i) clients_.push_back({Kind::never_reads, -1, 0});
    thread_ = std::thread([this] { run(); });
  }
  ~Squatters() {
    // The thread has to be joined before the descriptors are closed, as run() uses and replaces
    // them without a lock.
    stop_ = true;
    thread_.join();
    for (auto& c : clients_)
      if (c.fd >= 0) ::close(c.fd);
  }
  int reconnects() const { return reconnects_; }

 private:
  enum class Kind { idle, slow, never_reads };
  struct Client {
    Kind kind;
    // -1 means not connected, and run() opens a new socket for it on its next round.
    int fd;
    std::size_t sent;
  };
  // The socket is non-blocking, so connect() normally returns before the connection is made, and
  // run() learns the outcome later. If no socket could be had, fd stays -1 and the next round
  // tries again.
  void connect(Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    c.sent = 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Set before connecting, since it bounds the window offered to the server. With a small one,
    // the server's sends stall soon after the answer begins.
    if (c.kind == Kind::never_reads) {
      int small = 4096;
      ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void run() {
    int round = 0;
    while (!stop_) {
      for (auto& c : clients_) {
        if (c.fd < 0) {
          connect(c);
          continue;
        }
        char buf[1];
        // Peeking finds a closed connection without taking data out of the buffer, so the clients
        // that never read really leave it full. The error codes excluded below mean only that no
        // data is there or that the connection is still being made.
        ssize_t n = ::recv(c.fd, buf, 1, MSG_PEEK);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN &&
                       errno != EINPROGRESS)) {
          ::close(c.fd);
          c.fd = -1;
          ++reconnects_;
          continue;
        }
        if (c.kind == Kind::never_reads && c.sent < request_.size()) {
          // A send may take part of the request, so `sent` marks where the next round goes on.
          // MSG_NOSIGNAL keeps a closed peer from killing the test with SIGPIPE.
          ssize_t w = ::send(c.fd, request_.data() + c.sent, request_.size() - c.sent, MSG_NOSIGNAL);
          if (w > 0) c.sent += static_cast<std::size_t>(w);
        } else if (c.kind == Kind::slow && round % 5 == 0 && c.sent + 1 < request_.size()) {
          // One byte every fifth round, about two a second. The condition above keeps back the
          // request's last byte, so the head is never finished.
          if (::send(c.fd, request_.data() + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
        }
      }
      ++round;
      std::this_thread::sleep_for(100ms);
    }
  }
  std::uint16_t port_;
  std::string request_;
  std::vector<Client> clients_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
};

TEST_F(StreamServerTest, LocalSquattersNeverLockThePlayerOut) {
  const fs::path movie = make_movie("long.mkv", 20);
  ASSERT_FALSE(movie.empty());
  start({movie});
  const std::string request = "GET /t/" + kHash + "/0/long.mkv HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server_->port()) + "\r\n\r\n";
  Squatters squatters(server_->port(), request);
  // Let them fill every slot first.
  for (int i = 0; i < 500 && server_->connections() < 32; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(server_->connections(), 32u);

  // The player plays through them, seeking in the middle.
  const auto began = std::chrono::steady_clock::now();
  CommandResult played = run_command("mpv --no-config --vo=null --ao=null --ytdl=no --cache=no --load-scripts=no "
                                     "--start=5 --end=12 --msg-level=all=info '" + url(0, "long.mkv") + "' 2>&1");
  const double play_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(played.status, 0) << played.out;
  EXPECT_EQ(played.out.find("Failed"), std::string::npos) << played.out;
  // Fresh reads, a connection each, with the squatters still there: each
  // is answered (status and time to its first byte, a line each).
  std::string reads = command_output("for i in $(seq 40); do curl -s -m 20 -o /dev/null -r 1000000-1999999 "
                                     "-w '%{http_code} %{time_starttransfer}\\n' '" + url(0, "long.mkv") + "'; done");
  std::printf("player run %.2f s; fresh reads (status, time to first byte):\n%s; squatter reconnects %d\n",
              play_seconds, reads.c_str(), squatters.reconnects());
  std::istringstream lines(reads);
  int answered = 0;
  // Adds one for each line with status 206. A curl that got no answer prints 000 and is not
  // counted, so 40 means every read was served.
  for (std::string line; std::getline(lines, line);) answered += line.starts_with("206 ");
  EXPECT_EQ(answered, 40) << reads;
  // A reconnect happens only after a squatter's connection was found closed. With none, the run
  // would not show that the server made room.
  EXPECT_GT(squatters.reconnects(), 0);
}

TEST_F(StreamServerTest, ShortReadsAcrossManyChunksComeWholeAndInOrder) {
  // Reads that stop short at odd sizes, as a torrent's stop at piece ends,
  // over a body of many send buffers.
  const fs::path file = dir_ / "mixed.bin";
  // The extra 777 bytes keep the size from being a multiple of a usual buffer size, so the last
  // piece is a partial one.
  std::string data(3 * 1024 * 1024 + 777, '\0');
  std::uint32_t x = 12345;
  for (auto& c : data) {
    // A generator with a fixed seed gives the same bytes on each run. The high byte is used
    // because the low bits of such a generator repeat after short periods, which could hide pieces
    // that were swapped.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::ofstream(file, std::ios::binary) << data;
  // At most 100003 bytes a read, so the whole file takes at least 32 reads, and their ends drift
  // against any buffer of a round size.
  probe_.max_read = 100003;
  start({file});
  // Ranges include their last byte: 300000-1000000 is 700001 bytes. "5-5" is the smallest possible
  // range, a single byte.
  const struct {
    std::string range;
    int status;
    std::size_t from, len;
  } cases[] = {
      {"", 200, 0, data.size()},
      {"-r 300000-1000000", 206, 300000, 700001},
      {"-r 2999999-", 206, 2999999, data.size() - 2999999},
      {"-r 5-5", 206, 5, 1},
  };
  for (const auto& c : cases) {
    std::string body;
    auto head = curl(c.range, url(0, "mixed.bin"), &body);
    EXPECT_EQ(status_of(head), c.status) << c.range << "\n" << head;
    // Compared inside EXPECT_TRUE so that a failure reports a size, not megabytes of binary data.
    EXPECT_TRUE(body == data.substr(c.from, c.len)) << c.range << ": " << body.size() << " bytes";
  }
}

TEST_F(StreamServerTest, ClientLeavingMidBodyDropsTheReader) {
  const fs::path big = dir_ / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, 'x');
    // 32 MiB is meant to be far more than the socket buffers take, so the server is still in the
    // middle of the body when the client goes.
    for (int i = 0; i < 32; ++i) out << block;
  }
  start({big});
  {
    RawClient c(server_->port());
    std::string req = "GET /t/" + kHash + "/0/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(server_->port()) + "\r\n\r\n";
    asio::write(c.sock, asio::buffer(req));
    char buf[4096];
    asio::read(c.sock, asio::buffer(buf));
    for (int i = 0; i < 500 && probe_.live.load() == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe_.live.load(), 1);
  }
  for (int i = 0; i < 1500 && probe_.live.load() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(probe_.live.load(), 0);
}

// A player seeking away while the server waits for a missing piece: the
// reader, which steers the download, goes with the connection.
TEST_F(StreamServerTest, ClientLeavingWhileTheReaderWaitsDropsIt) {
  const fs::path big = dir_ / "big.bin";
  std::ofstream(big, std::ios::binary) << std::string(1 << 20, 'y');
  // The request below starts at 500000, past this limit, so the reader has nothing to give. The
  // server cannot learn from a failed write that the client has left.
  probe_.available = 100000;
  start({big});
  {
    RawClient c(server_->port());
    std::string req = "GET /t/" + kHash + "/0/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(server_->port()) + "\r\nRange: bytes=500000-\r\n\r\n";
    asio::write(c.sock, asio::buffer(req));
    std::string head;
    // The head has to arrive although no byte of the body is available yet.
    asio::read_until(c.sock, asio::dynamic_buffer(head), "\r\n\r\n");
    EXPECT_EQ(status_of(head), 206);
    EXPECT_EQ(probe_.live.load(), 1);
  }
  for (int i = 0; i < 500 && (probe_.live.load() > 0 || server_->connections() > 0); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(probe_.live.load(), 0) << "the reader outlived its client";
  EXPECT_EQ(server_->connections(), 0u);
}

// A request that arrives while the previous answer waits for its bytes is
// a client still there: both are answered in order.
TEST_F(StreamServerTest, PipelinedRequestWhileTheReaderWaits) {
  const fs::path big = dir_ / "big.bin";
  std::string data(1 << 20, 0);
  // The pattern repeats every 23 bytes. Offset 500000 is 3 past a multiple of 23, so the first
  // answer is "defghijklm" and the second "abcdefghij", and swapped answers would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  std::ofstream(big, std::ios::binary) << data;
  probe_.available = 100000;
  start({big});
  RawClient c(server_->port());
  auto get = [&](const std::string& range) {
    return "GET /t/" + kHash + "/0/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
           "\r\nRange: bytes=" + range + "\r\n\r\n";
  };
  asio::write(c.sock, asio::buffer(get("500000-500009")));
  std::string in;
  // May read past the blank line. Anything extra stays in `in`, and the loop below goes on
  // appending to it.
  asio::read_until(c.sock, asio::dynamic_buffer(in), "\r\n\r\n");
  asio::write(c.sock, asio::buffer(get("0-9")));
  std::this_thread::sleep_for(300ms);  // the second request is in while the first waits
  EXPECT_EQ(server_->connections(), 1u);
  probe_.available = UINT64_MAX;
  // Two heads and two ten-byte bodies.
  const std::string second_head = "HTTP/1.1 206";
  // The search starts at 1 to pass over the first answer's status line at offset 0. If the server
  // closes early, read_some throws, which fails the test instead of looping for ever.
  while (in.find(second_head, 1) == std::string::npos || in.size() < in.rfind("\r\n\r\n") + 4 + 10) {
    char buf[4096];
    in.append(buf, c.sock.read_some(asio::buffer(buf)));
  }
  const auto first_end = in.find("\r\n\r\n") + 4;
  EXPECT_EQ(in.substr(first_end, 10), data.substr(500000, 10));
  EXPECT_EQ(in.substr(in.rfind("\r\n\r\n") + 4, 10), data.substr(0, 10));
  EXPECT_NE(in.find("Content-Range: bytes 0-9/1048576"), std::string::npos) << in;
}

}  // namespace
