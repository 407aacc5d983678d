// Driver of the seek benchmark: adds a .torrent file to our torrent service
// (its own session, the local stream server), then asks the stream server
// for ranges that start inside pieces not downloaded yet and prints the time
// from the request to the first body byte of each.
//   stream_seek_bench CACHE TORRENT PAYLOAD SEEKS RATE
// PAYLOAD is the seeder's copy (each first byte is checked against it); RATE
// is the seeder's upload limit in bytes/s, for the bound piece length / RATE.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/managed_torrent/managed_torrent.h"
#include "src/torrent/dirs/dirs.h"
#include "src/torrent/service/add.h"
#include "src/torrent/service/service.h"
#include "src/torrent/stream_server/stream_server.h"

using Clock = std::chrono::steady_clock;
using namespace hv::torrent;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Answer {
  std::string error;
  int status = 0;
  std::uint8_t first = 0;
  double ttfb = 0;  // request sent .. first body byte
};

// One GET with "Range: bytes=OFF-" on a fresh connection, read up to the
// first body byte and closed, as a player does on a seek. Headers come
// before the body, so a client's time to the first response byte would
// not count the wait for the piece.
Answer range_first_byte(std::uint16_t port, const std::string& path, std::uint64_t off) {
  Answer a;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {"socket failed"};
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nRange: bytes=" + std::to_string(off) +
                          "-\r\nConnection: close\r\n\r\n";
  const auto start = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return {"connect failed"};
  }
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return {"send failed"};
  }
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      a.error = n == 0 ? "closed before the body" : "no answer in 120 s";
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() > end + 4) {
      a.ttfb = secs(Clock::now() - start);
      a.first = static_cast<std::uint8_t>(got[end + 4]);
      if (got.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(got.c_str() + 9);
      break;
    }
  }
  ::close(fd);
  return a;
}

std::uint8_t payload_byte(std::ifstream& f, std::uint64_t off) {
  f.seekg(static_cast<std::streamoff>(off));
  char c = 0;
  f.get(c);
  return static_cast<std::uint8_t>(c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: stream_seek_bench CACHE TORRENT PAYLOAD SEEKS RATE\n";
    return 2;
  }
  const std::filesystem::path cache = argv[1];
  const std::string torrent_file = argv[2];
  std::ifstream payload(argv[3], std::ios::binary);
  const int seeks = std::atoi(argv[4]);
  const double rate = std::atof(argv[5]);
  if (!payload || seeks <= 0 || rate <= 0) {
    std::cerr << "bad arguments\n";
    return 2;
  }

  // Left to the process's end, as the engine's tasks on it expect.
  auto* pool = new boost::asio::thread_pool(4);
  ServiceSettings settings;
  settings.loopback_only = true;
  auto service = std::make_shared<TorrentService>(pool->get_executor(), settings);
  auto roots = torrent_roots_load(hv::app_dir::DirResult{cache, {}});
  if (!roots) {
    std::cerr << "roots: " << roots.error() << "\n";
    return 1;
  }
  auto added = resolve_and_add_torrent(*service, *roots, torrent_file, {});
  if (auto* e = std::get_if<std::string>(&added)) {
    std::cerr << "add failed: " << *e << "\n";
    return 1;
  }
  const auto& info = std::get<hv::records::TorrentAdded>(added);
  std::shared_ptr<hv::engine::ManagedTorrent> t;
  std::uint16_t port = 0;
  {
    std::lock_guard lk(service->mu);
    t = service->state.torrents.at(info.info_hash).handle;
    port = service->state.stream_port;
  }
  const std::string url = info.files.at(0).url;
  const std::string path = url.substr(url.find('/', std::string("http://").size()));
  const auto meta = t->metadata();
  const std::uint64_t plen = meta->lengths.piece_length();
  const std::uint64_t len = info.files[0].size;
  const double bound = static_cast<double>(plen) / rate;
  auto have_count = [&] {
    return t->with_chunk_tracker([](const hv::engine::ChunkTracker& c) { return c.have_pieces().count_ones(); });
  };
  auto have = [&](std::uint64_t piece) {
    return t->with_chunk_tracker([&](const hv::engine::ChunkTracker& c) { return c.have_pieces().get(piece); });
  };

  // The first request starts the torrent; it waits for the tracker and the
  // seeder's connection as well, so it is shown apart.
  const auto started = Clock::now();
  Answer a = range_first_byte(port, path, 0);
  if (!a.error.empty() || a.status != 206 || a.first != payload_byte(payload, 0)) {
    std::cerr << "first read failed: " << (a.error.empty() ? "status " + std::to_string(a.status) : a.error) << "\n";
    return 1;
  }
  std::printf("piece length %llu KiB, %llu pieces, seeder rate %.2f MiB/s, bound piece length / rate %.3f s\n",
              static_cast<unsigned long long>(plen >> 10), static_cast<unsigned long long>(meta->lengths.total_pieces()),
              rate / (1 << 20), bound);
  std::printf("  start (tracker, connection, piece 0): %.3f s\n", a.ttfb);

  std::mt19937_64 g(7);
  std::vector<double> times;
  for (int k = 0; k < seeks; ++k) {
    // An offset inside a piece that is not had, nor the one after it.
    std::uint64_t off = 0;
    bool found = false;
    for (int tries = 0; tries < 10000 && !found; ++tries) {
      off = std::uniform_int_distribution<std::uint64_t>(0, len - 1)(g);
      const std::uint64_t piece = off / plen;
      found = !have(piece) && (piece + 1 >= meta->lengths.total_pieces() || !have(piece + 1));
    }
    if (!found) {
      std::printf("  no missing piece left after %d seeks\n", k);
      break;
    }
    a = range_first_byte(port, path, off);
    if (!a.error.empty() || a.status != 206) {
      std::cerr << "seek to " << off << " failed: " << (a.error.empty() ? "status " + std::to_string(a.status) : a.error)
                << "\n";
      return 1;
    }
    if (a.first != payload_byte(payload, off)) {
      std::cerr << "seek to " << off << ": wrong byte\n";
      return 1;
    }
    times.push_back(a.ttfb);
    std::printf("  seek %2d to piece %5llu: %.3f s (%.2f x bound)\n", k, static_cast<unsigned long long>(off / plen),
                a.ttfb, a.ttfb / bound);
  }
  const double took = secs(Clock::now() - started);
  const auto had = have_count();
  // The same reads into pieces already had: what the server and the
  // service add on their own.
  std::vector<double> local;
  for (int k = 0; k < 200 && local.size() < 9; ++k) {
    const std::uint64_t off = std::uniform_int_distribution<std::uint64_t>(0, len - 1)(g);
    if (!have(off / plen)) continue;
    a = range_first_byte(port, path, off);
    if (a.error.empty() && a.status == 206 && a.first == payload_byte(payload, off)) local.push_back(a.ttfb);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    const double median = times[times.size() / 2];
    std::printf("  median %.3f s, max %.3f s, bound %.3f s, median / bound %.2f\n", median, times.back(), bound,
                median / bound);
  }
  if (!local.empty()) {
    std::sort(local.begin(), local.end());
    std::printf("  seeks into pieces already had: median %.4f s of %zu\n", local[local.size() / 2], local.size());
  }
  std::printf("  downloaded %zu pieces in %.1f s: %.2f MiB/s\n", had, took,
              static_cast<double>(had * plen) / took / (1 << 20));
  std::fflush(stdout);
  stop_torrent_session(*service);
  // The engine's tasks still hold the pool; nothing else is left to do.
  std::_Exit(0);
}
