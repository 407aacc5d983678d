// A feed as any server may send it: decoded, parsed and turned into the
// interface's record without a crash; every date and link reader too.
#include <cstdint>
#include <string>
#include <string_view>

#include "src/feeds/feeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string text = hv::feeds::decode_feed_text(bytes);
  if (auto doc = hv::feeds::parse_feed_document(text)) (void)hv::feeds::to_record(*doc);
  (void)hv::feeds::parse_feed_date(bytes);
  (void)hv::feeds::parse_http_url(bytes);
  (void)hv::feeds::magnet_info_hash(bytes);
  (void)hv::feeds::looks_like_torrent_url(bytes, size % 2 == 0);
  return 0;
}
