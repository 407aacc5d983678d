// Decoding a recorded stream of 16 KiB piece messages through the read ring,
// with every message crossing the ring's wrap point, beside a plain memcpy of
// the same bytes (the ceiling). Reports messages and bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/peer_connection/read_ring.h"
#include "engine/peer_wire/peer_wire.h"

using namespace hv::engine;

namespace {

constexpr std::size_t kBlock = 16384;
constexpr std::size_t kMessages = 256;

// One recorded stream: piece messages back to back.
const std::vector<std::uint8_t>& recorded() {
  static const std::vector<std::uint8_t> stream = [] {
    std::vector<std::uint8_t> out, msg;
    std::vector<std::uint8_t> block(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<std::uint8_t>(i * 31);
    for (std::size_t i = 0; i < kMessages; ++i) {
      wire::serialize_message(wire::Piece{static_cast<std::uint32_t>(i), 0, {block, {}}}, std::nullopt, msg, 1 << 20);
      out.insert(out.end(), msg.begin(), msg.end());
    }
    return out;
  }();
  return stream;
}

// Feeds the stream into a 32 KiB ring in reads of 20011 bytes, which are
// out of step with the 16397-byte messages, so the unread bytes keep moving
// round the ring and most messages straddle its wrap point. Each message is
// decoded in place from the two slices and its block copied out.
void BM_DecodePiecesAcrossWrap(benchmark::State& state) {
  const auto& stream = recorded();
  std::vector<std::uint8_t> sink(kBlock);
  std::size_t wrapped = 0;
  for (auto _ : state) {
    ReadRing ring(32768);
    std::size_t fed = 0, decoded = 0;
    while (decoded < kMessages) {
      auto [fa, fb] = ring.free_space();
      const std::size_t n = std::min({fa.size() + fb.size(), stream.size() - fed, std::size_t(20011)});
      const std::size_t in_a = std::min(n, fa.size());
      std::memcpy(fa.data(), stream.data() + fed, in_a);
      if (n > in_a) std::memcpy(fb.data(), stream.data() + fed + in_a, n - in_a);
      ring.produced(n);
      fed += n;
      for (;;) {
        auto [a, b] = ring.data();
        auto d = wire::decode_message(a, b);
        if (d.status != wire::Decoded::Status::Message) break;
        const auto& p = std::get<wire::Piece>(d.message);
        if (!p.data.second.empty()) ++wrapped;
        p.data.copy_to(sink.data());
        ring.consume(d.total);
        ++decoded;
      }
    }
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["wrapped_share"] = double(wrapped) / double(state.iterations() * kMessages);
}
BENCHMARK(BM_DecodePiecesAcrossWrap);

// The ceiling: the same bytes copied into the ring and out again.
void BM_MemcpySameBytes(benchmark::State& state) {
  const auto& stream = recorded();
  std::vector<std::uint8_t> ring(32768), sink(kBlock);
  const std::size_t msg_len = kBlock + 13;
  for (auto _ : state) {
    for (std::size_t off = 0; off < stream.size(); off += msg_len) {
      std::memcpy(ring.data(), stream.data() + off, msg_len);
      std::memcpy(sink.data(), ring.data() + 13, kBlock);
    }
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace

BENCHMARK_MAIN();
