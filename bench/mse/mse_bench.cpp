// Handshakes per second over an in-memory socket pair (both sides ours), and
// the throughput of our RC4. compare_rc4.sh runs this beside OpenSSL's RC4.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <vector>

#include "engine/mse/handshake.h"
#include "engine/mse/rc4.h"

namespace {

namespace asio = boost::asio;
using namespace hv::mse;

// Both ends run as coroutines on one io_context and one thread, so an iteration's time is the work
// of the two sides together, plus making the socket pair.
void BM_HandshakeBothSides(benchmark::State& state) {
  InfoHash ih;
  ih.fill(0x42);
  const InfoHash torrents[] = {ih};
  // Built once outside the timed loop, so the table's cost stays out of the rate.
  const SkeyTable table = SkeyTable::build(torrents);
  Handshake hs{};
  std::copy(plaintext_prefix().begin(), plaintext_prefix().end(), hs.begin());
  // In a BitTorrent handshake the info hash starts at 28: 1 length byte, 19 of protocol name, 8
  // reserved. Bytes not written stay zero.
  std::copy(ih.begin(), ih.end(), hs.begin() + 28);
  asio::io_context ctx;
  for (auto _ : state) {
    asio::local::stream_protocol::socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    // False until a completion handler runs, so a side that never finishes counts as failed.
    bool ok_a = false, ok_b = false;
    asio::co_spawn(ctx, mse_handshake_outgoing(a, ih, hs, system_random()), [&](std::exception_ptr e, MseOutgoingResult r) {
      ok_a = !e && r.kind == MseOutgoingResult::Kind::Established;
    });
    asio::co_spawn(ctx, mse_handshake_incoming(b, MsePolicy::Forced, table, std::chrono::seconds(10), system_random(), "bench"),
                   [&](std::exception_ptr e, IncomingHandshake) { ok_b = !e; });
    ctx.run();
    // run() leaves the context stopped once out of work; without this the next iteration's run()
    // would return at once.
    ctx.restart();
    if (!ok_a || !ok_b) state.SkipWithError("handshake failed");
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeBothSides)->Unit(benchmark::kMicrosecond);

void BM_Rc4(benchmark::State& state) {
  const std::uint8_t key[20] = {1, 2, 3};
  // Keyed before the loop, so key setup is not timed.
  Rc4Cipher rc4(key);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    rc4.apply(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  // For example, 1000 iterations at 16384 count as 16,384,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The block sizes `openssl speed` uses.
BENCHMARK(BM_Rc4)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(8192)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
