/*
 * Checks announce parsing, announce URLs and UDP tracker addresses on literal strings, with no
 * tracker running. The helpers run a local opentracker: the whitelist is written and a port chosen
 * before the fork, and construction then polls that port. Destruction stops and reaps the process
 * before its directory goes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/async/spawn.h"
#include "engine/trackers/trackers.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace hv::engine;

namespace {

Id20 id_of(char c) { return Id20::from_bytes(std::string(20, c)); }

// Finds one number free for both TCP and UDP, since the tracker gets the same port for each. Both
// sockets close on return, leaving the port for the tracker to bind.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket u(io, {asio::ip::make_address("127.0.0.1"), a.local_endpoint().port()});
  return a.local_endpoint().port();
}

// opentracker on 127.0.0.1 serving only the whitelisted hashes.
struct Tracker {
  fs::path dir;
  pid_t pid = -1;
  std::uint16_t port = 0;
  explicit Tracker(const std::vector<Id20>& hashes) {
    char tmpl[] = "/tmp/hv-tracker-XXXXXX";
    // mkdtemp writes the final name into its argument, hence the writable array.
    dir = mkdtemp(tmpl);
    // mkdtemp makes the directory with mode 0700; a daemon that switches to another user could not
    // read the whitelist there.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    {
      // The inner scope closes the stream, so the list is on disk before the fork.
      std::ofstream w(dir / "whitelist");
      for (auto& h : hashes) w << id20_fmt_hex(h) << "\n";
    }
    port = free_port();
    pid = fork();
    if (pid == 0) {
      auto p = std::to_string(port);
      execlp("opentracker", "opentracker", "-i", "127.0.0.1", "-p", p.c_str(), "-P", p.c_str(), "-w",
             "whitelist", "-d", dir.c_str(), (char*)nullptr);  // read inside its chroot
      // Reached only if exec fails; _exit keeps the child from running the test program's exit
      // handlers or flushing its copied buffers.
      _exit(127);
    }
    // Ready once its TCP port answers.
    for (int i = 0; i < 100; ++i) {
      // A new socket for each try, up to 100 tries with 50 ms pauses, about five seconds.
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Tracker() {
    kill(pid, SIGTERM);
    // Waiting reaps the child and makes sure it has ended before its directory is removed.
    waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  }
};

AnnounceRequest request(const Id20& hash, char peer, std::uint16_t port) {
  AnnounceRequest r;
  r.info_hash = hash;
  r.peer_id = id_of(peer);
  r.port = port;
  r.left = 1000;
  r.event = AnnounceEvent::Started;
  return r;
}

bool has_peer(const AnnounceResponse& r, std::uint16_t port) {
  for (auto& p : r.peers)
    if (p.port() == port && p.address() == asio::ip::make_address("127.0.0.1")) return true;
  return false;
}

}  // namespace

TEST(Trackers, HttpAnswers) {
  std::string compact = "d8:completei2e10:incompletei1e8:intervali900e5:peers12:";
  // The explicit length 6 keeps the zero bytes, at which a plain C string would end. Port 0x1ae1
  // is 26 * 256 + 225 = 6881.
  compact += std::string("\x7f\x00\x00\x01\x1a\xe1", 6) + std::string("\x0a\x00\x00\x02\x00\x00", 6) + "e";
  auto r = parse_http_announce(compact);
  EXPECT_EQ(r.interval, std::chrono::seconds(900));
  EXPECT_EQ(r.seeders, 2u);
  ASSERT_EQ(r.peers.size(), 1u);  // port 0 dropped
  EXPECT_EQ(r.peers[0].port(), 6881);

  // Peers as a list of dictionaries: the entry whose ip is no address is dropped without failing
  // the whole answer.
  auto listed = parse_http_announce("d8:intervali60e5:peersld2:ip9:127.0.0.24:porti7000eed2:ip3:bad4:porti1eeee");
  ASSERT_EQ(listed.peers.size(), 1u);
  EXPECT_EQ(listed.peers[0].address().to_string(), "127.0.0.2");

  // In turn: a failure reply, a list instead of a dictionary, an answer without an interval, and
  // text that is not bencoded.
  for (const char* bad : {"d14:failure reason5:nope!e", "le", "d5:peers0:e", "garbage"}) EXPECT_THROW(parse_http_announce(bad), Error) << bad;
  try {
    parse_http_announce("d14:failure reason5:nope!e");
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "tracker error: nope!");
  }

  // Five bytes that test the escaping plus fifteen z make the 20 of a hash.
  AnnounceRequest q = request(Id20::from_bytes(std::string("\x01 a~/", 5) + std::string(15, 'z')), 'p', 4240);
  // The URL already has a query, so the parameters join with an ampersand. The space becomes %20,
  // not a plus, and the tilde stays.
  EXPECT_EQ(http_announce_url("http://t/a?k=1", q).substr(0, 40), "http://t/a?k=1&info_hash=%01%20a~%2Fzzzz");

  EXPECT_EQ(udp_tracker_host_port("udp://tracker.example:6969/announce"), (std::pair<std::string, std::uint16_t>{"tracker.example", 6969}));
  EXPECT_EQ(udp_tracker_host_port("udp://[::1]:80").first, "::1");
  // Wrong scheme, no port, port zero, a port above 65535, and an empty host.
  for (const char* bad : {"http://x:1", "udp://x", "udp://x:0", "udp://x:70000", "udp://:5"})
    EXPECT_THROW(udp_tracker_host_port(bad), Error) << bad;
}
