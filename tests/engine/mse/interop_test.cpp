// Real peers on loopback: python3-libtorrent and aria2c with encryption
// required, and a libtorrent peer that refuses it.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/mse/policy.h"
#include "engine/mse/stream.h"
#include "tests/engine/mse/test_util.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace hv::mse::test {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
using hv::test::PipedChild;

// Checks the handshake against independent BitTorrent clients run as child processes. Three tests
// dial a seeding peer through dial_and_read; the other two listen, let the client dial in, and
// answer as responder. A test creates a torrent in its own TempDir with the Python helper, whose
// printed info hash both ends then use as the key, and starts the peer. Success is judged by the
// peer's own handshake arriving with that same info hash. The programs must exist at the fixed
// paths, and HV_TEST_SOURCE_DIR must point to the source tree.
InfoHash from_hex(const std::string& hex) {
  InfoHash h{};
  // Byte n comes from digits 2n and 2n+1, so 40 digits fill the hash. Shorter input leaves the
  // remaining bytes zero, and a pair that doesn't start with a hex digit makes stoi throw.
  for (std::size_t n = 0; n < 20 && 2 * n + 1 < hex.size(); ++n) h[n] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * n, 2), nullptr, 16));
  return h;
}

std::string peer_script() { return std::string(std::getenv("HV_TEST_SOURCE_DIR")) + "/tests/engine/mse/lt_peer.py"; }

// A torrent of random data in `dir`; its info hash.
InfoHash make_torrent(const fs::path& dir, const std::string& tracker = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", peer_script(), "make", dir.string()};
  // The tracker is an optional last argument, left out altogether when there is none.
  if (!tracker.empty()) argv.push_back(tracker);
  PipedChild make(argv);
  // The helper's first output line is the info hash in hex.
  return from_hex(make.line());
}

std::uint16_t free_port() {
  asio::io_context ctx;
  // Port 0 lets the system choose. The acceptor goes away on return, which frees the port for the
  // child process that is told to use it.
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// What an attempt came to. An empty error goes with a filled peer_handshake. `encrypted` is set as
// soon as the connection is open, so it can be true beside an error from the read that follows.
struct Dialled {
  int dials = 0;
  bool encrypted = false;
  std::string error;
  std::optional<Handshake> peer_handshake;
};

// Opens a connection under `policy` and reads the peer's handshake.
asio::awaitable<Dialled> dial_and_read(tcp::endpoint to, MsePolicy policy, InfoHash ih) {
  Dialled out;
  // Passed to mse_open_outgoing, which may call it a second time for a plaintext redial. It refers
  // to `out`, which lives in this coroutine's frame for as long as the dialling lasts.
  auto dial = [&out, to]() -> asio::awaitable<tcp::socket> {
    // Counted before connecting, so a refused attempt counts too.
    ++out.dials;
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(to, asio::use_awaitable);
    co_return s;
  };
  try {
    auto conn = co_await mse_open_outgoing(dial, policy, ih, make_handshake(ih, 'H'), OutgoingTimeouts{.connect = 10s, .io = 10s},
                                           system_random(), to.address().to_string());
    out.encrypted = conn.encrypted;
    Handshake h;
    if (conn.encrypted) {
      // Encrypted bytes may have been read past the end of the MSE exchange, so reading resumes
      // from read_ahead.
      EncryptedReader<tcp::socket&> reader(conn.stream, conn.ciphers->decryptor, conn.read_ahead);
      auto got = co_await read_n(reader, 68);
      std::copy(got.begin(), got.end(), h.begin());
    } else {
      // A plaintext connection is read straight from the stream, which relies on no byte of the
      // peer's handshake having been consumed yet.
      auto got = co_await read_n(conn.stream, 68);
      std::copy(got.begin(), got.end(), h.begin());
    }
    out.peer_handshake = h;
  } catch (const hv::engine::Error& e) {
    // The chain is kept as text instead of being thrown on, because callers compare it or, with
    // aria2c, retry on it.
    out.error = e.chain();
  } catch (const std::exception& e) {
    // Other exceptions, such as a refused connect, get a prefix that tells them from handshake
    // errors.
    out.error = std::string("dial: ") + e.what();
  }
  co_return out;
}

void expect_handshake_for(const std::optional<Handshake>& h, const InfoHash& ih) {
  // On an empty value this leaves just this helper; the calling test carries on with its next
  // line.
  ASSERT_TRUE(h);
  EXPECT_TRUE(std::equal(plaintext_prefix().begin(), plaintext_prefix().end(), h->begin()));
  // The info hash sits at offset 28, behind the 20-byte prefix and 8 reserved bytes.
  EXPECT_TRUE(std::equal(ih.begin(), ih.end(), h->begin() + 28));
}

TEST(Interop, LibtorrentSeederRequiringEncryption) {
  TempDir dir;
  const InfoHash ih = make_torrent(dir.path());
  PipedChild peer({"/usr/bin/python3", peer_script(), "seed", dir.path().string(), "forced"});
  std::istringstream first(peer.line());
  int port = 0;
  // The seeder prints its port at the start of its first line. If no number can be read the port
  // is 0, and the assertion stops the test.
  first >> port;
  ASSERT_GT(port, 0);
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port));
  // Both policies dial the same running peer. One dial under Preferred shows that the encrypted
  // attempt worked and no plaintext redial took place.
  for (MsePolicy policy : {MsePolicy::Forced, MsePolicy::Preferred}) {
    asio::io_context ctx;
    const Dialled d = run(ctx, dial_and_read(to, policy, ih));
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(d.encrypted);
    EXPECT_EQ(d.dials, 1);
    expect_handshake_for(d.peer_handshake, ih);
  }
}

TEST(Interop, LibtorrentRefusingEncryption) {
  TempDir dir;
  const InfoHash ih = make_torrent(dir.path());
  PipedChild peer({"/usr/bin/python3", peer_script(), "seed", dir.path().string(), "disabled"});
  std::istringstream first(peer.line());
  int port = 0;
  first >> port;
  ASSERT_GT(port, 0);
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port));
  asio::io_context ctx;
  // The peer drops the encrypted attempt, so Preferred dials again and sends plaintext: two dials,
  // unencrypted, with a valid handshake.
  const Dialled preferred = run(ctx, dial_and_read(to, MsePolicy::Preferred, ih));
  EXPECT_EQ(preferred.error, "");
  EXPECT_FALSE(preferred.encrypted);
  EXPECT_EQ(preferred.dials, 2);
  expect_handshake_for(preferred.peer_handshake, ih);
  // Against the same peer, Forced must give up after its one dial and not fall back.
  const Dialled forced = run(ctx, dial_and_read(to, MsePolicy::Forced, ih));
  EXPECT_EQ(forced.error, "MSE is forced, but the peer did not complete the MSE handshake");
  EXPECT_EQ(forced.dials, 1);
}

// libtorrent dials us with encryption forced; we answer as responder, send
// our handshake and get its next message.
TEST(Interop, LibtorrentDialsOurResponder) {
  TempDir dir;
  const InfoHash ih = make_torrent(dir.path());
  asio::io_context ctx;
  // Listening starts before the peer does, because its command line carries the port. A connection
  // that comes early waits in the backlog until serve accepts it.
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  PipedChild peer({"/usr/bin/python3", peer_script(), "seed", dir.path().string(), "forced",
              std::to_string(acceptor.local_endpoint().port())});
  ASSERT_FALSE(peer.line().empty());
  // A coroutine lambda finds its captures through the lambda object, so `serve` is a named local
  // that outlives the run.
  auto serve = [&]() -> asio::awaitable<std::pair<IncomingHandshake, std::vector<std::uint8_t>>> {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    // The extra hash makes the responder find the right torrent among two.
    const InfoHash torrents[] = {hash_of(1), ih};
    const SkeyTable table = SkeyTable::build(torrents);
    IncomingHandshake in = co_await mse_handshake_incoming(s, MsePolicy::Forced, table, 10s, system_random(), "lt");
    EncryptedWriter<tcp::socket&> writer(s, in.ciphers->encryptor);
    EncryptedReader<tcp::socket&> reader(s, in.ciphers->decryptor, in.read_ahead);
    const Handshake ours = make_handshake(ih, 'H');
    co_await write_bytes(writer, {ours.begin(), ours.end()});
    // Decrypting real data after the handshake proves that both cipher streams stay in step.
    auto head = co_await read_n(reader, 5);  // length and id of its next message
    co_return std::make_pair(std::move(in), std::move(head));
  };
  auto [in, head] = run(ctx, serve());
  EXPECT_TRUE(in.encrypted);
  expect_handshake_for(in.handshake, ih);
  const std::uint32_t len = read_be32(head.data());
  // Zero would be a keep-alive without an id. The upper bound catches bad decryption: a random
  // 32-bit value falls below 100000 about once in 43,000 tries.
  EXPECT_TRUE(len > 0 && len < 100000) << len;
  // Extension handshake, bitfield, have-all or have-none.
  EXPECT_TRUE(head[4] == 20 || head[4] == 5 || head[4] == 14 || head[4] == 15) << int(head[4]);
}

TEST(Interop, Aria2SeederRequiringEncryption) {
  TempDir dir;
  const InfoHash ih = make_torrent(dir.path());
  // The port has to be chosen beforehand, as aria2c runs quietly and reports none.
  const std::uint16_t port = free_port();
  // DHT, local discovery and peer exchange are off, so the client looks for no peers beyond the
  // test.
  PipedChild aria({"/usr/bin/aria2c", "--bt-require-crypto=true", "--seed-ratio=0.0", "--check-integrity=true",
              "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
              "--listen-port=" + std::to_string(port), "--bt-external-ip=127.0.0.1", "--quiet=true",
              "--dir=" + dir.path().string(), (dir.path() / "t.torrent").string()});
  // Shows that the process was launched, not that it listens yet; the loop below finds that out.
  ASSERT_TRUE(aria.started());
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  Dialled d;
  for (int attempt = 0; attempt < 40; ++attempt) {  // until it has checked the data and listens
    asio::io_context ctx;
    // Forced keeps a failed attempt from turning into a plaintext redial. A new io_context per
    // attempt leaves no state behind from the last one.
    d = run(ctx, dial_and_read(to, MsePolicy::Forced, ih));
    if (d.error.empty()) break;
    // Up to 40 pauses of 200ms allow 8 seconds, plus the time spent dialling.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(d.error, "");
  EXPECT_TRUE(d.encrypted);
  expect_handshake_for(d.peer_handshake, ih);
}

std::string hex_of(const InfoHash& ih) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : ih) {
    // High half first, so 0x4a becomes "4a", the order from_hex reads.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Tells the tracker that we have the torrent at 127.0.0.1:port; its reply.
std::string announce(std::uint16_t tracker, const InfoHash& ih, std::uint16_t port) {
  asio::io_context ctx;
  tcp::socket s(ctx);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tracker));
  std::string query = "GET /announce?info_hash=";
  const std::string hex = hex_of(ih);
  // Percent-escapes all 20 bytes, printable or not, so no byte needs a special case.
  for (std::size_t n = 0; n < hex.size(); n += 2) query += "%" + hex.substr(n, 2);
  // left=0 presents us as a seeder, which makes us worth dialling for a downloader. The peer_id is
  // exactly 20 characters. With HTTP/1.0 the server closes after its answer, and that ends the
  // read below.
  query += "&peer_id=-HV0001-000000000000&port=" + std::to_string(port) +
           "&uploaded=0&downloaded=0&left=0&compact=1&event=started HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(s, asio::buffer(query));
  std::string reply;
  boost::system::error_code ec;
  // Reading to the end of the stream finishes with an eof error, so `ec` is expected to be set and
  // the collected text is returned regardless.
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return reply;
}

// aria2c, requiring encryption, finds us through a tracker on loopback and
// dials our responder.
TEST(Interop, Aria2DialsOurResponder) {
  TempDir dir;
  // Opens the directory to other users, so that a tracker running under another account can reach
  // the whitelist.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const std::uint16_t tracker = free_port(), tracker_udp = free_port();
  // The announce address is written into the torrent, so the tracker's port must be known before
  // the torrent is made.
  const InfoHash ih = make_torrent(dir.path(), "http://127.0.0.1:" + std::to_string(tracker) + "/announce");
  {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tracker starts and reads it.
    std::ofstream(dir.path() / "whitelist") << hex_of(ih) << "\n";
    fs::permissions(dir.path() / "whitelist", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
  }
  PipedChild opentracker({"/usr/bin/opentracker", "-i", "127.0.0.1", "-p", std::to_string(tracker), "-P",
                     std::to_string(tracker_udp), "-w", (dir.path() / "whitelist").string()});
  ASSERT_TRUE(opentracker.started());
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string reply;
  // announce throws while the tracker isn't listening yet. Up to 50 tries 100ms apart wait for a
  // reply with a "peers" entry, the sign that our port is registered.
  for (int attempt = 0; attempt < 50 && reply.find("peers") == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(100ms);
    try {
      reply = announce(tracker, ih, acceptor.local_endpoint().port());
    } catch (const std::exception&) {
    }
  }
  ASSERT_NE(reply.find("peers"), std::string::npos) << reply;
  // An empty download directory: with no data at hand, aria2c has to look for a peer and finds us.
  fs::create_directories(dir.path() / "fetch");
  PipedChild aria({"/usr/bin/aria2c", "--bt-require-crypto=true", "--seed-time=0", "--enable-dht=false",
              "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
              "--listen-port=" + std::to_string(free_port()), "--quiet=true", "--dir=" + (dir.path() / "fetch").string(),
              (dir.path() / "t.torrent").string()});
  ASSERT_TRUE(aria.started());
  auto serve = [&]() -> asio::awaitable<std::pair<IncomingHandshake, std::vector<std::uint8_t>>> {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    const InfoHash torrents[] = {ih};
    const SkeyTable table = SkeyTable::build(torrents);
    IncomingHandshake in = co_await mse_handshake_incoming(s, MsePolicy::Forced, table, 10s, system_random(), "aria2c");
    EncryptedWriter<tcp::socket&> writer(s, in.ciphers->encryptor);
    EncryptedReader<tcp::socket&> reader(s, in.ciphers->decryptor, in.read_ahead);
    const Handshake ours = make_handshake(ih, 'H');
    co_await write_bytes(writer, {ours.begin(), ours.end()});
    auto head = co_await read_n(reader, 5);
    co_return std::make_pair(std::move(in), std::move(head));
  };
  // The accept has no limit of its own, so with_timeout ends the wait after 60 seconds and yields
  // an empty value if aria2c doesn't come. The temporary lambda lives until the end of this
  // statement, by which time run has finished.
  auto accepted = run(ctx, [&]() -> asio::awaitable<std::optional<std::pair<IncomingHandshake, std::vector<std::uint8_t>>>> {
    co_return co_await hv::engine::with_timeout(60s, serve());
  }());
  ASSERT_TRUE(accepted) << "aria2c did not connect";
  auto& [in, head] = *accepted;
  EXPECT_TRUE(in.encrypted);
  expect_handshake_for(in.handshake, ih);
  EXPECT_TRUE(head[4] == 20 || head[4] == 5) << int(head[4]);
}

}  // namespace
}  // namespace hv::mse::test
