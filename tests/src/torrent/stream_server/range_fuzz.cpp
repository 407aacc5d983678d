// The Range header of a local client, against any file size: a range
// answered always lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "src/media/util/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t total = 0;
  std::memcpy(&total, data, 8);
  if (data[0] & 1) total %= 4096;  // small files half of the time
  std::string_view value(reinterpret_cast<const char*>(data + 8), size - 8);
  auto r = hv::media::parse_range_header(value, total);
  if (r.kind == hv::media::ByteRangeRequest::Kind::Range && (r.first > r.last || r.last >= total)) std::abort();
  return 0;
}
