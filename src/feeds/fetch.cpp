#include <boost/url/parse.hpp>

#include <chrono>

#include "src/feeds/feeds.h"
#include "base/http/client.h"
#include "base/text/text.h"
#include "src/torrent/dirs/dirs.h"

namespace hv::feeds {
using hv::json::Failure;

namespace {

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

hv::json::Result<std::string> parse_http_url(std::string_view text) {
  std::string_view t = hv::text::trim(text);
  auto u = boost::urls::parse_absolute_uri(t);
  if (!u) return Failure{"bad_url"};
  const std::string scheme = hv::text::ascii_lower(u->scheme());
  if ((scheme != "http" && scheme != "https") || !u->has_authority() || u->host().empty()) return Failure{"bad_url"};
  return std::string(t);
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
  req.on_data = [&](const hv::http::Response& head, std::string_view chunk) {
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status;
      return false;
    }
    if (auto len = head.content_length(); len && *len > cap) {
      too_large = true;
      return false;
    }
    if (body.size() + chunk.size() > cap) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  hv::http::Result r = client.send(req);
  if (r && (r.response().status < 200 || r.response().status > 299)) bad_status = r.response().status;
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
