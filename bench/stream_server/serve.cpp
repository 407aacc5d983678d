// Serves one file through the local stream server until killed, for the
// side-by-side read benchmark: prints the port, then the URL path
// "/t/<hash>/0/<name>" answers the file.
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>

#include "src/torrent/stream_server/file_reader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  boost::asio::io_context io;
  auto source = std::make_shared<hv::torrent::FileTableSource>(
      std::map<std::string, std::vector<std::filesystem::path>, std::less<>>{
          {std::string(40, '0'), {std::filesystem::path(argv[1])}}});
  auto server = hv::torrent::StreamServer::bind(io.get_executor(), source);
  server->start();
  std::printf("%u\n", server->port());
  std::fflush(stdout);
  io.run();
}
