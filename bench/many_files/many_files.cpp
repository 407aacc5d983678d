// Memory of the engine around one torrent of many small files: resident
// and peak sizes before it, after its metadata is read, once the session
// has it checked and paused, and after it is deleted.
// Usage: engine_many_files_bench [FILES] (100000 by default)
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/file_ops/file_ops.h"
#include "engine/managed_torrent/managed_torrent.h"
#include "engine/session/add.h"
#include "engine/session/ops.h"
#include "engine/session/session.h"

using namespace hv::engine;
namespace fs = std::filesystem;

namespace {

std::string str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A torrent of `n` files of 1000 bytes in 100 folders, 16 KiB pieces; the
// piece hashes are zeros, as no data is ever read.
std::string many_files_torrent(std::size_t n) {
  std::string files;
  for (std::size_t i = 0; i < n; ++i)
    files += "d6:lengthi1000e4:pathl" + str("folder" + std::to_string(i % 100)) + str("file" + std::to_string(i) + ".bin") + "ee";
  const std::size_t total = n * 1000, pieces = (total + 16383) / 16384;
  return "d4:infod5:filesl" + files + "e4:name" + str("many") + "12:piece lengthi16384e6:pieces" +
         std::to_string(pieces * 20) + ":" + std::string(pieces * 20, '\0') + "ee";
}

// VmRSS and VmHWM of this process in MiB.
std::pair<double, double> memory() {
  std::ifstream in("/proc/self/status");
  double rss = 0, hwm = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024;
  }
  return {rss, hwm};
}

// The resident size, then again once the allocator has handed its free
// pages back: the second is what is really still held.
void print(const char* stage) {
  auto [rss, hwm] = memory();
  ::malloc_trim(0);
  auto [held, _] = memory();
  std::printf("%-18s rss %7.1f MiB  held %7.1f MiB  peak %7.1f MiB\n", stage, rss, held, hwm);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
  const fs::path out = fs::temp_directory_path() / ("hv-many-files-" + std::to_string(::getpid()));
  fs::create_directories(out);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto run = [&](auto a) { return boost::asio::co_spawn(io, std::move(a), boost::asio::use_future).get(); };
  int rc = 0;
  try {
    print("start");
    const std::string bytes = many_files_torrent(n);
    std::printf("files %zu, metadata %.1f MiB\n", n, bytes.size() / 1048576.0);
    { auto meta = torrent_file_decode(bytes).meta; print("metadata decoded"); }
    TorrentSessionOptions o;
    o.dht.reset();
    o.disable_local_service_discovery = true;
    auto s = run(session_new(out, o));
    print("session");
    TorrentAddOptions add;
    add.paused = true;
    auto t0 = std::chrono::steady_clock::now();
    auto a = run(session_add_torrent(s, TorrentAddSource::bytes(bytes), add));
    run([](std::shared_ptr<ManagedTorrent> t) -> boost::asio::awaitable<void> { co_await t->wait_until_initialized(); }(a.torrent));
    std::printf("added and checked in %.2f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    print("torrent checked");
    std::size_t open = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) open += e.exists() ? 1 : 0;
    std::printf("open descriptors %zu\n", open);
    const Id20 hash = a.torrent->info_hash();
    a = {};
    run(session_delete(s, hash, true));
    print("torrent deleted");
    run(session_stop(s));
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    rc = 1;
  }
  guard.reset();
  io.stop();
  runner.join();
  fs::remove_all(out);
  return rc;
}
