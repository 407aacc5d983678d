/*
 * Opens sockets on the local machine and checks which options they end up with, how IPv4 addresses
 * look through an IPv6 socket, and which errors come back for unusable input. Coroutine bodies are
 * handed to run, which drives the io_context until they end and passes on whatever they throw.
 * Binds mostly use port 0, so the system picks a free port and the test reads it back through
 * local_addr before anything connects or sends to it. The multicast tests either supply an
 * invented interface list or, for real traffic, need a prepared network namespace.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <set>

#include "engine/async/spawn.h"
#include "engine/dualstack_sockets/multicast.h"
#include "engine/dualstack_sockets/socket.h"

namespace asio = boost::asio;
using namespace hv::engine;
using namespace std::chrono_literals;

namespace {
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  // io.run() returns once no work is left, so coroutines spawned meanwhile finish too. It leaves
  // the context stopped, and without restart() a second run on the same io would return at once.
  // get() rethrows an exception from the coroutine, which lets callers catch DualstackError around
  // run.
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  io.restart();
  return f.get();
}
int sockopt(int fd, int level, int name) {
  // A failed getsockopt leaves -1 here, which matches neither the 0 nor the 1 that the tests
  // expect.
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}
// The span does not own its bytes. With a literal, the temporary string lives until the end of the
// full expression, so the call and its co_await must be in that same expression; a stored span
// would dangle.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(Canonical, OnlyMappedAddressesChange) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"::ffff:1.2.3.4", "1.2.3.4"}, {"::1", "::1"}, {"::1.2.3.4", "::1.2.3.4"},
               {"fe80::1", "fe80::1"}, {"10.0.0.5", "10.0.0.5"}};
  for (auto c : cases) {
    auto e = socket_addr_to_canonical(ip::tcp::endpoint(ip::make_address(c.in), 6881));
    EXPECT_EQ(e.address(), ip::make_address(c.out)) << c.in;
    EXPECT_EQ(e.port(), 6881);
  }
}

TEST(Bind, DualStackOnlyOnTheWildcardAndReuseRules) {
  asio::io_context io;
  auto ds = udp_socket_bind_dualstack(io.get_executor(), {ip::make_address("::"), 0}, {.request_dualstack = true});
  EXPECT_TRUE(ds.is_dualstack());
  EXPECT_EQ(sockopt(ds.socket().native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(sockopt(ds.socket().native_handle(), SOL_SOCKET, SO_REUSEADDR), 0);
  // With default options even the wildcard stays IPv6 only, so dual-stack has to be asked for.
  auto v6only = udp_socket_bind_dualstack(io.get_executor(), {ip::make_address("::"), 0}, {});
  EXPECT_FALSE(v6only.is_dualstack());
  EXPECT_EQ(sockopt(v6only.socket().native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
  // A concrete address belongs to one family, so the dual-stack request is dropped without an
  // error, while reuse_address still takes effect.
  for (const char* a : {"::1", "127.0.0.1"}) {
    auto s = udp_socket_bind_dualstack(io.get_executor(), {ip::make_address(a), 0},
                                       {.request_dualstack = true, .reuse_address = true});
    EXPECT_FALSE(s.is_dualstack()) << a;
    EXPECT_EQ(sockopt(s.socket().native_handle(), SOL_SOCKET, SO_REUSEADDR), 1) << a;
  }
  auto l = tcp_listener_bind_dualstack(io.get_executor(), {ip::make_address("::"), 0}, {.request_dualstack = true});
  EXPECT_TRUE(l.is_dualstack());
  EXPECT_NE(l.local_addr().port(), 0);
  // The listener has SO_REUSEADDR although the options did not ask for it, unlike the UDP socket
  // above, where it stayed 0.
  EXPECT_EQ(sockopt(l.acceptor().native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
  // A port in use is a bind error with the system's reason.
  try {
    // ds must still be open here, because its port is what this bind collides with.
    udp_socket_bind_dualstack(io.get_executor(), {ip::make_address("127.0.0.1"), ds.local_addr().port()}, {});
    // Dual-stack [::] holds the IPv4 port too.
    ADD_FAILURE() << "bound a port in use";
  } catch (const DualstackError& e) {
    EXPECT_EQ(e.kind(), DualstackErrorKind::Bind);
    // rfind with position 0 tests for a prefix; the text after it comes from the system and can
    // vary.
    EXPECT_EQ(e.message().rfind("error binding: ", 0), 0u);
  }
}

TEST(Bind, IPv4PeersOfADualStackSocketAreCanonical) {
  asio::io_context io;
  auto run_body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ds = udp_socket_bind_dualstack(ex, {ip::make_address("::"), 0}, {.request_dualstack = true});
    auto v4 = udp_socket_bind_dualstack(ex, {ip::make_address("127.0.0.1"), 0}, {});
    // The datagram waits in the receive buffer of ds, so sending before recv_from is called loses
    // nothing.
    co_await v4.send_to(bytes("ping"), {ip::make_address("127.0.0.1"), ds.local_addr().port()});
    std::uint8_t buf[16];
    auto [n, from] = co_await ds.recv_from(buf);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(from, v4.local_addr());
    EXPECT_TRUE(from.address().is_v4());
    // An IPv4 target from the dual-stack socket goes to the mapped address.
    EXPECT_EQ(ds.target_for(from).address(), ip::make_address("::ffff:127.0.0.1"));
    // An IPv4 socket cannot send to a mapped address, so here the target must pass through
    // unchanged.
    EXPECT_EQ(v4.target_for(from), from);
    co_await ds.send_to(bytes("pong"), from);
    auto [m, back] = co_await v4.recv_from(buf);
    EXPECT_EQ(m, 4u);
    // Only the ports are compared: ds is bound to the wildcard, while the reply arrives from a
    // concrete address.
    EXPECT_EQ(back.port(), ds.local_addr().port());
    // TCP: an IPv4 client of a dual-stack listener shows as IPv4.
    auto l = tcp_listener_bind_dualstack(ex, {ip::make_address("::"), 0}, {.request_dualstack = true});
    ip::tcp::socket client(ex);
    // The connect completes against the listen backlog, so it can be awaited before accept is
    // called in the same coroutine.
    co_await client.async_connect({ip::make_address("127.0.0.1"), l.local_addr().port()}, asio::use_awaitable);
    auto [sock, peer] = co_await l.accept();
    EXPECT_EQ(peer, socket_addr_to_canonical(client.local_endpoint()));
    EXPECT_TRUE(peer.address().is_v4());
  };
  run(io, run_body());
}

TEST(BindDevice, InvalidNames) {
  try {
    // The explicit length 4 keeps the embedded NUL in the view. Without it the view would end at
    // the NUL and hold "lo", a valid name.
    bind_device_new(std::string_view("lo\0x", 4));
    ADD_FAILURE();
  } catch (const DualstackError& e) {
    EXPECT_STREQ(e.what(), "invalid bind device");
  }
  try {
    bind_device_new("no-such-nic9");
    ADD_FAILURE();
  } catch (const DualstackError& e) {
    EXPECT_EQ(e.message().rfind("invalid bind device: ", 0), 0u) << e.message();
  }
  auto lo = bind_device_new("lo");
  // Interface indexes start at 1; 0 stands for no interface.
  EXPECT_NE(lo.index, 0u);
  EXPECT_EQ(local_interface_addrs_list(lo), ip::make_address_v4("127.0.0.1"));
}

// Pinned to a device, dual-stack sockets open and IPv4 ones too: the
// system takes the IPv6 option's index in network byte order as well.
TEST(BindDevice, DualStackAndIpv4SocketsTakeTheDevice) {
  asio::io_context io;
  BindOpts bo;
  bo.device = bind_device_new("lo");
  bo.request_dualstack = true;
  // Both entries are wrapped in ip::address because a braced list needs one element type. The
  // second one also shows that a dual-stack request on the IPv4 wildcard is no error.
  for (const auto& addr : {ip::address(ip::address_v6::any()), ip::address(ip::address_v4::any())}) {
    EXPECT_NO_THROW(udp_socket_bind_dualstack(io.get_executor(), {addr, 0}, bo)) << addr.to_string();
    EXPECT_NO_THROW(tcp_listener_bind_dualstack(io.get_executor(), {addr, 0}, bo)) << addr.to_string();
  }
}

namespace {
const ip::udp::endpoint kGroup4(ip::make_address("239.192.152.143"), 6771);
// In an IPv6 multicast address the fourth hex digit is the scope: 5, as here, is site-local, 2 is
// link-local and e is global. The parameter checks below turn on that digit.
const ip::udp::endpoint kSite(ip::make_address("ff15::efc0:988f"), 6771);
}  // namespace

TEST(Multicast, GroupScopesInterfacesAndParameterChecks) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto expect_kind = [&](auto f, DualstackErrorKind kind, const char* text) {
    try {
      f();
      ADD_FAILURE() << text;
    } catch (const DualstackError& e) {
      EXPECT_EQ(e.kind(), kind);
      EXPECT_STREQ(e.what(), text);
    }
  };
  // The interface list is passed in, so the results do not depend on the addresses of the machine
  // running the test.
  std::vector<NetInterface> public_only{{"eth0", 2, {{ip::make_address("203.0.113.5"), 24}}}};
  expect_kind([&] { MulticastUdpSocket::create_with(ex, {ip::make_address("::"), 0}, kGroup4,
                                                     {ip::make_address("ff0e::1"), 6771}, std::nullopt, {}, public_only); },
              DualstackErrorKind::ProvidedSiteLocalAddrIsNotSiteLocal, "provided site-local address is not site-local");
  // kSite passes the site-local check, so the error must come from ff05::1, whose scope is 5 and
  // not 2.
  expect_kind([&] { MulticastUdpSocket::create_with(ex, {ip::make_address("::"), 0}, kGroup4, kSite,
                                                     ip::udp::endpoint(ip::make_address("ff05::1"), 1), {}, public_only); },
              DualstackErrorKind::ProvidedLinkLocalAddrIsntLinkLocal, "provided link-local address is not link-local");
  expect_kind([&] { MulticastUdpSocket::create_with(ex, {ip::make_address("::"), 0}, kGroup4, kSite, std::nullopt, {},
                                                     std::vector<NetInterface>{}); },
              DualstackErrorKind::NoNics, "no network interfaces found");
  // Public IPv4 only and no IPv6: an IPv6 socket joins nothing ...
  expect_kind([&] { MulticastUdpSocket::create_with(ex, {ip::make_address("::"), 0}, kGroup4, kSite, std::nullopt,
                                                     {.request_dualstack = true}, public_only); },
              DualstackErrorKind::MulticastJoinFail, "did not join any multicast groups");
  // ... while an IPv4 one still joins on 0.0.0.0.
  auto m = MulticastUdpSocket::create_with(ex, {ip::make_address("0.0.0.0"), 0}, kGroup4, kSite, std::nullopt, {},
                                           public_only);
  // Interface 3 is not in public_only; the id is simply carried into the result. The address
  // decides: link-local and public IPv4 give nothing, a private one gives the IPv4 group.
  EXPECT_FALSE(m.multicast_opts_for_address(3, ip::make_address("169.254.1.1")));
  EXPECT_FALSE(m.multicast_opts_for_address(3, ip::make_address("203.0.113.5")));
  auto o = m.multicast_opts_for_address(3, ip::make_address("192.168.1.2"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->debug(), "MulticastOpts { interface_id: 3, interface_addr: 192.168.1.2, mcast_addr: 239.192.152.143:6771 }");
  // An IPv4 interface address paired with an IPv6 group is the conflict that the send must refuse.
  MulticastOpts mismatch{1, ip::make_address("10.0.0.1"), kSite};
  try {
    run(io, m.send_multicast_msg(bytes("x"), mismatch));
    ADD_FAILURE();
  } catch (const DualstackError& e) {
    EXPECT_STREQ(e.what(), "send_multicast_msg called with conflicting parameters");
  }
}

TEST(NetnsMulticast, SendsOnEveryPrivateInterfaceAndFindsTheWayBack) {
  // The addresses expected below exist only in the prepared namespace, so an ordinary run skips
  // the test.
  if (!std::getenv("HV_IN_NETNS")) GTEST_SKIP() << "runs inside its own network namespace";
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto m = MulticastUdpSocket::create(ex, {ip::make_address("0.0.0.0"), 0}, kGroup4, kSite, std::nullopt,
                                        {.reuse_address = true});
    // m was bound to port 0, so a datagram for the group reaches it only on the port the system
    // chose, not on the 6771 in kGroup4.
    ip::udp::endpoint group(kGroup4.address(), m.socket().local_addr().port());
    // Our own group sends come back to us (multicast loop is on).
    std::vector<MulticastOpts> used;
    auto sender = MulticastUdpSocket::create(ex, {ip::make_address("0.0.0.0"), 0},
                                             group, kSite, std::nullopt, {});
    // The callback supplies the message for each interface it is offered. Recording the options
    // tells the loop below how many datagrams to wait for.
    co_await sender.try_send_mcast_everywhere([&](const MulticastOpts& o) -> std::optional<std::string> {
      used.push_back(o);
      return "hello " + o.interface_addr.to_string();
    });
    std::set<std::string> addrs;
    for (auto& o : used) addrs.insert(o.interface_addr.to_string());
    EXPECT_EQ(addrs, (std::set<std::string>{"10.77.0.1", "127.0.0.1"}));
    std::uint8_t buf[64];
    std::set<std::string> got;
    for (std::size_t i = 0; i < used.size(); ++i) {
      auto r = co_await with_timeout(5s, m.socket().recv_from(buf));
      // A lost datagram ends the loop after five seconds, and the expectations below then fail
      // instead of the test hanging.
      if (!r) break;
      got.insert(std::string(reinterpret_cast<char*>(buf), r->first));
    }
    EXPECT_TRUE(got.count("hello 10.77.0.1"));
    auto back = m.find_mcast_opts_for_reply({ip::make_address("10.77.0.9"), 6771});
    EXPECT_TRUE(back);
    if (back) EXPECT_EQ(back->interface_addr, ip::make_address("10.77.0.1"));
    EXPECT_FALSE(m.find_mcast_opts_for_reply({ip::make_address("203.0.113.1"), 6771}));
  };
  run(io, body());
}

TEST(Udp, CancelledReadIsAbortedNotASocketError) {
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = udp_socket_bind_dualstack(ex, {ip::make_address("127.0.0.1"), 0}, {});
    // s is captured by reference. That holds because body stays suspended in recv_from, with s in
    // its frame, until this cancel wakes it.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      s.socket().cancel();
    }, asio::detached);
    std::uint8_t buf[16];
    // Stays false if the read returns normally, so a cancel without effect fails the test as well.
    bool aborted = false;
    try {
      co_await s.recv_from(buf);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
    EXPECT_TRUE(aborted);
    // Still usable afterwards.
    co_await s.send_to(bytes("again"), s.local_addr());
    // cancel() ends only operations already pending, so this new read receives the datagram that
    // the socket has just sent to itself.
    auto [n, from] = co_await s.recv_from(buf);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(from, s.local_addr());
  };
  run(io, body());
}
