// Arbitrary bytes as an indexer's release title and as an indexer answer:
// the title readings and the error-document check never fail, and what they
// give stays within their rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/catalog/indexer.h"
#include "src/catalog/match.h"
#include "src/catalog/releases.h"
#include "src/catalog/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  hv::feeds::Item item;
  item.title = std::string(in);
  item.magnet = "magnet:?xt=urn:btih:" + std::string(in.substr(0, 40));
  auto c = hv::catalog::release_from_feed_item(item);
  if (!c) __builtin_trap();
  for (std::size_t i = 1; i < c->release.seasons.size(); ++i)
    if (c->release.seasons[i - 1] >= c->release.seasons[i]) __builtin_trap();
  for (auto s : c->release.seasons)
    if (s < 1 || s > 99) __builtin_trap();
  for (const auto& n : c->names)
    if (n.empty()) __builtin_trap();
  const auto q = c->release.quality;
  if (q != 0 && q != 360 && q != 480 && q != 540 && q != 576 && q != 720 && q != 1080 && q != 1440 && q != 2160 &&
      q != 4320)
    __builtin_trap();
  (void)hv::catalog::match_key(in);
  (void)hv::catalog::magnet_btih_key(in);
  (void)hv::catalog::torznab_error_code(in);
  (void)hv::catalog::similar_release_title(in, item.title);
  return 0;
}
