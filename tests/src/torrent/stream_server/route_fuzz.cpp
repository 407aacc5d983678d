// Request targets of local clients: a routed target names a file by pieces
// of the target itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/torrent/stream_server/stream_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  auto req = hv::torrent::route_stream_target(target);
  if (!req) return 0;
  // The hash comes in lower case.
  std::string lower(target);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find(req->info_hash) == std::string::npos || target.find(req->name) == std::string_view::npos)
    std::abort();
  if (req->refused == 0 && (req->info_hash.size() != 40 ||
                            req->info_hash.find_first_not_of("0123456789abcdef") != std::string::npos))
    std::abort();
  if (req->info_hash.find('/') != std::string::npos) std::abort();
  return 0;
}
