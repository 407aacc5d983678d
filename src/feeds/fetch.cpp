/*
 * Turns a typed address into a normalised request URL, downloads it under a byte cap and hands the
 * bytes on. Both commands go through fetch_feed_bytes, which reads the address with parse_http_url
 * first, so nothing is requested for a text that fails there. feed_read then decodes the bytes,
 * parses them and converts the document to a record; feed_torrent gives them to the torrent store
 * instead. No state is kept between calls: each download builds its own client, and a failing step
 * ends the command with its error text.
 */
#include <algorithm>
#include <chrono>

#include "src/feeds/feeds.h"
#include "base/http/client.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/torrent/dirs/dirs.h"

namespace hv::feeds {
using hv::json::Failure;

namespace {

// A given proxy replaces the ones named by the environment; an empty string falls back to those.
hv::http::Client feed_http_client(const std::string& proxy) {
  hv::http::ClientOptions o;
  o.user_agent = "Halvane/1.52.0";
  o.total_timeout = std::chrono::seconds(20);
  if (!proxy.empty())
    o.proxy = proxy;
  else
    o.env_proxies = hv::http::proxies_from_environment();
  return hv::http::Client(o);
}

}  // namespace

namespace {

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent-encodes what a URL may not carry as it stands (blanks, "|", "{}",
// bytes beyond ASCII, ...); a "%" that starts an escape is kept.
std::string encode_part(std::string_view part, std::string_view also_allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(part[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@").find(char(c)) != std::string_view::npos ||
                       also_allowed.find(char(c)) != std::string_view::npos;
    // A "%" is kept only when two hex digits follow: "%20" passes unchanged, while the "%" of
    // "100%" becomes "%25".
    if (plain || (c == '%' && i + 2 < part.size() && hex_digit(part[i + 1]) && hex_digit(part[i + 2]))) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

hv::json::Result<std::string> parse_http_url(std::string_view text) {
  // As the web's URL rules read it: C0 controls and blanks around it and
  // tabs and line ends inside it dropped, "\" as "/", any run of slashes
  // after the scheme, a lower-case scheme and host.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string t;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') t += c == '\\' ? '/' : c;
  const auto colon = t.find(':');
  if (colon == std::string::npos) return Failure{"bad_url"};
  const std::string scheme = hv::text::ascii_lower(t.substr(0, colon));
  if (scheme != "http" && scheme != "https") return Failure{"bad_url"};
  std::size_t at = colon + 1;
  while (at < t.size() && t[at] == '/') ++at;
  // Without a path, query or fragment the search gives npos, and min turns that into the end of
  // the text.
  const std::size_t auth_end = std::min(t.find_first_of("/?#", at), t.size());
  std::string authority = t.substr(at, auth_end - at);
  std::string userinfo;
  // The last "@" ends the user info, so an earlier one belongs to it.
  if (auto a = authority.rfind('@'); a != std::string::npos) {
    userinfo = encode_part(authority.substr(0, a), "") + "@";
    authority.erase(0, a + 1);
  }
  std::string host = authority, port;
  // An IPv6 address has colons of its own, so a bracketed host is cut after "]" and only what
  // follows is read as a port.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return Failure{"bad_url"};
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return Failure{"bad_url"};
  } else if (auto c = host.rfind(':'); c != std::string::npos) {
    port = host.substr(c);
    host.erase(c);
  }
  // The port still carries its colon here. A lone ":" leaves it empty and it is dropped from the
  // URL; the limit of five digits also keeps std::stoul from overflowing.
  if (!port.empty()) {
    port.erase(0, 1);
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (!port.empty() && std::stoul(port) > 65535))
      return Failure{"bad_url"};
  }
  if (host.empty() || !hv::utf8::valid(host)) return Failure{"bad_url"};
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || std::string_view("#%/<>?@\\^|").find(c) != std::string_view::npos ||
        (host.front() != '[' && std::string_view("[]:").find(c) != std::string_view::npos))
      return Failure{"bad_url"};
  // A host beyond ASCII stays UTF-8: the HTTP client turns it into its
  // ASCII form itself.
  host = hv::text::ascii_lower(host);
  std::string rest = t.substr(auth_end);
  // The fragment comes off before the "?" is looked for, as a "?" after "#" belongs to the
  // fragment and starts no query.
  const auto hash = rest.find('#');
  std::string fragment = hash == std::string::npos ? "" : rest.substr(hash + 1);
  if (hash != std::string::npos) rest.erase(hash);
  const auto q = rest.find('?');
  std::string path = encode_part(rest.substr(0, q), "/");
  if (path.empty()) path = "/";
  std::string url = scheme + "://" + userinfo + host + (port.empty() ? "" : ":" + port) + path;
  if (q != std::string::npos) url += "?" + encode_part(rest.substr(q + 1), "/?");
  if (hash != std::string::npos) url += "#" + encode_part(fragment, "/?");
  return url;
}

hv::json::Result<std::string> fetch_feed_bytes(const std::string& url, const std::string& proxy, std::size_t cap) {
  auto parsed = parse_http_url(url);
  if (!parsed) return Failure{parsed.error()};
  hv::http::Client client = feed_http_client(proxy);
  hv::http::Request req;
  req.url = *parsed;
  std::string body;
  long bad_status = 0;
  bool too_large = false;
  // The callback can only answer true or false, so the reason for a refusal is left in bad_status
  // or too_large for the checks after send.
  req.on_data = [&](const hv::http::Response& head, std::string_view chunk) {
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status;
      return false;
    }
    if (auto len = head.content_length(); len && *len > cap) {
      too_large = true;
      return false;
    }
    // The announced length may be missing or too low, so the bytes are counted as well; a body of
    // exactly cap bytes still passes.
    if (body.size() + chunk.size() > cap) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  hv::http::Result r = client.send(req);
  // Covers a response whose status the callback never saw, such as one without a body.
  if (r && (r.response().status < 200 || r.response().status > 299)) bad_status = r.response().status;
  // The callback's reasons are looked at before the client's own error, so a refused transfer is
  // reported as "http_404" or "too_large" and not as a broken one.
  if (bad_status != 0) return Failure{"http_" + std::to_string(bad_status)};
  if (too_large) return Failure{"too_large"};
  if (!r) return Failure{r.error().message};
  return body;
}

hv::json::Result<hv::records::Feed> feed_read(const std::string& url, const std::string& proxy) {
  auto bytes = fetch_feed_bytes(url, proxy, kFeedCap);
  if (!bytes) return Failure{bytes.error()};
  auto doc = parse_feed_document(decode_feed_text(*bytes));
  if (!doc) return Failure{doc.error()};
  return to_record(*doc);
}

hv::json::Result<hv::records::FetchedTorrent> feed_torrent(const std::string& url, const std::string& proxy,
                                                           const hv::app_dir::DirResult& cache) {
  auto bytes = fetch_feed_bytes(url, proxy, kTorrentCap);
  if (!bytes) return Failure{bytes.error()};
  auto stored = hv::torrent::store_downloaded_torrent(cache, *bytes);
  if (!stored) return Failure{stored.error()};
  return hv::records::FetchedTorrent{stored->info_hash, stored->name};
}

}  // namespace hv::feeds
