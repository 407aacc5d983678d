// Driver of the torrent benchmarks: downloads a torrent from loopback peers
// and prints the seconds it took, or measures the time to the first byte of
// stream reads at random offsets of a torrent still downloading.
//   torrent_fetch_bench download TORRENT OUT PORT[,PORT...]
//   torrent_fetch_bench ttfb TORRENT OUT PORT READS
//   torrent_fetch_bench stream TORRENT OUT PORT[,PORT...] [SEEKS]
// stream reads the first file through a file stream from start to end as a
// player does, after SEEKS jumps ahead into parts not there yet, each read
// on for a while; it prints the seconds and the bytes of the torrent.
// download and stream also print the payload bytes that arrived.
// HV_BENCH_MSE=off refuses stream encryption, =forced requires it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "engine/live_torrent/session_core.h"
#include "engine/managed_torrent/file_stream.h"
#include "engine/managed_torrent/managed_torrent.h"
#include "engine/storage/filesystem.h"

using namespace hv::engine;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_all(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: torrent_fetch_bench download|ttfb TORRENT OUT PORT [READS]\n";
    return 2;
  }
  const std::string mode = argv[1];
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  auto core = std::make_shared<TorrentSessionCore>();
  core->executor = io.get_executor();
  core->peer_id = wire::generate_peer_id();
  core->connector = StreamConnector::create(std::nullopt, std::nullopt, true, false);
  core->allow_loopback_peer_addresses = true;
  if (const char* m = std::getenv("HV_BENCH_MSE")) {
    if (std::string(m) == "off") core->mse_policy = hv::mse::MsePolicy::Disabled;
    if (std::string(m) == "forced") core->mse_policy = hv::mse::MsePolicy::Forced;
  }

  auto meta = std::make_shared<TorrentMetadata>(torrent_file_decode(read_all(argv[2])).meta);
  auto shared = std::make_shared<ManagedTorrentShared>();
  shared->id = 1;
  shared->info_hash = meta->info_hash;
  shared->output_folder = argv[3];
  shared->runner = core->runner;
  shared->storage_factory = std::make_shared<FilesystemStorageFactory>();
  shared->session = core;
  auto t = ManagedTorrent::create(shared, meta, nullptr, false);
  auto [tx, rx] = unbounded_channel<PeerAddr>();
  {
    std::stringstream ports(argv[4]);
    for (std::string port; std::getline(ports, port, ',');)
      tx.send(PeerAddr(boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))));
  }

  int rc = 0;
  if (mode == "download") {
    const auto start = Clock::now();
    t->start(std::move(rx), false);
    for (;;) {
      auto s = t->stats();
      if (s.state == TorrentStatsState::Live && s.finished) break;
      if (s.state == TorrentStatsState::Error) {
        std::cerr << "error: " << s.error.value_or("") << "\n";
        rc = 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("%.3f %llu\n", secs(Clock::now() - start),
                static_cast<unsigned long long>(meta->lengths.total_length()));
  } else if (mode == "stream") {
    const int seeks = argc > 5 ? std::stoi(argv[5]) : 0;
    t->start(std::nullopt, true);
    boost::asio::co_spawn(io, t->wait_until_initialized(), boost::asio::use_future).get();
    auto stream = FileStream::create(t, 0);
    const auto start = Clock::now();
    t->start(std::move(rx), false);
    const std::uint64_t len = stream->len();
    auto read_span = [&](std::uint64_t n) {
      auto task = [](FileStream& st, std::uint64_t n) -> boost::asio::awaitable<void> {
        std::vector<std::uint8_t> buf(256 * 1024);
        while (n > 0) {
          auto got = co_await st.read(std::span(buf.data(), std::min<std::uint64_t>(buf.size(), n)));
          if (got == 0) break;
          n -= got;
        }
      };
      boost::asio::co_spawn(io, task(*stream, n), boost::asio::use_future).get();
    };
    // Each seek lands a part further along, reads a slice there, and comes
    // back to where the reading left off, as a user jumping ahead and back.
    for (int k = 0; k < seeks; ++k) {
      const std::uint64_t back = stream->position();
      const std::uint64_t to = len / 4 * static_cast<std::uint64_t>(k + 1) + len / 16;
      stream->seek(SeekFrom::Start, static_cast<std::int64_t>(std::min(to, len)));
      read_span(len / 32);
      stream->seek(SeekFrom::Start, static_cast<std::int64_t>(back));
      read_span(len / 16);
    }
    read_span(len - stream->position());
    while (!t->stats().finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("%.3f %llu\n", secs(Clock::now() - start),
                static_cast<unsigned long long>(meta->lengths.total_length()));
  } else {
    const int reads = argc > 5 ? std::stoi(argv[5]) : 10;
    t->start(std::nullopt, true);
    boost::asio::co_spawn(io, t->wait_until_initialized(), boost::asio::use_future).get();
    auto stream = FileStream::create(t, 0);
    t->start(std::move(rx), false);
    std::mt19937_64 g(7);
    const auto& l = meta->lengths;
    std::vector<double> times;
    for (int k = 0; k < reads; ++k) {
      // An offset whose piece is not had yet.
      std::uint64_t off = 0;
      for (int tries = 0; tries < 1000; ++tries) {
        off = std::uniform_int_distribution<std::uint64_t>(0, stream->len() - 1)(g);
        const auto piece = static_cast<std::uint32_t>(off / l.piece_length());
        const bool have = t->with_chunk_tracker([&](const ChunkTracker& c) { return c.have_pieces().get(piece); });
        if (!have) break;
      }
      stream->seek(SeekFrom::Start, static_cast<std::int64_t>(off));
      std::vector<std::uint8_t> buf(1);
      const auto start = Clock::now();
      boost::asio::co_spawn(io, stream->read(buf), boost::asio::use_future).get();
      times.push_back(secs(Clock::now() - start));
      std::printf("read %d at %llu: %.3f s\n", k, static_cast<unsigned long long>(off), times.back());
    }
    std::sort(times.begin(), times.end());
    std::printf("median %.3f max %.3f\n", times[times.size() / 2], times.back());
  }
  t->take_for_delete();
  core->cancel.cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  guard.reset();
  io.stop();
  for (auto& th : threads) th.join();
  return rc;
}
