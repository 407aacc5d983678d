// Request targets of local clients: a routed target names a file by pieces
// of the target itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/torrent/stream_server/stream_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  auto req = hv::torrent::route_stream_target(target);
  if (!req) return 0;
  if (target.find(req->info_hash) == std::string_view::npos || target.find(req->name) == std::string_view::npos)
    std::abort();
  if (req->info_hash.find('/') != std::string::npos) std::abort();
  return 0;
}
