/*
 * Checks the text of local discovery announces, then lets two discovery services find each other
 * inside a network namespace of their own. The text test compares a built message, parses it back
 * and tries variants and malformed input. Both namespace tests run the same exchange and get its
 * outcome as a string, which they turn into a skip, a pass on "OK" or a failure showing the
 * reason. The two services share one io_context and one cancellation token, which the driving
 * coroutine cancels on each of its return paths.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "engine/async/spawn.h"
#include "engine/session/lsd.h"
#include "tests/engine/session/net_fixture.h"
#include "tests/engine/session/netns_child.h"
#include "tests/engine/session/session_harness.h"

namespace asio = boost::asio;
using namespace hv::engine;

TEST(Lsd, MessageTexts) {
  const auto h = Id20::from_bytes(std::string(20, '\xab'));
  const auto m = lsd_message("239.192.152.143:6771", 6881, h, 77);
  // Compared byte for byte, so the order of the headers and the blank lines at the end are part of
  // the check.
  EXPECT_EQ(m, "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 6881\r\nInfohash: " + id20_fmt_hex(h) +
                   "\r\ncookie: 77\r\n\r\n\r\n");
  auto a = lsd_parse(m);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, 6881);
  ASSERT_EQ(a->info_hashes.size(), 1u);
  EXPECT_EQ(a->info_hashes[0], h);
  EXPECT_EQ(a->cookie, "77");
  // Case of the keys does not matter; several hashes are allowed.
  auto b = lsd_parse("BT-SEARCH * HTTP/1.1\r\nhost: x\r\nport: 1\r\ninfohash: " + id20_fmt_hex(h) +
                     "\r\nINFOHASH: " + id20_fmt_hex(h) + "\r\n\r\n");
  ASSERT_TRUE(b);
  // The same hash given twice counts twice: the parser does not merge duplicates.
  EXPECT_EQ(b->info_hashes.size(), 2u);
  // In turn: a wrong request line, port 0, a hash that is not hex, and no hash at all.
  for (const std::string& bad : std::vector<std::string>{std::string("GET / HTTP/1.1\r\n\r\n"), "BT-SEARCH * HTTP/1.1\r\nPort: 0\r\nInfohash: " + id20_fmt_hex(h) + "\r\n\r\n",
                          std::string("BT-SEARCH * HTTP/1.1\r\nPort: 1\r\nInfohash: xyz\r\n\r\n"),
                          std::string("BT-SEARCH * HTTP/1.1\r\nPort: 1\r\n\r\n")})
    EXPECT_FALSE(lsd_parse(bad)) << bad;
}

namespace {
// Zero means the command succeeded; its output is discarded, so callers can report only which
// command failed.
int sh(const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()); }

// Two discovery services in one fresh namespace: one announces a port for a
// torrent, the other hears it. With `socket_errors`, both sockets first meet
// receive errors, which are logged and passed over. Returns "OK" or what
// went wrong.
std::string two_services(bool socket_errors) {
  // A veth interface with a private address: multicast sent on it loops
  // back to the sockets of this host.
  for (const char* c : {"ip link set lo up", "ip link add hvlsd0 type veth peer name hvlsd1", "ip addr add 10.88.0.1/24 dev hvlsd0", "ip link set hvlsd1 up",
                        "ip link set hvlsd0 multicast on", "ip link set hvlsd0 up", "ip route add 224.0.0.0/4 dev hvlsd0"})
    if (sh(c) != 0) return std::string("setup failed: ") + c;
  asio::io_context io;
  CancellationToken token;
  // Stays the result if the announce never arrives or the time limit below ends the run first.
  std::string out = "no announce heard";
  const auto h = Id20::from_bytes(std::string(20, 'h'));
  std::shared_ptr<LocalServiceDiscovery> a, b;
  try {
    a = LocalServiceDiscovery::create(io.get_executor(), std::nullopt, token, 1, true);
    b = LocalServiceDiscovery::create(io.get_executor(), std::nullopt, token, 2, true);
  } catch (const Error& e) {
    return "create failed: " + e.chain();
  }
  spawn_named(io.get_executor(), "lsd", token, a->run());
  spawn_named(io.get_executor(), "lsd", token, b->run());
  // Starts before the io_context runs, so no logged receive error is missed. It is empty without
  // `socket_errors`, and `logged` must not be called then.
  std::optional<hv::test::StderrCapture> err;
  if (socket_errors) err.emplace();
  auto logged = [&] { return err->count("error receiving LSD message"); };
  // Capturing locals by reference works because the io_context is run further down in this same
  // function, while they are still in scope.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (socket_errors) {
      const auto fds = hv::test::udp_fds_on_port(kLsdPort);
      // Each service needs a socket on the port; with fewer than two the errors could not reach
      // both.
      if (fds.size() < 2) {
        out = "found " + std::to_string(fds.size()) + " discovery sockets";
        token.cancel();
        co_return;
      }
      for (int fd : fds) hv::test::provoke_receive_error(fd);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (logged() < fds.size() && std::chrono::steady_clock::now() < end)
        co_await sleep_for(std::chrono::milliseconds(20));
      // A connected UDP socket takes datagrams only from its peer, so the sockets must be
      // unconnected again before the announce is sent.
      for (int fd : fds) hv::test::disconnect_udp(fd);
      if (logged() < fds.size()) {
        out = "receive errors not logged: " + err->text();
        token.cancel();
        co_return;
      }
    }
    // The listener registers its interest first, without a port, so that it is ready when the
    // other service announces 45001.
    auto heard = b->announce(h, std::nullopt);
    auto mine = a->announce(h, 45001);
    auto got = co_await with_timeout(std::chrono::seconds(10), heard.recv());
    if (got && *got) out = (**got).port() == 45001 ? "OK" : "wrong port " + std::to_string((**got).port());
    // A never hears its own announce (its cookie).
    auto own = co_await with_timeout(std::chrono::milliseconds(300), mine.recv());
    // Replaces only an "OK", so an earlier failure keeps its own text.
    if (own && *own && out == "OK") out = "heard its own announce";
    token.cancel();
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  return out;
}
}  // namespace

TEST(Lsd, AnnounceHeardInNamespace) {
  const auto out = hv::test::run_in_new_netns([] { return two_services(false); });
  if (out.rfind("SKIP:", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out, "OK");
}

// The announce must still be heard after both sockets have failed, which shows that the receive
// loops went on.
TEST(Lsd, ReceiveErrorsDoNotStopListening) {
  const auto out = hv::test::run_in_new_netns([] { return two_services(true); });
  if (out.rfind("SKIP:", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out, "OK");
}
