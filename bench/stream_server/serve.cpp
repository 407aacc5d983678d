// Serves one file two ways for the side-by-side read benchmark, until
// SIGTERM or SIGINT:
//  - as a completed torrent of the torrent service: its folder under
//    CACHE/torrents gets DATA (hard-linked, so every server reads the same
//    file), then the .torrent is added as the program adds one, on a
//    loopback-only session; the initial check must find the file whole;
//  - as a plain file behind a stream server of its own (a FileTableSource),
//    which shows what the server costs without the torrent read path.
// Prints "check SECONDS", then the torrent's stream URL, then the plain one.
// Usage: stream_server_bench_serve CACHE_DIR TORRENT_FILE DATA_FILE
#include <signal.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/meta/id20.h"
#include "engine/meta/metainfo.h"
#include "src/torrent/dirs/dirs.h"
#include "src/torrent/service/add.h"
#include "src/torrent/service/service.h"
#include "src/torrent/service/status.h"
#include "src/torrent/stream_server/file_reader.h"

namespace fs = std::filesystem;
using namespace hv::torrent;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "stream_server_bench_serve: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CACHE_DIR TORRENT_FILE DATA_FILE\n", argv[0]);
    return 2;
  }
  const fs::path cache = argv[1];
  const fs::path torrent_file = argv[2];
  const fs::path data = argv[3];

  // Waited for below; blocked before any thread starts, so no thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string bytes;
  {
    std::ifstream in(torrent_file, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    if (!in) return fail("cannot read " + torrent_file.string());
    bytes = buf.str();
  }
  hv::engine::TorrentFileDecoded decoded;
  try {
    decoded = hv::engine::torrent_file_decode(bytes);
  } catch (const std::exception& e) {
    return fail(std::string("not a torrent: ") + e.what());
  }
  if (!decoded.meta.single_file) return fail("the torrent must hold one file");
  const std::string hash = hv::engine::id20_fmt_hex(decoded.meta.info_hash);

  auto roots = torrent_roots_load(hv::app_dir::DirResult{cache, {}});
  if (!roots) return fail("torrent roots: " + roots.error());
  // The folder the add will choose, holding the finished download already.
  const fs::path folder = torrent_folder_path(*roots, hash, decoded.meta.name);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) fs::create_hard_link(data, folder / decoded.meta.name, ec);
  if (ec) return fail("cannot place the data in " + folder.string() + ": " + ec.message());

  // Built as the program's own service is, but with peers on loopback only
  // and no DHT, local discovery or port mapping.
  auto* pool = new boost::asio::thread_pool(4);
  ServiceSettings settings;
  settings.loopback_only = true;
  auto service = std::make_shared<TorrentService>(pool->get_executor(), settings);
  hv::records::SessionPrefs prefs;  // no seeding, no port forwarding
  const auto started = std::chrono::steady_clock::now();
  auto added = resolve_and_add_torrent(*service, *roots, torrent_file.string(), prefs);
  if (auto* e = std::get_if<std::string>(&added)) return fail("add: " + *e);
  const auto& a = std::get<hv::records::TorrentAdded>(added);
  if (a.info_hash != hash || a.files.size() != 1) return fail("the add answered another torrent");

  hv::records::TorrentStatus st;
  for (int i = 0; i < 6000; ++i) {
    st = torrent_status(*service, hash, 0);
    if (st.state != "initializing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double check_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (st.state == "initializing") return fail("the initial check did not end");
  if (st.file_done != st.file_size || st.file_size != fs::file_size(data))
    return fail("the initial check found " + std::to_string(st.file_done) + " of " + std::to_string(st.file_size) +
                " bytes (state " + st.state + ")");

  // On the service's threads too, so that the two differ only in the source.
  auto plain = StreamServer::bind(service->executor(),
                                  std::make_shared<FileTableSource>(
                                      std::map<std::string, std::vector<fs::path>, std::less<>>{{hash, {data}}}));
  plain->start();

  std::printf("check %.2f\n%s\nhttp://127.0.0.1:%u/t/%s/0/%s\n", check_s, a.files[0].url.c_str(), plain->port(),
              hash.c_str(), a.files[0].path.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  plain->stop();
  stop_torrent_session(*service);
  return 0;
}
