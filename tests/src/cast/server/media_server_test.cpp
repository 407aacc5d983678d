// The LAN media server in a network namespace of its own, reached over a
// veth pair from a second namespace as a receiver would: curl for the
// Range table, HEAD, OPTIONS and withdrawn tokens; ffprobe and libmpv for a
// served file, an HLS folder and a torrent's file from a python3-libtorrent
// seeder; raw sockets for the header time-out and the connection cap.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "engine/meta/id20.h"
#include "src/cast/prepare/folders.h"
#include "src/cast/server/media_server.h"
#include "src/torrent/announce/announce.h"
#include "src/torrent/service/add.h"
#include "src/torrent/service/service.h"
#include "src/torrent/service/source.h"
#include "tests/engine/session/net_fixture.h"
#include "tests/engine/session/session_harness.h"
#include "tests/support/media/media_fixture.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace hv::cast;
using namespace std::chrono_literals;
using hv::test::run_command;
using hv::test::TempDir;

namespace {

// Drives a real media server over real sockets, with its clients placed in a second network
// namespace. Static initialisers build the two namespaces and the link before main runs, and leave
// any failure in netns_error for SetUp to report. The fixture then starts a server facing kPeer,
// and each test installs one entry, which yields a URL carrying a token. peer() and head_of()
// fetch that URL from the other side, while the tests read the server's counters directly through
// server.shared. Releasing the served entry also stops the server, so a test that needs other
// limits releases first and starts again.
constexpr const char* kOwn = "10.78.0.1";
constexpr const char* kPeer = "10.78.0.2";

// Named namespaces are visible machine-wide under /run/netns, so the process id keeps two runs at
// the same time from colliding. Set-up, clean-up and the flood test all rely on getting the same
// name.
std::string peer_ns() { return "hvcast-" + std::to_string(::getpid()); }

// The whole binary runs in a fresh network namespace, made before any
// thread exists: the veth pair and the peer's namespace never touch the
// machine's own network.
std::string netns_error = [] {
  // unshare moves only the calling thread; threads and child processes made later inherit the new
  // namespace. It needs administrator rights, and without them every test of the fixture fails in
  // SetUp with this text.
  if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace");
  const std::string ns = peer_ns();
  // The order matters: the peer's namespace must exist before hvc1 can move into it, and hvc1 gets
  // its address only after the move, which would drop it. Loopback starts down in a new namespace,
  // and the torrent test needs it for its tracker.
  const std::string cmds[] = {
      "ip link set lo up",
      "ip netns add " + ns,
      "ip link add hvc0 type veth peer name hvc1",
      "ip link set hvc1 netns " + ns,
      std::string("ip addr add ") + kOwn + "/24 dev hvc0",
      "ip link set hvc0 up",
      "ip netns exec " + ns + " ip link set lo up",
      "ip netns exec " + ns + " ip addr add " + kPeer + "/24 dev hvc1",
      "ip netns exec " + ns + " ip link set hvc1 up",
  };
  // Stops at the first command that fails and names it; an empty string means success.
  for (const auto& c : cmds)
    if (std::system(c.c_str()) != 0) return "failed: " + c;
  return std::string();
}();

// Runs once after all tests. A named namespace outlives the process unless it is deleted, while
// the one made by unshare vanishes with its last user. Error output is discarded because the name
// may not exist if the set-up failed early.
struct NetnsCleanup : ::testing::Environment {
  void TearDown() override { std::system(("ip netns del " + peer_ns() + " 2>/dev/null").c_str()); }
};
// GoogleTest takes ownership of the environment, so it is not deleted here. Initialising this
// variable registers it before main runs.
const auto* cleanup = ::testing::AddGlobalTestEnvironment(new NetnsCleanup);

// A command run in the peer's namespace.
hv::test::CommandResult peer(const std::string& cmd) { return run_command("ip netns exec " + peer_ns() + " " + cmd); }

// Sends a real GET, drops the body and returns the response headers, so each call that finds an
// entry also counts as a fetch. The URL is put in single quotes for the shell. The result is empty
// if no answer arrives within 20 s.
std::string head_of(const std::string& url, const std::string& extra = "") {
  return peer("curl -s -m 20 -o /dev/null -D - " + extra + " '" + url + "'").out;
}

// "HTTP/1.1 206" has its code at offset 9. Anything too short is returned as it is, so a missing
// answer shows up in the failure text.
std::string status_of(const std::string& head) { return head.size() > 12 ? head.substr(9, 3) : head; }

// The line end is part of the search, so "content-length: 100" does not match a length of 1000.
// Case counts too: the server has to send its header names in lower case.
bool has_header(const std::string& head, const std::string& line) {
  return head.find(line + "\r\n") != std::string::npos;
}

class MediaServerTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the folder outlives the service that serves files from
  // it.
  TempDir home;
  hv::host::CastService cast;
  // Result of the latest start(): address, port and the state shared with the running server. It
  // must be refreshed after a release, as the port may change.
  ServerStart server;

  void SetUp() override {
    // Stops before any server is started, so no test runs on the machine's own network.
    ASSERT_EQ(netns_error, "");
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    // Comes after the cache location has been pointed into the temp folder, so that folders made
    // later do not land in the user's own cache.
    start();
  }
  // Also runs after tests that have released already, so a second release has to be harmless.
  void TearDown() override { dlna_release_served(cast); }

  // Facing kPeer makes the server bind kOwn. Limits take effect only when no server is running,
  // because a second start reuses the existing one.
  void start(MediaServerLimits limits = {}) {
    auto r = cast_server_start(cast, boost::asio::ip::make_address(kPeer), limits);
    // The variant holds either the server or an error text; the text is fetched only when the
    // check fails.
    ASSERT_TRUE(std::holds_alternative<ServerStart>(r)) << std::get<std::string>(r);
    server = std::get<ServerStart>(r);
  }
  // Installs a file as the one served entry, replacing the previous one, and returns its URL. The
  // name in the URL is free: the token finds the file, and the MIME type comes from the real path.
  std::string install_file(const fs::path& p, std::string_view url_name = "media.bin") {
    ServedMedia m;
    m.token = media_token();
    m.path = p;
    m.mime = std::string(media_mime_for_path_text(p));
    // Built before the install, which moves the token out of m.
    const std::string url = media_url(server, m.token, url_name);
    media_server_install(*server.shared, std::move(m), nullptr, true);
    return url;
  }
  // Defined further down, once the MIME table's header has been included.
  static std::string media_mime_for_path_text(const fs::path& p);
};

}  // namespace

#include "src/cast/media_types/media_types.h"

std::string MediaServerTest::media_mime_for_path_text(const fs::path& p) {
  return std::string(hv::cast::media_mime_for_path(p.string()));
}

TEST_F(MediaServerTest, BindsTheAddressFacingTheDeviceAndAnswersTheRangeTable) {
  EXPECT_EQ(server.address.to_string(), kOwn);
  // A second start toward the same subnet reuses the server and its port.
  auto again = cast_server_start(cast, boost::asio::ip::make_address("10.78.0.9"));
  ASSERT_TRUE(std::holds_alternative<ServerStart>(again));
  EXPECT_EQ(std::get<ServerStart>(again).port, server.port);

  std::string bytes(1000, '\0');
  // The alphabet repeats every 26 bytes, so a range read from a slightly wrong offset shows: byte
  // 500 is 'g', as 500 % 26 = 6.
  for (int i = 0; i < 1000; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  hv::test::write_bytes(home.path() / "k.bin", bytes);
  const std::string url = install_file(home.path() / "k.bin");
  // rfind with position 0 only tries the start, so this is a prefix test.
  EXPECT_EQ(url.rfind(std::string("http://") + kOwn + ":" + std::to_string(server.port) + "/c/", 0), 0u) << url;

  // A null field is not checked. An end past the file is cut to the last byte, 500-2000 giving 500
  // bytes, and -100 means the last 100. A start at the size itself is refused with 416, but
  // several ranges or an unknown unit are ignored and the whole file is sent.
  struct Case {
    const char* range;
    const char* status;
    const char* content_range;
    const char* length;
  } cases[] = {
      {"bytes=0-", "206", "bytes 0-999/1000", "1000"},
      {"bytes=500-2000", "206", "bytes 500-999/1000", "500"},
      {"bytes=-100", "206", "bytes 900-999/1000", "100"},
      {"bytes=1000-", "416", "bytes */1000", nullptr},
      {"bytes=0-1,5-9", "200", nullptr, "1000"},
      {"items=0-1", "200", nullptr, "1000"},
  };
  for (const auto& c : cases) {
    auto head = head_of(url, std::string("-H 'Range: ") + c.range + "'");
    EXPECT_EQ(status_of(head), c.status) << c.range << "\n" << head;
    if (c.content_range) EXPECT_TRUE(has_header(head, std::string("content-range: ") + c.content_range)) << head;
    if (c.length) EXPECT_TRUE(has_header(head, std::string("content-length: ") + c.length)) << head;
    EXPECT_TRUE(has_header(head, "access-control-allow-origin: *")) << head;
    // The cross-origin header above is expected on each answer, the media headers only where the
    // file is actually offered.
    if (std::string(c.status) != "416") {
      EXPECT_TRUE(has_header(head, "accept-ranges: bytes")) << head;
      EXPECT_TRUE(has_header(head, "transfermode.dlna.org: Streaming")) << head;
      EXPECT_TRUE(has_header(head,
                             "contentfeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                             "DLNA.ORG_FLAGS=01700000000000000000000000000000"))
          << head;
    } else {
      EXPECT_FALSE(has_header(head, "accept-ranges: bytes")) << head;
    }
  }
  // The body of a range, over the veth.
  auto body = peer("curl -s -m 20 -H 'Range: bytes=500-509' '" + url + "'").out;
  // Ten bytes, "ghijklmnop", as both ends of a range are included.
  EXPECT_EQ(body, bytes.substr(500, 10));
  // HEAD: the headers a GET gets, no body.
  auto head = peer("curl -s -m 20 -I -H 'Range: bytes=100-199' '" + url + "'").out;
  // curl -I sends HEAD; the length still describes the 100 bytes a GET would carry.
  EXPECT_EQ(status_of(head), "206");
  EXPECT_TRUE(has_header(head, "content-length: 100")) << head;
  EXPECT_TRUE(has_header(head, "content-range: bytes 100-199/1000")) << head;
  // Leading slashes and later segments are the same file.
  const std::string base = url.substr(0, url.find("/c/"));
  // The token is the 32 characters after "/c/", which is 3 long.
  const std::string token = url.substr(url.find("/c/") + 3, 32);
  EXPECT_EQ(status_of(head_of(base + "//c/" + token + "/any/other/name")), "200");
  EXPECT_EQ(status_of(head_of(base + "/c/" + token)), "200");
  // Paths are compared by case, for the prefix as well as for the token below.
  EXPECT_EQ(status_of(head_of(base + "/C/" + token + "/x")), "404");
  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(status_of(head_of(base + "/c/" + upper + "/x")), "404");
  // OPTIONS on any path, other methods refused.
  auto options = head_of(base + "/nowhere", "-X OPTIONS");
  // The method is looked at before the path, so an unknown path still gets its answer.
  EXPECT_EQ(status_of(options), "204");
  EXPECT_TRUE(has_header(options, "access-control-allow-methods: GET, HEAD, OPTIONS")) << options;
  EXPECT_EQ(status_of(head_of(url, "-X POST")), "405");
  // A body is never read, yet the request is answered.
  for (const char* with_body : {"-X POST --data-binary 'a=1&b=2'", "-X PUT --data-binary @/etc/services",
                                "-X POST -H 'Transfer-Encoding: chunked' --data-binary x"})
    EXPECT_EQ(status_of(head_of(url, with_body)), "405") << with_body;
  // For GET the method is fine and the body is the fault, hence 400; the requests above fail on
  // the method first.
  EXPECT_EQ(status_of(head_of(url, "-X GET --data-binary x")), "400");
  // Read before the next install resets it. The refused 416 range counts as well, so a request
  // added above that finds the entry changes the expected sum.
  const auto counted = server.shared->fetches.load();
  EXPECT_EQ(counted, 10u);  // six ranges, the body, HEAD, two same-file paths; none of the others
  // A new install withdraws the old token and counts afresh.
  hv::test::write_bytes(home.path() / "empty.mp4", "");
  const std::string next = install_file(home.path() / "empty.mp4");
  EXPECT_EQ(server.shared->fetches.load(), 0u);
  EXPECT_EQ(status_of(head_of(url)), "404");
  auto empty = head_of(next);
  EXPECT_EQ(status_of(empty), "200");
  // An empty file is a valid entry: 200 with length 0, not an error.
  EXPECT_TRUE(has_header(empty, "content-length: 0")) << empty;
  EXPECT_TRUE(has_header(empty, "content-type: video/mp4")) << empty;
  EXPECT_EQ(server.shared->fetches.load(), 1u);
}

TEST_F(MediaServerTest, SubtitleHasItsOwnTokenAndTheMediaNamesIt) {
  hv::test::write_bytes(home.path() / "m.mkv", std::string(64, 'm'));
  // A caption the program converted lives in its own caption folder.
  const fs::path captions = *hv::cast::caption_dir().path;
  fs::create_directories(captions);
  hv::test::write_bytes(captions / "Movie.EN.SRT", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
  // Nothing is installed yet. The check fails only if attaching gives a URL and an entry exists as
  // well.
  EXPECT_FALSE(cast_server_attach_subtitle(cast, home.path() / "x.srt").has_value() &&
               server.shared->entry.has_value());
  const std::string url = install_file(home.path() / "m.mkv");
  // Attached after the install, yet the media's next answer must already name it.
  auto sub = cast_server_attach_subtitle(cast, captions / "Movie.EN.SRT");
  ASSERT_TRUE(sub);
  const std::string stoken = sub->substr(sub->find("/c/") + 3, 32);
  // The URL repeats the subtitle's token as its file name with a lower-case .srt, so the name
  // Movie.EN.SRT does not appear in it.
  EXPECT_EQ(sub->substr(sub->find("/c/")), "/c/" + stoken + "/" + stoken + ".srt");
  auto media = head_of(url);
  EXPECT_TRUE(has_header(media, "captioninfo.sec: " + *sub)) << media;
  EXPECT_TRUE(has_header(media, "content-type: video/x-matroska")) << media;
  auto subhead = head_of(*sub);
  EXPECT_EQ(status_of(subhead), "200");
  EXPECT_TRUE(has_header(subhead, "content-type: text/srt")) << subhead;
  // The header belongs to the media answer only; the subtitle must not point to itself.
  EXPECT_EQ(subhead.find("captioninfo.sec"), std::string::npos) << subhead;
  // Releasing deletes a converted subtitle, never the media.
  dlna_release_served(cast);
  EXPECT_FALSE(fs::exists(captions / "Movie.EN.SRT"));
  EXPECT_TRUE(fs::exists(home.path() / "m.mkv"));
  // curl prints 000 when it gets no HTTP answer at all: after a release nothing listens on the
  // port, as opposed to a 404 from a running server.
  EXPECT_EQ(peer("curl -s -m 5 -o /dev/null -w '%{http_code}' '" + url + "'").out, "000");
}

TEST_F(MediaServerTest, FoldersAndFifosAre404WithoutBlocking) {
  // A folder with a video's extension shows that the kind of file decides, not its name.
  fs::create_directories(home.path() / "dir.mp4");
  const std::string fifo = (home.path() / "pipe.mp4").string();
  // Opening a pipe for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {home.path() / "dir.mp4", fs::path(fifo), home.path() / "missing.mp4"}) {
    const std::string url = install_file(p);
    // A server blocked on the pipe would leave curl's 20 s limit to end it: no status.
    EXPECT_EQ(status_of(head_of(url)), "404") << p;
  }
}

TEST_F(MediaServerTest, SilentDevicesTimeOutAndConnectionsAreCapped) {
  // SetUp has already started a server with default limits, and a plain start() would reuse it.
  dlna_release_served(cast);
  MediaServerLimits limits;
  limits.header_timeout = 1s;
  limits.max_connections = 2;
  start(limits);
  hv::test::write_bytes(home.path() / "a.mp4", "abc");
  const std::string url = install_file(home.path() / "a.mp4");
  boost::asio::io_context io;
  using boost::asio::ip::tcp;
  const tcp::endpoint ep(boost::asio::ip::make_address(kOwn), server.port);
  // Polls the socket without blocking until it closes or the limit passes. would_block means it is
  // still open and silent; end of file, another error or a received byte all end the wait with
  // true.
  auto closed_within = [&](tcp::socket& s, std::chrono::seconds limit) {
    s.non_blocking(true);
    const auto end = std::chrono::steady_clock::now() + limit;
    char c;
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      std::size_t n = s.read_some(boost::asio::buffer(&c, 1), ec);
      if (ec == boost::asio::error::eof || (ec && ec != boost::asio::error::would_block) || n > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  tcp::socket a(io), b(io);
  a.connect(ep);
  b.connect(ep);
  // connect() returns once the kernel has finished the handshake, which can be before the server
  // has accepted. Waiting up to 2 s, 100 times 20 ms, makes sure both slots are really taken.
  for (int i = 0; i < 100 && server.shared->connections.load() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.shared->connections.load(), 2u);
  // The silent two lose their slots after the header time-out.
  EXPECT_TRUE(closed_within(a, 5s));
  EXPECT_TRUE(closed_within(b, 5s));
  // Both slots must be free again first, since the request below needs one of the two.
  for (int i = 0; i < 100 && server.shared->connections.load() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(status_of(head_of(url)), "200");
}

// Other hosts hold idle connections by the hundred: each is kept to a few
// of its own (its idle ones closed first), and the receiver cast to is
// served even with every slot of the server taken.
TEST_F(MediaServerTest, AFloodOfIdleConnectionsFromOtherHostsLeavesTheReceiverServed) {
  dlna_release_served(cast);
  MediaServerLimits limits;
  limits.max_connections = 6;
  // Two flooding hosts with 3 connections each fill exactly the 6 slots, which leaves no room for
  // the receiver by numbers alone.
  limits.max_per_address = 3;
  start(limits);
  std::string bytes(100000, 'm');
  hv::test::write_bytes(home.path() / "film.mp4", bytes);
  const std::string url = install_file(home.path() / "film.mp4");
  // The extra addresses sit on the peer's end of the link, so the server sees three hosts. The
  // flood can bind to them only once they exist.
  ASSERT_EQ(peer("ip addr add 10.78.0.3/24 dev hvc1").status, 0);
  ASSERT_EQ(peer("ip addr add 10.78.0.4/24 dev hvc1").status, 0);

  // The flood's sockets are made in the peer's namespace, from its other addresses.
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  // Keeps the sockets open until the test ends. Declared after io, so they are closed before their
  // context goes away.
  std::vector<tcp::socket> held;
  std::string flood_error;
  // setns changes only the calling thread, so a separate one enters the peer's namespace and the
  // test's own thread stays put. A socket keeps the namespace it was made in, so the held ones
  // remain usable afterwards. The immediate join means the captured variables need no lock.
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + peer_ns()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      flood_error = "cannot enter the peer's namespace";
      return;
    }
    ::close(fd);
    const tcp::endpoint server_ep(boost::asio::ip::make_address(kOwn), server.port);
    for (const auto& [from, count] : {std::pair{"10.78.0.3", 300}, std::pair{"10.78.0.4", 3}})
      for (int i = 0; i < count; ++i) {
        tcp::socket s(io);
        boost::system::error_code ec;
        s.open(tcp::v4(), ec);
        // Binding fixes the source address the server will count by; port 0 lets the kernel choose
        // a free one.
        if (!ec) s.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0), ec);
        if (!ec) s.connect(server_ep, ec);
        if (ec) {
          flood_error = std::string(from) + ": " + ec.message();
          return;
        }
        held.push_back(std::move(s));
      }
  }).join();
  ASSERT_EQ(flood_error, "");
  // The server holds at most its cap, whatever the flood left open on its side.
  for (int i = 0; i < 250 && server.shared->connections.load() > limits.max_connections; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(server.shared->connections.load(), limits.max_connections);

  // Every slot is taken by the two idle hosts; the receiver's range
  // requests are answered all the same, one connection after another.
  for (const char* range : {"0-99", "50000-50099", "99900-"}) {
    SCOPED_TRACE(range);
    // The peer's interface now has three addresses, so the source is pinned to the one the server
    // was started for. The open range 99900- asks for the last 100 of 100000 bytes.
    const std::string head = head_of(url, std::string("--interface 10.78.0.2 -r ") + range);
    EXPECT_EQ(status_of(head), "206") << head;
  }
  // The other hosts keep a few of their own: the newest still reach the server.
  tcp::socket& last = held.back();
  // The blank line at the end completes the request headers; the connection has been silent up to
  // here.
  const std::string ask = "GET " + url.substr(url.find("/c/")) + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n";
  boost::asio::write(last, boost::asio::buffer(ask));
  // Exactly as long as "HTTP/1.1 206". read waits for all 12 bytes; if the server has closed the
  // connection, the text stays incomplete and ec gives the reason.
  std::string answer(12, '\0');
  boost::system::error_code ec;
  boost::asio::read(last, boost::asio::buffer(answer), ec);
  EXPECT_EQ(answer, "HTTP/1.1 206") << ec.message();
}

TEST_F(MediaServerTest, FfprobeAndLibmpvPlayAFileAndAnHlsFolder) {
  // The apostrophe and the space would break the quoted shell commands, so ffmpeg writes clip.mp4
  // and a copy gets the awkward name. The URL uses a plain name, as the path on disk does not
  // enter it.
  const fs::path clip = home.path() / "it's a clip.mp4";
  ASSERT_TRUE(hv::testmedia::run_ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25:duration=6 -f lavfi -i "
                                        "sine=frequency=440:duration=6 -c:v libx264 -pix_fmt yuv420p -c:a aac "
                                        "-shortest '" + home.file("clip.mp4") + "'"));
  fs::copy_file(home.path() / "clip.mp4", clip);
  std::string url = install_file(clip, "clip.mp4");
  auto probed = peer("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + url + "'");
  EXPECT_EQ(probed.status, 0);
  // Some tolerance is needed because audio and video frames do not end exactly at 6 s.
  EXPECT_NEAR(std::atof(probed.out.c_str()), 6.0, 0.2) << probed.out;
  auto played = peer(std::string(HV_MPV_PROBE) + " '" + url + "'");
  EXPECT_EQ(played.status, 0) << played.out;

  // An HLS folder inside the program's HLS work folder is served by name.
  auto root = hls_work_dir();
  ASSERT_TRUE(root.ok());
  // Each package has a folder of its own below the work folder, as the whole folder is deleted
  // with the entry.
  const fs::path pkg = *root.path / random_hex16();
  fs::create_directories(pkg);
  // Copies the streams without encoding them again, so segments can only be cut at existing key
  // frames.
  ASSERT_TRUE(hv::testmedia::run_ffmpeg("-i '" + home.file("clip.mp4") +
                                        "' -c copy -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename '" +
                                        (pkg / "seg%05d.ts").string() + "' '" + (pkg / "index.m3u8").string() + "'"));
  ServedMedia m = hls_entry(pkg / "index.m3u8", media_token());
  ASSERT_TRUE(m.package);
  // Copied out because the install moves m; the playlist and its segments are all fetched under
  // this one token.
  const std::string token = m.token;
  media_server_install(*server.shared, std::move(m), nullptr, true);
  url = media_url(server, token, "index.m3u8");
  auto seg = head_of(media_url(server, token, "seg00000.ts"));
  EXPECT_TRUE(has_header(seg, "content-type: video/mp2t")) << seg;
  // Only plain names are served: a leading dot, a percent escape and an empty name each give 404.
  EXPECT_EQ(status_of(head_of(media_url(server, token, ".hidden"))), "404");
  EXPECT_EQ(status_of(head_of(media_url(server, token, "seg%2000000.ts"))), "404");
  EXPECT_EQ(status_of(head_of(media_url(server, token, ""))), "404");
  probed = peer("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + url + "'");
  EXPECT_NEAR(std::atof(probed.out.c_str()), 6.0, 0.5) << probed.out;
  played = peer(std::string(HV_MPV_PROBE) + " '" + url + "'");
  EXPECT_EQ(played.status, 0) << played.out;

  // A playlist elsewhere is a file: its folder is neither served nor deleted.
  fs::copy_file(pkg / "index.m3u8", home.path() / "index.m3u8");
  // Copied out before the next install, which removes the package folder.
  ServedMedia outside = hls_entry(home.path() / "index.m3u8", media_token());
  EXPECT_FALSE(outside.package);
  EXPECT_EQ(outside.path, home.path() / "index.m3u8");
  const std::string otoken = outside.token;
  media_server_install(*server.shared, std::move(outside), nullptr, true);
  // Replacing the package with another path deletes the package folder.
  EXPECT_FALSE(fs::exists(pkg));
  EXPECT_EQ(status_of(head_of(media_url(server, otoken, "index.m3u8"))), "200");
  dlna_release_served(cast);
  // Releasing must leave alone the files that the program did not make.
  EXPECT_TRUE(fs::exists(home.path() / "index.m3u8"));
  EXPECT_TRUE(fs::exists(clip));
}

TEST_F(MediaServerTest, TorrentEntryPlaysFromALocalSeeder) {
  // The seeder and its tracker on this namespace's loopback.
  const fs::path clip = home.path() / "t.mp4";
  ASSERT_TRUE(hv::testmedia::run_ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25:duration=5 -f lavfi -i "
                                        "sine=duration=5 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "
                                        "-movflags +faststart '" + clip.string() + "'"));
  // The port is picked before anything listens on it, because the tracker's URL goes into the
  // torrent, and the tracker in turn needs the finished torrent's hash.
  const std::uint16_t tport = hv::test::free_tcp_udp_port();
  const std::string tracker_url = "http://127.0.0.1:" + std::to_string(tport) + "/announce";
  hv::test::TrackedSeeder seeder(0, 16384, {tracker_url}, {"--file=" + clip.string()});
  hv::test::OpenTracker tracker({seeder.info_hash()}, tport);
  ASSERT_TRUE(tracker.ready());
  ASSERT_TRUE(seeder.start());
  const std::string hex = hv::engine::id20_fmt_hex(seeder.info_hash());
  const std::string magnet = "magnet:?xt=urn:btih:" + hex + "&dn=payload.bin&tr=" + tracker_url;
  bool announced = false;
  // Asks the tracker until it lists the seeder's port, pausing 100 ms between up to 300 tries.
  // Without this the magnet could be resolved before any peer is known.
  for (int i = 0; i < 300 && !announced; ++i) {
    for (auto& p : hv::torrent::announce_all_trackers(magnet, hex, 1, {}))
      if (p.port() == seeder.port()) announced = true;
    if (!announced) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(announced);

  hv::test::Runtime rt{3};
  hv::torrent::ServiceSettings settings;
  settings.loopback_only = true;
  auto service = std::make_shared<hv::torrent::TorrentService>(rt.io().get_executor(), settings);
  auto roots = hv::torrent::torrent_roots_load(hv::app_dir::DirResult{home.path() / "torrents", {}});
  ASSERT_TRUE(roots) << roots.error();
  // The magnet carries only the hash, so the file list has to come from the seeder before the
  // entry below can refer to file 0.
  auto added = hv::torrent::resolve_and_add_torrent(*service, *roots, magnet, {});
  ASSERT_TRUE(std::holds_alternative<hv::records::TorrentAdded>(added)) << std::get<std::string>(added);

  ServedMedia m;
  m.token = media_token();
  m.torrent = ServedTorrentFile{hex, 0, "clip.mp4"};
  m.mime = "video/mp4";
  const std::string url = media_url(server, m.token, "clip.mp4");
  // Unlike a file on disk, this entry needs a source to read its bytes from, which shares
  // ownership of the service.
  media_server_install(*server.shared, std::move(m), std::make_shared<hv::torrent::ServiceSource>(service), false);
  auto head = head_of(url, "-H 'Range: bytes=0-99'");
  EXPECT_EQ(status_of(head), "206") << head;
  auto probed = peer("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + url + "'");
  EXPECT_NEAR(std::atof(probed.out.c_str()), 5.0, 0.3) << probed.out;
  auto played = peer(std::string(HV_MPV_PROBE) + " '" + url + "'");
  EXPECT_EQ(played.status, 0) << played.out;
  // The server lets go of the entry before the session stops, so no request reads from a stopped
  // torrent.
  dlna_release_served(cast);
  hv::torrent::stop_torrent_session(*service);
}

TEST_F(MediaServerTest, VerboseSwitchLogsOneLinePerRequest) {
  hv::test::write_bytes(home.path() / "v.mkv", std::string(100, 'v'));
  const std::string url = install_file(home.path() / "v.mkv", "movie.mkv");
  const fs::path log = home.path() / "stderr.txt";
  // Keeps a copy of the real stderr, because the log is read back by pointing descriptor 2 at a
  // file for one request.
  const int saved = ::dup(2);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  hv::log::set_debug_enabled(true);
  auto head = head_of(url, "-H 'Range: bytes=0-'");
  // Logging is switched off and stderr restored before the checks, so that failure messages do not
  // end up in the file.
  hv::log::set_debug_enabled(false);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(status_of(head), "206");
  const std::string path = url.substr(url.find("/c/"));
  const std::string text = hv::test::read_bytes(log);
  // The dash stands for a request without a time-seek header, and the newline right after 206
  // shows that the line ends there.
  EXPECT_NE(text.find(std::string("[cast] http ") + kPeer + " GET " + path + " range=bytes=0- timeseek=- -> 206\n"),
            std::string::npos)
      << text;
}
