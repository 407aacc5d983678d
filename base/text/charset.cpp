/*
 * Maps encoding labels to standard names and decodes bytes in a named encoding to UTF-8. Callers
 * go from a label through encoding_for_label to a name, and hand that name with the bytes to
 * decode_encoding. Both look into the constant table kEncodings, by_label through a hash map and
 * by_name by a plain scan. decode_encoding handles UTF-8, "replacement" and "x-user-defined"
 * itself and leaves the others to convert, which drives iconv.
 */
#include "base/text/charset.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include "base/text/text.h"
#include "base/utf8/utf8.h"

namespace hv::text {
namespace {

// One row of the table. Names and labels point at string literals, so views of them stay valid for
// the whole run.
struct Encoding {
  const char* name;   // the standard's name
  // Several rows may share a converter: GBK and gb18030 both use GB18030, yet keep their own
  // names.
  const char* iconv;  // the converter that decodes it; null: handled here
  // Must be written in lower case, because encoding_for_label lowers its input before an exact
  // lookup.
  std::vector<std::string_view> labels;
};

// Every encoding of the standard with all of its labels.
const Encoding kEncodings[] = {
    {"UTF-8", "UTF-8",
     {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", "CP866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2", "ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
      "latin2"}},
    {"ISO-8859-3", "ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
      "latin3"}},
    {"ISO-8859-4", "ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
      "latin4"}},
    {"ISO-8859-5", "ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {"ISO-8859-6", "ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
      "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7", "ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
      "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8", "ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
      "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", "ISO-8859-10",
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", "ISO-8859-15",
     {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", "ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", "MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", "WINDOWS-874",
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", "WINDOWS-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", "WINDOWS-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252", "WINDOWS-1252",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"}},
    {"windows-1253", "WINDOWS-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254", "WINDOWS-1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", "WINDOWS-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", "WINDOWS-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", "WINDOWS-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", "WINDOWS-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", "MAC-UK", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    // The standard decodes GBK with its gb18030 decoder.
    {"GBK", "GB18030",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
    {"gb18030", "GB18030", {"gb18030"}},
    {"Big5", "BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS", "CP932",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"EUC-KR", "CP949",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
      "ksc_5601", "windows-949"}},
    {"replacement", nullptr,
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", "UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", "UTF-16LE",
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", nullptr, {"x-user-defined"}},
};

// Needs a trimmed label in lower case. The map is built on the first call, and its keys and
// pointers refer to kEncodings, which never changes afterwards. If two rows listed the same label,
// emplace would keep the earlier one.
const Encoding* by_label(std::string_view label) {
  static const auto table = [] {
    std::unordered_map<std::string_view, const Encoding*> m;
    for (const auto& e : kEncodings)
      for (std::string_view l : e.labels) m.emplace(l, &e);
    return m;
  }();
  auto it = table.find(label);
  return it == table.end() ? nullptr : it->second;
}

// Exact and case-sensitive: it expects the spelling that encoding_for_label returns, so "utf-8" is
// not found while "UTF-8" is.
const Encoding* by_name(std::string_view name) {
  for (const auto& e : kEncodings)
    if (name == e.name) return &e;
  return nullptr;
}

// Runs iconv over the input in pieces of at most 4096 output bytes and repairs errors along the
// way. If the C library has no such converter, the bytes are read as UTF-8 with U+FFFD for what is
// invalid, so the caller gets text in either case.
std::string convert(std::string_view bytes, const char* from) {
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == iconv_t(-1)) return hv::utf8::lossy(bytes);
  // After an error UTF-16 input must move on by a whole code unit; skipping one byte would leave
  // each later unit split across two characters.
  const std::size_t unit = std::string_view(from).starts_with("UTF-16") ? 2 : 1;
  std::string out;
  char* in = const_cast<char*>(bytes.data());
  std::size_t left = bytes.size();
  char buf[4096];
  while (left > 0) {
    char* o = buf;
    std::size_t room = sizeof buf;
    // iconv advances in, left, o and room itself. E2BIG only means that buf is full: the output so
    // far is kept and the next round continues with an empty buffer.
    std::size_t r = ::iconv(cd, &in, &left, &o, &room);
    out.append(buf, std::size_t(o - buf));
    if (r == std::size_t(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";  // a malformed or cut sequence
      // Each round that fails here consumes at least one byte, which is what ends the loop. The
      // minimum matters for an odd last byte of UTF-16, where unit is 2 but left is 1.
      const std::size_t skip = std::min(unit, left);
      in += skip;
      left -= skip;
    }
  }
  // A stateful encoding may still hold a shift back to its start.
  char* o = buf;
  // With null input iconv returns to its initial state and may write bytes while doing so. If it
  // writes none, o still equals buf and the append adds nothing.
  std::size_t room = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &o, &room);
  out.append(buf, std::size_t(o - buf));
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  // Not is_space from text.h, which also accepts a vertical tab; these five characters are the
  // white space of the web standard.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && space(label.front())) label.remove_prefix(1);
  while (!label.empty() && space(label.back())) label.remove_suffix(1);
  // The lowered string is a temporary that lives until the end of this statement. That is enough,
  // since the returned pointer refers to the table and not to the label.
  const Encoding* e = by_label(hv::text::ascii_lower(label));
  if (!e) return std::nullopt;
  return std::string_view(e->name);
}

std::string decode_encoding(std::string_view bytes, std::string_view encoding) {
  const Encoding* e = by_name(encoding);
  // e is null for an unknown name, but name is then "UTF-8" and the branch below returns, so e is
  // not dereferenced further down.
  const std::string_view name = e ? std::string_view(e->name) : "UTF-8";
  if (name == "UTF-8") {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return hv::utf8::lossy(bytes);
  }
  // Any non-empty input gives a single U+FFFD, whatever its length. This row and the next one have
  // a null converter, so both must be handled before convert is reached.
  if (name == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (name == "x-user-defined") {
    std::string out;
    // ASCII stays as it is, and the upper half maps to private-use code points: 0x80 becomes
    // U+F780 and 0xFF becomes U+F7FF.
    for (unsigned char c : bytes) hv::utf8::append(out, c < 0x80 ? c : 0xF780 + (c - 0x80));
    return out;
  }
  // The converters with a fixed byte order would decode the mark as the character U+FEFF, so it is
  // cut off first. Only the mark of the named byte order is dropped.
  if (name == "UTF-16LE" && bytes.starts_with("\xFF\xFE")) bytes.remove_prefix(2);
  if (name == "UTF-16BE" && bytes.starts_with("\xFE\xFF")) bytes.remove_prefix(2);
  return convert(bytes, e->iconv);
}

}  // namespace hv::text
