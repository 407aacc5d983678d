#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "src/feeds/feeds.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"

namespace hv::feeds {
namespace {

// Encoding labels (lower case) to the converter's names; the label sets are
// those of the web's encoding standard for the encodings feeds use.
const char* iconv_name(std::string label) {
  static const std::map<std::string, const char*> table = {
      {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"unicode-1-1-utf-8", "UTF-8"},
      {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"}, {"utf-16be", "UTF-16BE"},
      {"windows-1250", "WINDOWS-1250"}, {"cp1250", "WINDOWS-1250"}, {"x-cp1250", "WINDOWS-1250"},
      {"windows-1251", "WINDOWS-1251"}, {"cp1251", "WINDOWS-1251"}, {"x-cp1251", "WINDOWS-1251"},
      {"windows-1252", "WINDOWS-1252"}, {"cp1252", "WINDOWS-1252"}, {"x-cp1252", "WINDOWS-1252"},
      {"iso-8859-1", "WINDOWS-1252"}, {"iso8859-1", "WINDOWS-1252"}, {"latin1", "WINDOWS-1252"},
      {"l1", "WINDOWS-1252"}, {"us-ascii", "WINDOWS-1252"}, {"ascii", "WINDOWS-1252"},
      {"windows-1253", "WINDOWS-1253"}, {"windows-1254", "WINDOWS-1254"}, {"iso-8859-9", "WINDOWS-1254"},
      {"windows-1255", "WINDOWS-1255"}, {"windows-1256", "WINDOWS-1256"}, {"windows-1257", "WINDOWS-1257"},
      {"windows-1258", "WINDOWS-1258"}, {"iso-8859-2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
      {"iso-8859-5", "ISO-8859-5"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-8859-15", "ISO-8859-15"},
      {"koi8-r", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-u", "KOI8-U"}, {"ibm866", "CP866"}, {"cp866", "CP866"},
      {"gbk", "GBK"}, {"gb2312", "GBK"}, {"gb18030", "GB18030"}, {"big5", "BIG5-HKSCS"},
      {"shift_jis", "SHIFT_JIS"}, {"sjis", "SHIFT_JIS"}, {"euc-jp", "EUC-JP"}, {"euc-kr", "EUC-KR"},
      {"macintosh", "MACINTOSH"}, {"mac", "MACINTOSH"},
  };
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && space(label.front())) label.erase(0, 1);
  while (!label.empty() && space(label.back())) label.pop_back();
  auto it = table.find(hv::text::ascii_lower(label));
  return it == table.end() ? "UTF-8" : it->second;
}

std::string convert(std::string_view bytes, const char* from) {
  if (std::string_view(from) == "UTF-8") return hv::utf8::lossy(bytes);
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == iconv_t(-1)) return hv::utf8::lossy(bytes);
  std::string out;
  char* in = const_cast<char*>(bytes.data());
  std::size_t left = bytes.size();
  char buf[4096];
  while (left > 0) {
    char* o = buf;
    std::size_t room = sizeof buf;
    std::size_t r = ::iconv(cd, &in, &left, &o, &room);
    out.append(buf, std::size_t(o - buf));
    if (r == std::size_t(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";  // a malformed or cut sequence
      std::size_t skip = std::string_view(from).rfind("UTF-16", 0) == 0 ? 2 : 1;
      skip = std::min(skip, left);
      in += skip;
      left -= skip;
    }
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::string decode_feed_text(std::string_view bytes) {
  if (hv::utf8::valid(bytes)) {
    while (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return std::string(bytes);
  }
  const std::string head =
      hv::text::ascii_lower(hv::utf8::lossy(bytes.substr(0, std::min<std::size_t>(bytes.size(), 200))));
  const char* enc = "UTF-8";
  std::size_t at = head.find("encoding=");
  if (at != std::string::npos && at + 9 < head.size()) {
    // Quote: the first character after "=", whatever it is.
    std::size_t qlen = 1;
    while (at + 9 + qlen < head.size() && (static_cast<unsigned char>(head[at + 9 + qlen]) & 0xC0) == 0x80) ++qlen;
    std::string quote = head.substr(at + 9, qlen);
    std::size_t close = head.find(quote, at + 9 + qlen);
    if (close != std::string::npos) enc = iconv_name(head.substr(at + 9 + qlen, close - at - 9 - qlen));
  }
  std::string_view e(enc);
  if (e == "UTF-8" && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (e == "UTF-16LE" && bytes.substr(0, 2) == "\xFF\xFE") bytes.remove_prefix(2);
  if (e == "UTF-16BE" && bytes.substr(0, 2) == "\xFE\xFF") bytes.remove_prefix(2);
  return convert(bytes, enc);
}

}  // namespace hv::feeds
