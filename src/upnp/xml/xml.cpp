/*
 * Finds elements in UPnP XML by scanning for tags, without building a tree or counting nesting.
 * The public readers go through find_start and find_end, which match local names and ask a Scanner
 * for the next delimiters. On top of them, parse_device_description picks out a media renderer's
 * fields and control URLs, and description_services lists the services of the whole document.
 * Results of type string_view point into the caller's text, which must outlive them. Entities stay
 * encoded until xml_unescape is called.
 */
#include "src/upnp/xml/xml.h"

#include "base/text/text.h"
#include "base/utf8/utf8.h"

namespace hv::upnp::xml {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Unicode white space starting at `i` (its length), 0 for none.
std::size_t space_at(std::string_view t, std::size_t i) {
  // Unsigned, so that bytes from 0x80 up take the multi-byte path instead of comparing as
  // negative. i must lie inside the text.
  unsigned char c = static_cast<unsigned char>(t[i]);
  if (c < 0x80) return hv::text::is_space(static_cast<char>(c)) || c == ' ' ? 1 : 0;
  return hv::text::unicode_space_length(t.substr(i));
}

// Forward searches whose answers are kept: successive questions ask from
// positions that only grow, so every byte is looked at a bounded number of
// times and a text full of "<" costs no rescans to the same ">".
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}
  std::string_view text() const { return t_; }

  // First ">" after `p`.
  std::size_t gt_after(std::size_t p) {
    // Once a search has found nothing, a later position cannot find anything either.
    if (gt_none_) return npos;
    // The kept answer is the nearest one only while p does not go backwards. With ">" at 2 and 5,
    // asking from 0 gives 2, and asking from 3 searches again and gives 5.
    if (gt_ != npos && gt_ > p) return gt_;
    gt_ = t_.find('>', p + 1);
    if (gt_ == npos) gt_none_ = true;
    return gt_;
  }
  // First white space at or after `p`, or `limit` when none comes before it.
  std::size_t space_from(std::size_t p, std::size_t limit) {
    // A known white space beyond limit answers too: nothing comes before it, so the result is
    // limit.
    if (ws_ != npos && ws_ >= p) return ws_ < limit ? ws_ : limit;
    if (ws_scanned_ > p) p = ws_scanned_;  // nothing there was white space
    for (std::size_t i = p; i < limit; ++i) {
      if (space_at(t_, i)) {
        ws_ = i;
        return i;
      }
    }
    ws_scanned_ = limit;
    return limit;
  }
  // Past the white space run at `p`, at most to `limit`.
  std::size_t skip_space(std::size_t p, std::size_t limit) {
    while (p < limit) {
      std::size_t n = space_at(t_, p);
      if (!n) break;
      p += n;
    }
    // A multi-byte space can step over limit, hence the clamp.
    return p < limit ? p : limit;
  }

 private:
  std::string_view t_;
  std::size_t gt_ = npos;
  bool gt_none_ = false;
  std::size_t ws_ = npos;
  std::size_t ws_scanned_ = 0;
};

// [s, e) ends in `name` as its local name (the part after the last ":").
bool local_name_is(std::string_view t, std::size_t s, std::size_t e, std::string_view name) {
  // The part after the last colon cannot itself hold a colon, so such a name could not match
  // properly.
  if (name.find(':') != npos) return false;
  if (e - s < name.size()) return false;
  std::size_t tail = e - name.size();
  if (t.substr(tail, name.size()) != name) return false;
  // The name must fill the range or follow a colon: service matches u:service but not
  // microservice. Letter case counts.
  return tail == s || t[tail - 1] == ':';
}

// The start tag found: where its "<" is and just past its ">".
struct Tag {
  std::size_t lt = npos;
  std::size_t end = npos;
  bool empty_element = false;
};

// The first start tag of that local name at or after `from`; empty-element
// tags count only when asked for.
Tag find_start(Scanner& sc, std::size_t from, std::string_view name, bool take_empty) {
  std::string_view t = sc.text();
  for (std::size_t lt = t.find('<', from); lt != npos; lt = t.find('<', lt + 1)) {
    std::size_t gt = sc.gt_after(lt);
    if (gt == npos) return {};
    std::size_t body = lt + 1;
    // Skips end tags, declarations and processing instructions.
    if (body < gt && (t[body] == '!' || t[body] == '/' || t[body] == '?')) continue;
    bool empty = gt > body && t[gt - 1] == '/';
    if (empty && !take_empty) continue;
    std::size_t s = sc.skip_space(body, gt);
    // The name ends at the first white space, or before the closing slash of an empty element. For
    // a tag holding u:state x="1", the range covers u:state and the attribute is ignored.
    std::size_t e = sc.space_from(s, empty ? gt - 1 : gt);
    if (empty && e > gt - 1) e = gt - 1;
    if (local_name_is(t, s, e, name)) return {lt, gt + 1, empty};
  }
  return {};
}

// The first end tag of that local name at or after `from`: where its "</" is.
std::size_t find_end(Scanner& sc, std::size_t from, std::string_view name) {
  std::string_view t = sc.text();
  std::size_t trimmed_for = npos, trimmed_end = 0;
  for (std::size_t lt = t.find("</", from); lt != npos; lt = t.find("</", lt + 1)) {
    std::size_t gt = sc.gt_after(lt + 1);
    if (gt == npos) return npos;
    // Several "</" can share one ">", and the trimmed end is then the same for all of them, so it
    // is worked out once per ">".
    if (trimmed_for != gt) {
      std::string_view inner = t.substr(lt + 2, gt - lt - 2);
      trimmed_end = lt + 2 + hv::text::trim_unicode_end(inner).size();
      trimmed_for = gt;
    }
    std::size_t e = trimmed_end < lt + 2 ? lt + 2 : trimmed_end;
    std::size_t s = sc.skip_space(lt + 2, e);
    if (local_name_is(t, s, e, name)) return lt;
  }
  return npos;
}

// Nothing is returned when the start or the end tag is missing. With take_empty off, an empty
// element is passed over and a later full one can still match. The text stops at the first end tag
// of that name, even when that closes a nested element of the same name.
std::optional<std::string_view> element_text(std::string_view text, std::string_view name, bool take_empty) {
  Scanner sc(text);
  Tag tag = find_start(sc, 0, name, take_empty);
  if (tag.lt == npos) return std::nullopt;
  if (tag.empty_element) return std::string_view();
  std::size_t end = find_end(sc, tag.end, name);
  if (end == npos) return std::nullopt;
  return hv::text::trim_unicode(text.substr(tag.end, end - tag.end));
}

// Takes one leading plus sign and then digits only: "41" gives 65 in base 16. No digits at all
// gives nothing.
std::optional<std::uint32_t> parse_number(std::string_view s, int base) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * base + d;
    // Checked after each digit, so v is still small when multiplied and the 64-bit sum cannot
    // wrap.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string_view after_last_colon(std::string_view s) {
  auto c = s.rfind(':');
  return c == npos ? s : s.substr(c + 1);
}

}  // namespace

// The offset returned is just past the ">", where the content starts.
std::optional<std::size_t> xml_find_start_tag(std::string_view text, std::string_view name) {
  Scanner sc(text);
  Tag tag = find_start(sc, 0, name, false);
  if (tag.lt == npos) return std::nullopt;
  return tag.end;
}

std::optional<std::string_view> xml_element_text(std::string_view text, std::string_view name) {
  return element_text(text, name, false);
}

std::optional<std::string_view> xml_element_text_or_empty(std::string_view text, std::string_view name) {
  return element_text(text, name, true);
}

// Each view runs from its start tag to the end of the whole text, not to its end tag, so the views
// overlap.
std::vector<std::string_view> xml_element_blocks(std::string_view text, std::string_view name) {
  std::vector<std::string_view> out;
  Scanner sc(text);
  std::size_t pos = 0;
  for (;;) {
    Tag tag = find_start(sc, pos, name, false);
    if (tag.lt == npos) break;
    out.push_back(text.substr(tag.end));
    pos = tag.end;
  }
  return out;
}

std::vector<std::string_view> xml_element_bodies(std::string_view text, std::string_view name) {
  std::vector<std::string_view> out;
  // Two scanners, because the end search runs ahead of the start search and a Scanner's kept
  // answers hold only for positions that grow.
  Scanner starts(text), ends(text);
  std::size_t pos = 0;
  // The end tags found so far only move forward with the blocks.
  std::size_t end = npos;
  bool no_more_ends = false;
  for (;;) {
    Tag tag = find_start(starts, pos, name, false);
    if (tag.lt == npos) break;
    // An end tag still ahead of the new start is used again. With starts ending at 10 and 40 and
    // end tags at 60 and 80, the bodies are 10 to 60 and 40 to 60: an outer element stops at the
    // first end tag inside it.
    if (!no_more_ends && (end == npos || end < tag.end)) {
      end = find_end(ends, tag.end, name);
      if (end == npos) no_more_ends = true;
    }
    // Without a further end tag the body runs to the end of the text.
    std::size_t stop = no_more_ends ? text.size() : end;
    out.push_back(text.substr(tag.end, stop - tag.end));
    // Continues inside the element just found, so nested elements of the same name are listed too.
    pos = tag.end;
  }
  return out;
}

std::string xml_unescape(std::string_view text) {
  if (text.find('&') == npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A body longer than 10 bytes is never an entity: look no further.
    std::size_t semi = text.substr(i + 1, 11).find(';');
    if (semi == npos || semi == 0) {
      out.push_back('&');
      ++i;
      continue;
    }
    std::string_view body = text.substr(i + 1, semi);
    std::optional<std::uint32_t> cp;
    if (body == "lt") cp = '<';
    else if (body == "gt") cp = '>';
    else if (body == "amp") cp = '&';
    else if (body == "quot") cp = '"';
    else if (body == "apos") cp = '\'';
    else if (body.size() >= 2 && body[0] == '#') {
      if (body[1] == 'x' || body[1] == 'X') cp = parse_number(body.substr(2), 16);
      else cp = parse_number(body.substr(1), 10);
      // Surrogates and values above the Unicode range are not characters, so the reference stays
      // as literal text.
      if (cp && (*cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF))) cp.reset();
    }
    // An unknown or malformed entity keeps its ampersand, and the bytes after it are copied by the
    // normal path.
    if (!cp) {
      out.push_back('&');
      ++i;
      continue;
    }
    hv::utf8::append(out, *cp);
    // Steps over the ampersand, the body and the semicolon: for amp, semi is 3 and i moves by 5.
    // The output is not read again, so a doubly escaped entity loses one level only.
    i += semi + 2;
  }
  return out;
}

// An absolute URL is returned as it is. Against a base path of /a/b.xml, the reference c gives
// /a/c and /c gives /c on the same origin. Dot segments are not folded.
std::string upnp_resolve_url(std::string_view base, std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  auto sep = base.find("://");
  if (sep == npos) return std::string(url);
  // Keeps the colon but not the slashes.
  std::string_view scheme = base.substr(0, sep + 1);
  auto slash = base.find('/', sep + 3);
  std::string_view origin = slash == npos ? base : base.substr(0, slash);
  std::string_view path = base.substr(origin.size());
  if (url.starts_with("//")) return std::string(scheme) + "//" + std::string(url.substr(2));
  if (url.starts_with("/")) return std::string(origin) + std::string(url);
  if (path.empty()) return std::string(origin) + "/" + std::string(url);
  return std::string(base.substr(0, origin.size() + path.rfind('/') + 1)) + std::string(url);
}

std::string url_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == npos) return {};
  std::string_view rest = url.substr(sep + 3);
  if (auto again = rest.find("://"); again != npos) rest = rest.substr(0, again);
  std::string_view part = rest.substr(0, rest.find('/'));
  // An IPv6 literal loses its brackets, which matches the plain form an address object prints.
  if (part.starts_with("[")) {
    part.remove_prefix(1);
    return std::string(part.substr(0, part.find(']')));
  }
  return std::string(part.substr(0, part.find(':')));
}

bool http_url_on_host(std::string_view url, std::string_view host) {
  // The empty test matters because url_host gives an empty string for text without a scheme, and
  // two such results would compare equal. The host comparison is exact, and https is refused.
  return url.starts_with("http://") && !host.empty() && url_host(url) == host;
}

namespace {

// The fallback stands in for a missing element only; a blank one gives an empty view.
std::string_view text_or(std::string_view scope, std::string_view name, std::string_view fallback) {
  auto v = xml_element_text(scope, name);
  return v ? *v : fallback;
}

std::string base_url(std::string_view location, std::string_view xml) {
  if (auto b = xml_element_text(xml, "URLBase")) {
    std::string decoded = xml_unescape(*b);
    // A blank URLBase falls back to the description's own location.
    if (!decoded.empty()) return decoded;
  }
  return std::string(location);
}

// A description's URL, kept only when it stays on the host that served the
// description: a device must not send us to anyone else.
std::optional<std::string> own_url(std::string_view base, std::string_view ref, std::string_view host) {
  std::string url = upnp_resolve_url(base, xml_unescape(ref));
  if (!http_url_on_host(url, host)) return std::nullopt;
  return url;
}

}  // namespace

DeviceDescription parse_device_description(std::string_view location, std::string_view xml) {
  DeviceDescription d;
  const std::string base = base_url(location, xml);
  // Taken from location and not from base, so a URLBase naming another host makes own_url drop the
  // URLs built on it.
  const std::string host = url_host(location);
  std::string_view scope = xml;
  {
    std::size_t next_list = npos;
    bool no_list = false;
    // The blocks are views into xml, so subtracting the pointers gives their offsets.
    const char* base_ptr = xml.data();
    for (std::string_view block : xml_element_bodies(xml, "device")) {
      std::size_t at = block.data() - base_ptr;
      // Searched again only once the blocks have passed the last hit, since their offsets only
      // grow.
      if (!no_list && (next_list == npos || next_list < at)) {
        next_list = xml.find("<deviceList", at);
        if (next_list == npos) no_list = true;
      }
      // Cuts off embedded devices, so that an outer device is not chosen for a deviceType
      // belonging to one of them. Without any renderer, scope stays the whole document.
      if (!no_list && next_list < at + block.size()) block = block.substr(0, next_list - at);
      auto type = xml_element_text(block, "deviceType");
      if (type && type->find("MediaRenderer") != npos) {
        scope = block;
        break;
      }
    }
  }
  // The prefix is removed as often as it is repeated: uuid:uuid:x becomes x.
  std::string_view udn = text_or(scope, "UDN", "");
  while (udn.starts_with("uuid:")) udn.remove_prefix(5);
  d.udn = std::string(udn);
  d.location = std::string(location);
  if (auto v = xml_element_text(scope, "friendlyName")) d.friendly_name = xml_unescape(*v);
  if (auto v = xml_element_text(scope, "manufacturer")) d.manufacturer = xml_unescape(*v);
  if (auto v = xml_element_text(scope, "modelName")) d.model_name = xml_unescape(*v);
  d.device_type = std::string(text_or(scope, "deviceType", "?"));

  auto list = xml_element_text(scope, "serviceList");
  // Without a serviceList the services are looked for in the whole scope.
  for (std::string_view block : xml_element_bodies(list ? *list : scope, "service")) {
    auto type = xml_element_text(block, "serviceType");
    if (!type) continue;
    auto control = xml_element_text(block, "controlURL");
    if (!control) continue;
    auto url = own_url(base, *control, host);
    // Matched as a substring, so the version at the end of the type does not matter. When a type
    // appears twice the later service wins, even if its URL was refused and is empty.
    if (type->find("AVTransport") != npos) {
      d.avtransport_control = url;
      auto scpd = xml_element_text(block, "SCPDURL");
      d.avtransport_scpd = scpd ? own_url(base, *scpd, host) : std::nullopt;
    } else if (type->find("ConnectionManager") != npos) {
      d.connection_manager_control = url;
    } else if (type->find("RenderingControl") != npos) {
      d.rendering_control = url;
    }
  }
  return d;
}

// Lists services of embedded devices as well. Control URLs are resolved but not checked against
// the host of location, which the caller has to do; a service lacking a type or control URL is
// left out.
std::vector<ServiceEndpoint> description_services(std::string_view location, std::string_view xml) {
  std::vector<ServiceEndpoint> out;
  const std::string base = base_url(location, xml);
  for (std::string_view block : xml_element_bodies(xml, "service")) {
    auto type = xml_element_text(block, "serviceType");
    auto control = xml_element_text(block, "controlURL");
    if (!type || !control) continue;
    out.push_back({std::string(*type), upnp_resolve_url(base, xml_unescape(*control))});
  }
  return out;
}

}  // namespace hv::upnp::xml
