/*
 * Turns a feed's raw bytes into UTF-8 text, consulting the declared encoding only when the bytes
 * are not already valid UTF-8.
 */
#include <algorithm>

#include "src/feeds/feeds.h"
#include "base/text/charset.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"

namespace hv::feeds {

std::string decode_feed_text(std::string_view bytes) {
  if (hv::utf8::valid(bytes)) {
    while (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return std::string(bytes);
  }
  const std::string head =
      hv::text::ascii_lower(hv::utf8::lossy(bytes.substr(0, std::min<std::size_t>(bytes.size(), 200))));
  std::string_view enc = "UTF-8";
  std::size_t at = head.find("encoding=");
  if (at != std::string::npos && at + 9 < head.size()) {
    // Quote: the first character after "=", whatever it is.
    std::size_t qlen = 1;
    while (at + 9 + qlen < head.size() && (static_cast<unsigned char>(head[at + 9 + qlen]) & 0xC0) == 0x80) ++qlen;
    std::string quote = head.substr(at + 9, qlen);
    std::size_t close = head.find(quote, at + 9 + qlen);
    // Without a closing quote inside head, UTF-8 stays the choice.
    if (close != std::string::npos)
      enc = hv::text::encoding_for_label(head.substr(at + 9 + qlen, close - at - 9 - qlen)).value_or("UTF-8");
  }
  return hv::text::decode_encoding(bytes, enc);
}

}  // namespace hv::feeds
