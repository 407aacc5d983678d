/*
 * Reads RSS, Atom and RDF text into a Document, keeping what it can of feeds that are not well
 * formed. Reader cuts the text into events; parse_feed_document follows them, gathers an item's
 * values in a Working and has finish choose among them when the item closes. Names and attribute
 * values leave the reader raw: local_name drops the prefix and attr unescapes the value. Dates and
 * hashes go through the public helpers, which keep no state. An XML error after the root element
 * ends the reading but keeps the items finished by then.
 */
#include <algorithm>
#include <cctype>
#include <functional>
#include <utility>

#include "src/feeds/feeds.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"

namespace hv::feeds {
namespace {

using hv::json::Failure;

constexpr std::string_view kTag = "feeds";

// ---- a small forward XML reader: start, end, empty, text, CDATA and
// entity events; comments, declarations and processing instructions
// skipped; end tags must match. ----
struct Attr {
  std::string_view name, value;  // raw
};
struct Event {
  enum Kind { Start, End, Empty, Text, CData, Entity, Eof, Error } kind = Eof;
  std::string_view name;  // tag name or entity name; raw text for Text/CData
  std::vector<Attr> attrs;
};

bool name_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == ':' || c == '_' || c == '-' || c == '.' || u >= 0x80;
}

// Hands out views into the given text, which must outlive the reader and its events. Call next()
// until it gives Eof or Error; after an Error it gives Eof.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  // Where and why the last Error event came, and the element open there.
  std::size_t error_at() const { return error_at_; }
  const char* why() const { return why_; }
  std::string_view open_element() const { return stack_.empty() ? std::string_view() : stack_.back(); }
  std::size_t pos() const { return pos_; }

  Event next() {
    for (;;) {
      if (pos_ >= t_.size()) return Event{Event::Eof, {}, {}};
      if (t_[pos_] == '<') {
        // Comments and CDATA are tested before the plain "<!" below, which would otherwise take
        // both for declarations.
        if (starts("<!--")) {
          if (!skip_past("-->")) return error("a comment cut off by the end of the text");
          continue;
        }
        if (starts("<![CDATA[")) {
          std::size_t s = pos_ + 9, e = t_.find("]]>", s);
          if (e == std::string_view::npos) return error("a CDATA section cut off by the end of the text");
          pos_ = e + 3;
          return Event{Event::CData, t_.substr(s, e - s), {}};
        }
        if (starts("<?")) {
          if (!skip_past("?>")) return error("a processing instruction cut off by the end of the text");
          continue;
        }
        if (starts("<!")) {
          if (!skip_doctype()) return error("a declaration cut off by the end of the text");
          continue;
        }
        if (starts("</")) {
          std::size_t s = pos_ + 2, e = s;
          while (e < t_.size() && name_char(t_[e])) ++e;
          std::string_view name = t_.substr(s, e - s);
          while (e < t_.size() && std::isspace(static_cast<unsigned char>(t_[e]))) ++e;
          if (e >= t_.size()) return error("a tag cut off by the end of the text");
          // The name must equal the innermost open one, prefix and case included. On a mismatch
          // the stack is left as it is, so open_element() can still name the element.
          if (t_[e] != '>' || name.empty() || stack_.empty() || stack_.back() != name)
            return error("an end tag that does not match the open element");
          stack_.pop_back();
          pos_ = e + 1;
          return Event{Event::End, name, {}};
        }
        return tag();
      }
      if (t_[pos_] == '&') {
        if (std::size_t n = entity_length(pos_)) {
          std::string_view name = t_.substr(pos_ + 1, n - 2);
          pos_ += n;
          return Event{Event::Entity, name, {}};
        }
        // A bare "&" ("Tom & Jerry"), common in torrent feeds: itself.
        return Event{Event::Text, t_.substr(pos_++, 1), {}};
      }
      std::size_t e = t_.find_first_of("<&", pos_);
      if (e == std::string_view::npos) e = t_.size();
      std::string_view text = t_.substr(pos_, e - pos_);
      pos_ = e;
      return Event{Event::Text, text, {}};
    }
  }

 private:
  bool starts(std::string_view s) const { return t_.substr(pos_, s.size()) == s; }
  bool skip_past(std::string_view s) {
    std::size_t e = t_.find(s, pos_);
    if (e == std::string_view::npos) return false;
    pos_ = e + s.size();
    return true;
  }
  // Brackets are counted because a DOCTYPE may hold declarations of its own: the ">" of an ENTITY
  // line inside "[...]" comes at depth 1 and is passed over, and the one after "]" ends the whole.
  bool skip_doctype() {
    int depth = 0;
    for (std::size_t i = pos_ + 2; i < t_.size(); ++i) {
      if (t_[i] == '[') ++depth;
      if (t_[i] == ']') --depth;
      if (t_[i] == '>' && depth <= 0) {
        pos_ = i + 1;
        return true;
      }
    }
    return false;
  }
  // Moving to the end makes the next call give Eof, so an error cannot repeat; the place is saved
  // first, as the move would lose it.
  Event error(const char* why) {
    error_at_ = pos_;
    why_ = why;
    pos_ = t_.size();
    return Event{Event::Error, {}, {}};
  }
  // The length of "&name;" or "&#digits;" at `at`, or 0 when the "&" does
  // not begin a reference.
  std::size_t entity_length(std::size_t at) const {
    std::size_t i = at + 1;
    if (i < t_.size() && t_[i] == '#') {
      ++i;
      // Hex digits are let through without an "x" too, as xml_unescape_entity judges the number
      // later; the limit of 32 keeps a stray "&#" from scanning far ahead.
      while (i < t_.size() && i - at <= 32 && (std::isxdigit(static_cast<unsigned char>(t_[i])) || t_[i] == 'x' ||
                                               t_[i] == 'X' || t_[i] == '+'))
        ++i;
      return i < t_.size() && t_[i] == ';' && i > at + 2 ? i - at + 1 : 0;
    }
    if (i >= t_.size() || std::isdigit(static_cast<unsigned char>(t_[i])) || t_[i] == '-' || t_[i] == '.') return 0;
    while (i < t_.size() && i - at <= 32 && name_char(t_[i])) ++i;
    return i < t_.size() && t_[i] == ';' && i > at + 1 ? i - at + 1 : 0;
  }
  void skip_space(std::size_t& i) const {
    while (i < t_.size() && std::isspace(static_cast<unsigned char>(t_[i]))) ++i;
  }
  // A start or empty-element tag. An attribute that is malformed (no value,
  // a value without quotes, a "<" inside the quotes) is skipped and the tag
  // still counts; only a tag cut off by the end of the text is an error.
  Event tag() {
    std::size_t s = pos_ + 1, e = s;
    while (e < t_.size() && name_char(t_[e])) ++e;
    if (e == s) return error("a \"<\" that opens no tag");
    Event ev{Event::Start, t_.substr(s, e - s), {}};
    std::size_t i = e;
    for (;;) {
      skip_space(i);
      if (i >= t_.size()) return error("a tag cut off by the end of the text");
      if (t_[i] == '>') {
        pos_ = i + 1;
        // Only a start tag goes on the stack; an empty one will have no end tag to take it off.
        stack_.push_back(ev.name);
        return ev;
      }
      if (t_[i] == '/' && i + 1 < t_.size() && t_[i + 1] == '>') {
        pos_ = i + 2;
        ev.kind = Event::Empty;
        return ev;
      }
      if (t_[i] == '<') return error("a tag that never closes");
      std::size_t ns = i;
      while (i < t_.size() && name_char(t_[i])) ++i;
      std::string_view an = t_.substr(ns, i - ns);
      if (an.empty()) {
        ++i;  // a stray character: skipped
        continue;
      }
      skip_space(i);
      if (i >= t_.size() || t_[i] != '=') continue;  // a name without a value
      ++i;
      skip_space(i);
      if (i >= t_.size()) return error("a tag cut off by the end of the text");
      if (t_[i] != '"' && t_[i] != '\'') {
        // Unquoted: skipped up to the next blank or the end of the tag.
        while (i < t_.size() && !std::isspace(static_cast<unsigned char>(t_[i])) && t_[i] != '>' &&
               !(t_[i] == '/' && i + 1 < t_.size() && t_[i + 1] == '>'))
          ++i;
        continue;
      }
      const char q = t_[i];
      const std::size_t ve = t_.find(q, i + 1);
      // A "<" before the next quote means that this quote belongs to a later tag, so the value is
      // taken as never closed.
      if (ve == std::string_view::npos || t_.substr(i + 1, ve - i - 1).find('<') != std::string_view::npos) {
        // The closing quote is missing: the tag ends at its first ">".
        const std::size_t gt = t_.find('>', i + 1);
        if (gt == std::string_view::npos) return error("a tag cut off by the end of the text");
        // Going back to the "/" lets the loop still see "/>" and report an empty element, which
        // would otherwise stay open on the stack.
        i = t_[gt - 1] == '/' ? gt - 1 : gt;
        continue;
      }
      ev.attrs.push_back({an, t_.substr(i + 1, ve - i - 1)});
      i = ve + 1;
    }
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> stack_;
  std::size_t error_at_ = 0;
  const char* why_ = "";
};

// ---- helpers ----
std::string collapse(std::string_view s) {
  std::string out;
  bool gap = false;
  while (!s.empty()) {
    if (std::size_t n = hv::text::unicode_space_length(s)) {
      gap = true;
      s.remove_prefix(n);
      continue;
    }
    // The blank is written only once another character follows, so blanks at either end vanish: "
    // A   B " gives "A B".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += s.front();
    s.remove_prefix(1);
  }
  return out;
}

// Prefixes are ignored, since feeds choose them freely: "rdf:RDF" becomes "rdf" and "media:title"
// becomes "title".
std::string local_name(std::string_view raw) {
  std::size_t colon = raw.find(':');
  return hv::text::ascii_lower(hv::utf8::lossy(colon == std::string_view::npos ? raw : raw.substr(colon + 1)));
}

// Unescapes a raw value: "a&amp;b" becomes "a&b". An unknown reference stays as written, and so
// does a "&" with no ";" within 10 characters, as in an unescaped query string.
std::string attr_value(std::string_view raw) {
  std::string v = hv::utf8::lossy(raw), out;
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] == '&') {
      std::size_t semi = v.find(';', i);
      if (semi != std::string::npos && semi - i <= 10) {
        if (auto ch = xml_unescape_entity(std::string_view(v).substr(i + 1, semi - i - 1))) {
          out += *ch;
          i = semi + 1;
          continue;
        }
        out.append(v, i, semi - i + 1);
        i = semi + 1;
        continue;
      }
    }
    out += v[i++];
  }
  return out;
}

std::optional<std::string> attr(const Event& e, std::string_view local) {
  for (const Attr& a : e.attrs) {
    std::string_view n = a.name;
    std::size_t colon = n.find(':');
    if (colon != std::string_view::npos) n = n.substr(colon + 1);
    if (n == local) return attr_value(a.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  // Twenty digits can reach past 64 bits, so the sum is kept in 128 and compared afterwards; a
  // greater value gives nothing instead of wrapping.
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > UINT64_MAX) return std::nullopt;
  return std::uint64_t(v);
}
std::optional<std::int64_t> read_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  auto u = read_u64(s);
  if (!u || *u > std::uint64_t(INT64_MAX)) return std::nullopt;
  return neg ? -std::int64_t(*u) : std::int64_t(*u);
}

// A possible download named by an enclosure, with the type and length it declared.
struct Candidate {
  std::string url;
  std::optional<std::string> type;
  std::optional<std::uint64_t> length;
};

// Values of the item being read, much as the feed gave them; finish settles which are used. depth
// counts the elements open inside the item, so it is 0 when only the item itself is open.
struct Working {
  std::string title;
  std::optional<std::string> guid, magnet, infohash, comments, indexer;
  std::vector<std::string> links;
  std::vector<Candidate> candidates;
  std::optional<std::uint64_t> size, seeders, peers;
  std::optional<std::int64_t> published;
  std::optional<std::int32_t> year;
  int depth = 0;
};

std::optional<std::uint64_t> length_of(const Event& e) {
  auto l = attr(e, "length");
  if (!l) return std::nullopt;
  return read_u64(hv::text::trim_unicode(*l));
}

// In Atom a link with rel "enclosure" is a download, like the enclosure element of RSS; other
// links are weaker evidence and kept apart.
void link_apply(Working& w, const Event& e, const std::string& href) {
  if (attr(e, "rel") == std::optional<std::string>("enclosure"))
    w.candidates.push_back({href, attr(e, "type"), length_of(e)});
  else
    w.links.push_back(href);
}

void enclosure_apply(Working& w, const Event& e) {
  if (auto url = attr(e, "url")) w.candidates.push_back({*url, attr(e, "type"), length_of(e)});
}

// Reads one name and value pair; a pair lacking either is skipped. A size, infohash or magnet
// already found is kept, whereas seeders, peers and year follow the last pair seen.
void torznab_apply(Working& w, const Event& e) {
  auto name = attr(e, "name");
  auto value = attr(e, "value");
  if (!name || !value) return;
  std::string n = hv::text::ascii_lower(*name), v(hv::text::trim_unicode(*value));
  if (n == "size") {
    if (!w.size) w.size = read_u64(v);
  } else if (n == "seeders") {
    w.seeders = read_u64(v);
  } else if (n == "peers") {
    w.peers = read_u64(v);
  } else if (n == "year") {
    auto y = read_i64(v);
    w.year = y && *y > 0 && *y <= INT32_MAX ? std::optional<std::int32_t>(std::int32_t(*y)) : std::nullopt;
  } else if (n == "infohash") {
    if (!w.infohash) w.infohash = *value;
  } else if (n == "magneturl") {
    if (!w.magnet && value->rfind("magnet:", 0) == 0) w.magnet = *value;
  }
}

// `direct`: the element is a child of the item itself, not of something in it.
void element_text(Working& w, const std::string& name, const std::string& text, bool direct) {
  if (text.empty()) return;
  auto http = [](const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; };
  if (name == "title") {
    // The item's own title: not a media:title of an enclosure nor the
    // title of an Atom entry's source feed, which come later.
    if (direct && w.title.empty()) w.title = text;
  } else if (name == "id" || name == "guid") {
    w.guid = text;
  } else if (name == "link") {
    w.links.push_back(text);
  } else if (name == "size" || name == "contentlength") {
    // A readable size here replaces one from an attribute, while torznab_apply only fills a gap,
    // so the element wins in either order.
    if (auto v = read_u64(text)) w.size = v;
  } else if (name == "pubdate" || name == "published") {
    // pubDate and published overwrite, date and updated only fill a gap, so the publication date
    // wins whichever comes first.
    if (auto d = parse_feed_date(text)) w.published = d;
  } else if (name == "date" || name == "updated") {
    if (!w.published)
      if (auto d = parse_feed_date(text)) w.published = d;
  } else if (name == "magnet" || name == "magneturi") {
    if (text.rfind("magnet:", 0) == 0) w.magnet = text;
  } else if (name == "comments") {
    if (http(text)) w.comments = text;
  } else if (name == "infohash" || name == "info_hash") {
    w.infohash = text;
  } else if (name == "indexer" || name == "jackettindexer" || name == "prowlarrindexer") {
    w.indexer = text;
  }
}

Item finish(Working& w) {
  // Enclosures typed as bittorrent go first; the stable sort keeps feed order among equals, so the
  // loop below can simply take the first that fits.
  std::stable_sort(w.candidates.begin(), w.candidates.end(), [](const Candidate& a, const Candidate& b) {
    auto bt = [](const Candidate& c) { return c.type && c.type->find("bittorrent") != std::string::npos; };
    return bt(a) && !bt(b);
  });
  Item it;
  it.magnet = w.magnet;
  for (const Candidate& c : w.candidates) {
    if (c.url.rfind("magnet:", 0) == 0) {
      if (!it.magnet) it.magnet = c.url;
    } else if (!it.torrent_url && ((c.type && c.type->find("bittorrent") != std::string::npos) ||
                                   looks_like_torrent_url(c.url, true))) {
      it.torrent_url = c.url;
      if (!w.size) w.size = c.length;
    }
  }
  // Plain links fill what is still missing and are judged more strictly, as many lead to web
  // pages: a path like "/torrents/5" passes for an enclosure but not here.
  for (const std::string& l : w.links) {
    if (l.rfind("magnet:", 0) == 0) {
      if (!it.magnet) it.magnet = l;
    } else if (!it.torrent_url && looks_like_torrent_url(l, false)) {
      it.torrent_url = l;
    }
  }
  // From the surest source to the weakest: the stated hash, the magnet, then the guid. The guid
  // must be 40 characters long, because magnet_info_hash would also read 32 as base32, and a guid
  // of that length may be any id.
  if (w.infohash) it.info_hash = magnet_info_hash(*w.infohash);
  if (!it.info_hash && it.magnet) it.info_hash = magnet_info_hash(*it.magnet);
  if (!it.info_hash && w.guid && hv::text::trim_unicode(*w.guid).size() == 40) it.info_hash = magnet_info_hash(*w.guid);
  if (w.comments)
    it.page_url = w.comments;
  else if (w.guid && (w.guid->rfind("http://", 0) == 0 || w.guid->rfind("https://", 0) == 0))
    it.page_url = w.guid;
  it.title = collapse(w.title);
  // A size of 0 is treated as not known.
  it.size = w.size && *w.size != 0 ? w.size : std::nullopt;
  it.published = w.published;
  it.seeders = w.seeders;
  it.peers = w.peers;
  it.indexer = w.indexer;
  it.year = w.year;
  return it;
}

// Reads the two characters at `at` as a number, or gives nothing when the text ends first. A sign
// with one digit is taken as well, so "+5" gives 5.
std::optional<std::int64_t> two(std::string_view s, std::size_t at) {
  if (at + 2 > s.size()) return std::nullopt;
  std::string_view f = s.substr(at, 2);
  if (f[0] == '+' || f[0] == '-') {
    if (f[1] < '0' || f[1] > '9') return std::nullopt;
    return f[0] == '-' ? -(f[1] - '0') : (f[1] - '0');
  }
  if (f[0] < '0' || f[0] > '9' || f[1] < '0' || f[1] > '9') return std::nullopt;
  return (f[0] - '0') * 10 + (f[1] - '0');
}

}  // namespace

std::optional<std::string> xml_unescape_entity(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  // An unknown name is for the caller to settle: attr_value keeps the reference as written,
  // parse_feed_document drops it.
  if (name.empty() || name[0] != '#') return std::nullopt;
  std::string_view num = name.substr(1);
  int base = 10;
  if (!num.empty() && (num[0] == 'x' || num[0] == 'X')) {
    base = 16;
    num.remove_prefix(1);
  }
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);
  // Ten digits stay below 16^10, which is 2^40, so the sum below cannot overflow.
  if (num.empty() || num.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : num) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * std::uint64_t(base) + std::uint64_t(d);
  }
  // Surrogates and numbers past U+10FFFF have no valid UTF-8 form.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  std::string out;
  hv::utf8::append(out, std::uint32_t(v));
  return out;
}

// Takes a magnet link or a bare hash and gives the hash as 40 lower-case hex digits. Two spellings
// are read: 40 hex digits, or 32 base32 characters of 5 bits each, which make the same 160 bits.
std::optional<std::string> magnet_info_hash(std::string_view text) {
  std::string t(hv::text::trim_unicode(text));
  std::string l = hv::text::ascii_lower(t);
  std::string cand;
  std::size_t at = l.find("urn:btih:");
  if (at != std::string::npos) {
    for (std::size_t i = at + 9; i < t.size() && std::isalnum(static_cast<unsigned char>(t[i])); ++i) cand += t[i];
  } else {
    cand = t;
  }
  if (cand.size() == 40 && std::all_of(cand.begin(), cand.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return hv::text::ascii_lower(cand);
  if (cand.size() == 32) {
    std::string out;
    std::uint64_t buf = 0;
    int bits = 0;
    static const char* hex = "0123456789abcdef";
    for (char c : cand) {
      int v;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= 'a' && c <= 'z') v = c - 'a';
      else if (c >= '2' && c <= '7') v = c - '2' + 26;
      else return std::nullopt;
      // Five bits go in per character and a byte comes out once eight are there. "AE" is 00000
      // 00100: after ten bits the top eight give "01" and two wait for the next character. Older
      // bits shifted out of buf were already written.
      buf = (buf << 5) | std::uint64_t(v);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        unsigned byte = unsigned(buf >> bits) & 0xFF;
        out += hex[byte >> 4];
        out += hex[byte & 15];
      }
    }
    return out;
  }
  return std::nullopt;
}

bool looks_like_torrent_url(std::string_view url, bool loose) {
  std::string l = hv::text::ascii_lower(url);
  if (l.size() <= 6 || (l.rfind("http://", 0) != 0 && l.rfind("https://", 0) != 0)) return false;
  // The query is cut off first, so "a.torrent?key=1" still ends in ".torrent".
  std::string path = l.substr(0, l.find_first_of("?#"));
  if (path.size() >= 8 && path.compare(path.size() - 8, 8, ".torrent") == 0) return true;
  if (loose && l.find("torrent") != std::string::npos) return true;
  return path.find("/download") != std::string::npos;
}

std::int64_t unix_seconds_from_civil(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t h, std::int64_t mi,
                                     std::int64_t s) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down by 399 first to land in the
  // right block of 400.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March: the 153 days of five months in a row give the uneven month lengths. 1
  // January is (153 * 10 + 2) / 5 + 0 = 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A block of 400 years has 146097 days, and 719468 days lie between 1 March of year 0 and 1
  // January 1970. For that last date era is 4 and doe 135080, and 584388 + 135080 - 719468 is 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + mi * 60 + s;
}

std::optional<std::int64_t> zone_offset_seconds(std::string_view text) {
  std::string u(text);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (u == "Z" || u == "UT" || u == "GMT" || u == "UTC") return 0;
  if (u == "MSK") return 10800;
  if (u.size() != 5 || (u[0] != '+' && u[0] != '-')) return std::nullopt;
  auto hh = two(u, 1), mm = two(u, 3);
  if (!hh || !mm) return std::nullopt;
  // "+0530" gives 5 * 3600 + 30 * 60 = 19800, and "-0330" gives -12600.
  return (u[0] == '-' ? -1 : 1) * (*hh * 3600 + *mm * 60);
}

std::optional<std::int64_t> parse_feed_date(std::string_view text) {
  std::string t(hv::text::trim_unicode(text));
  // A dash after four characters marks the ISO form, as in "2001-02-03T04:05:06+02:00"; other
  // texts are read below as the mail form, as in "Sat, 03 Feb 2001 04:05:06 +0200".
  if (t.size() >= 19 && t[4] == '-') {
    // The fixed positions are cut by byte, so none may fall inside a UTF-8 character.
    auto boundary = [&](std::size_t i) { return i >= t.size() || (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80; };
    for (std::size_t b : {0u, 4u, 5u, 7u, 8u, 10u, 11u, 13u, 14u, 16u, 17u, 19u})
      if (!boundary(b)) return std::nullopt;
    std::optional<std::int64_t> year;
    if (t[0] == '+' || t[0] == '-') {
      auto v = read_u64(t.substr(1, 3));
      if (v && t.substr(1, 3).find('+') == std::string::npos) year = (t[0] == '-' ? -1 : 1) * std::int64_t(*v);
    } else if (std::all_of(t.begin(), t.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
      year = read_i64(t.substr(0, 4));
    }
    auto mo = two(t, 5), d = two(t, 8), h = two(t, 11), mi = two(t, 14), s = two(t, 17);
    if (!year || !mo || !d || !h || !mi || !s) return std::nullopt;
    std::string rest = t.substr(19);
    std::size_t k = 0;
    while (k < rest.size() && ((rest[k] >= '0' && rest[k] <= '9') || rest[k] == '.')) ++k;
    rest.erase(0, k);
    std::int64_t zone = 0;
    if (!rest.empty() && rest != "Z" && rest != "z") {
      rest.erase(std::remove(rest.begin(), rest.end(), ':'), rest.end());
      auto z = zone_offset_seconds(rest);
      if (!z) return std::nullopt;
      zone = *z;
    }
    // The offset is subtracted because local time east of Greenwich is ahead: 04:05 at +02:00 is
    // 02:05 UTC.
    return unix_seconds_from_civil(*year, *mo, *d, *h, *mi, *s) - zone;
  }
  std::string_view part = t;
  if (std::size_t comma = part.find(','); comma != std::string_view::npos) part = part.substr(comma + 1);
  std::vector<std::string> pieces;
  {
    std::string cur;
    std::string_view p = part;
    while (!p.empty()) {
      if (std::size_t n = hv::text::unicode_space_length(p)) {
        if (!cur.empty()) pieces.push_back(std::move(cur));
        cur.clear();
        p.remove_prefix(n);
      } else {
        cur += p.front();
        p.remove_prefix(1);
      }
    }
    if (!cur.empty()) pieces.push_back(std::move(cur));
  }
  if (pieces.size() < 4) return std::nullopt;
  auto day = read_i64(pieces[0]);
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string mon = hv::text::ascii_lower(pieces[1]);
  std::optional<int> month;
  // Matching by the first three letters accepts full names such as "September" too.
  for (int i = 0; i < 12 && !month; ++i)
    if (mon.rfind(months[i], 0) == 0) month = i + 1;
  auto year = read_i64(pieces[2]);
  if (!day || !month || !year) return std::nullopt;
  // A two-digit year gets 2000 added: 24 becomes 2024.
  if (*year <= 99) *year += 2000;
  std::vector<std::int64_t> hms;
  std::size_t start = 0;
  const std::string& tm = pieces[3];
  for (;;) {
    std::size_t c = tm.find(':', start);
    if (auto v = read_i64(std::string_view(tm).substr(start, c == std::string::npos ? std::string::npos : c - start)))
      hms.push_back(*v);
    if (c == std::string::npos) break;
    start = c + 1;
  }
  if (hms.size() < 2) return std::nullopt;
  // An unknown zone name counts as UTC here, so the date is kept; the ISO form above gives no date
  // instead.
  std::int64_t zone = pieces.size() == 4 ? 0 : zone_offset_seconds(pieces[4]).value_or(0);
  return unix_seconds_from_civil(*year, *month, *day, hms[0], hms[1], hms.size() > 2 ? hms[2] : 0) - zone;
}

// Follows the events with a little state: item is the item being read, current the element whose
// text goes into buffer, and the depths tell where both stand. In an item, a title's start tag
// raises depth to 1 and makes it current; its end tag lowers depth to 0 and hands the buffer to
// element_text; the item's own end tag, at depth 0, then calls finish.
hv::json::Result<Document> parse_feed_document(std::string_view text) {
  Reader reader(text);
  Document doc;
  bool root = false;
  std::optional<Working> item;
  std::optional<std::string> current;
  int current_depth = 0;  // of the current element inside the item
  // An Atom text construct of type "xhtml" holds its text in markup (a div
  // and whatever is inside it): the markup is read through, its text kept.
  bool current_xhtml = false;
  int markup_depth = 0;
  std::string buffer;
  // Makes an element current. Starting a child replaces its parent and clears the buffer, so text
  // beside a child element is not kept unless the parent is xhtml.
  auto take = [&](std::string name, const Event& e) {
    current = std::move(name);
    current_xhtml = e.kind == Event::Start && attr(e, "type") == std::optional<std::string>("xhtml");
    markup_depth = 0;
    buffer.clear();
  };
  for (;;) {
    Event e = reader.next();
    // Items finished before the error are still returned. Without a root the loop just ends and
    // the result is "not_feed".
    if (e.kind == Event::Error && root) {
      const std::string_view open = reader.open_element();
      hv::log::line(kTag, "feed read stopped at byte " + std::to_string(reader.error_at()) + " in <" +
                              hv::utf8::lossy(open.empty() ? std::string_view("?") : open) + ">: " + reader.why() +
                              "; " + std::to_string(doc.items.size()) + " items kept");
    }
    if (e.kind == Event::Eof && item)
      hv::log::line(kTag, "feed text ends at byte " + std::to_string(reader.pos()) + " inside an item; " +
                              std::to_string(doc.items.size()) + " items kept");
    if (e.kind == Event::Eof || e.kind == Event::Error) break;
    if (!root) {
      if (e.kind != Event::Start && e.kind != Event::Empty) continue;
      std::string n = local_name(e.name);
      if (n != "rss" && n != "feed" && n != "rdf") return Failure{"not_feed"};
      root = true;
      continue;
    }
    switch (e.kind) {
      case Event::Start:
      case Event::Empty: {
        const std::string n = local_name(e.name);
        const bool start = e.kind == Event::Start;
        // Markup inside an xhtml text is only counted, so its tags neither become current nor
        // clear the buffer. The item's depth is counted along, to be right again once the markup
        // has closed.
        if (current && current_xhtml) {
          if (start) {
            ++markup_depth;
            if (item) ++item->depth;
          }
          break;
        }
        if (!item) {
          if (!start) break;
          if (n == "item" || n == "entry") {
            item.emplace();
          } else if (n == "title" && !doc.title) {
            // The feed's title is settled by the first one with text; later titles outside items,
            // such as an image's, are then passed over.
            take("title", e);
            current_depth = 0;
          }
          break;
        }
        // An empty element brings no end event, so it must not raise the depth.
        if (start) ++item->depth;
        std::optional<std::string> href = n == "link" ? attr(e, "href") : std::nullopt;
        // An Atom link has its address in href, so its text is not gathered; a link without href,
        // as in RSS, goes on and becomes current.
        if (href) {
          link_apply(*item, e, *href);
          break;
        }
        if (n == "attr") torznab_apply(*item, e);
        if (n == "enclosure") enclosure_apply(*item, e);
        if (start) {
          take(n, e);
          // Kept for the end tag, where item->depth has already been lowered; 1 means a direct
          // child of the item.
          current_depth = item->depth;
        }
        break;
      }
      case Event::End: {
        const std::string n = local_name(e.name);
        if (current && current_xhtml && markup_depth > 0) {
          --markup_depth;
          if (item) --item->depth;
          break;
        }
        if (!item) {
          if (current && *current == n) {
            std::string t(hv::text::trim_unicode(buffer));
            if (!t.empty()) doc.title = t;
            current.reset();
          }
          break;
        }
        // Depth 0 tells the item's own end tag from that of an element inside it with the same
        // name.
        if (item->depth == 0 && (n == "item" || n == "entry")) {
          doc.items.push_back(finish(*item));
          item.reset();
          current.reset();
          break;
        }
        if (item->depth > 0) --item->depth;
        if (current && *current == n) {
          element_text(*item, n, std::string(hv::text::trim_unicode(buffer)), current_depth == 1);
          current.reset();
        }
        break;
      }
      case Event::Text:
      case Event::CData:
        // One text can come in several pieces, split at references and CDATA, so each is added to
        // the buffer.
        if (current) buffer += hv::utf8::lossy(e.name);
        break;
      case Event::Entity:
        if (current)
          if (auto ch = xml_unescape_entity(e.name)) buffer += *ch;
        break;
      default:
        break;
    }
  }
  if (!root) return Failure{"not_feed"};
  return doc;
}

hv::records::Feed to_record(const Document& doc) {
  hv::records::Feed f;
  f.title = doc.title;
  // Braces fill the record by position, so the order must follow its fields. Seeders, peers, page,
  // indexer and year stay behind in the Document.
  for (const Item& i : doc.items) f.items.push_back({i.title, i.info_hash, i.magnet, i.torrent_url, i.size, i.published});
  return f;
}

}  // namespace hv::feeds
