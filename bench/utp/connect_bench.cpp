// How long the peer connector's TCP/uTP race takes to hand over a stream on
// loopback, beside a bare connect of the transport that wins: TCP answering
// first beside a plain TCP connect, and TCP refused (uTP at once) beside a
// plain uTP connect of our socket. Times in milliseconds.
// Usage: utp_connect_bench [runs]
#include <boost/asio/detached.hpp>

#include "bench/support/figures.h"
#include "engine/stream_connect/stream_connect.h"
#include "tests/engine/utp/utp_support.h"

using namespace hv::engine;
namespace asio = boost::asio;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

asio::awaitable<void> dial(std::shared_ptr<StreamConnector> k, std::uint16_t port) {
  co_await k->connect({asio::ip::make_address("127.0.0.1"), port});
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 50;
  hv::test::Runtime rt(2);
  auto ours = hv::test::utp_socket_on(rt, "127.0.0.1");
  auto peer = hv::test::utp_socket_on(rt, "127.0.0.1");
  const auto port = peer->local_addr().port();
  const asio::ip::tcp::endpoint tcp_ep(asio::ip::make_address("127.0.0.1"), port);
  auto connector = StreamConnector::create(std::nullopt, std::nullopt, ours, true, false);
  // The peer takes each uTP stream and drops it.
  auto take = [&]() -> asio::awaitable<void> {
    for (;;) (void)co_await peer->accept();
  };
  asio::co_spawn(rt.io(), take(), asio::detached);

  std::vector<double> race_tcp, bare_tcp, race_utp, bare_utp;
  {
    asio::ip::tcp::acceptor acceptor(rt.io(), tcp_ep);
    for (int i = 0; i < runs; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      rt.run(dial(connector, port));
      race_tcp.push_back(ms_since(t0));
      acceptor.accept().close();
      asio::ip::tcp::socket s(rt.io());
      t0 = std::chrono::steady_clock::now();
      s.connect(tcp_ep);
      bare_tcp.push_back(ms_since(t0));
      acceptor.accept().close();
    }
  }
  // No TCP listener now: every TCP attempt is refused.
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    rt.run(dial(connector, port));
    race_utp.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    rt.run([&]() -> asio::awaitable<void> { (void)co_await ours->connect({tcp_ep.address(), port}); }());
    bare_utp.push_back(ms_since(t0));
  }
  std::printf("stream hand-over on loopback, ms (reference: a bare connect of the winning transport)\n");
  hv::bench::print_header();
  hv::bench::print_row("TCP answers: race / bare TCP", race_tcp, bare_tcp);
  hv::bench::print_row("TCP refused: race / bare uTP", race_utp, bare_utp);
  peer->close();
  ours->close();
  return 0;
}
