#include "src/catalog/torrent.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text/text.h"
#include "src/catalog/fetch.h"
#include "src/catalog/indexer.h"
#include "src/catalog/text.h"

namespace hv::catalog {

using hv::Failure;

namespace {
bool http_scheme(const boost::urls::url_view& u) {
  const std::string s = hv::text::ascii_lower(u.scheme());
  return s == "http" || s == "https";
}

const std::string* header_of(const Fetched& f, std::string_view name) {
  for (const auto& h : f.headers)
    if (hv::text::iequals(h.name, name)) return &h.value;
  return nullptr;
}
}  // namespace

hv::Result<hv::records::CatalogTorrent> catalog_torrent(std::string_view url_text, const TorrentStore& store,
                                                        const hv::http::Client& client) {
  auto first = boost::urls::parse_absolute_uri(trim(url_text));
  if (!first) return Failure{"bad_url"};
  boost::urls::url current(*first);
  Fetched f;
  for (int made = 0;; ++made) {
    if (made == kTorrentRequests) return Failure{"bad_url"};
    if (!http_scheme(current)) return Failure{"bad_url"};
    FetchOptions o;
    o.cap = kTorrentFileCap;
    o.stop_on_bad_status = true;
    f = fetch(client, std::string(current.buffer()), o);
    if (f.outcome == Fetched::Outcome::send_failed || f.outcome == Fetched::Outcome::read_failed)
      return Failure{"indexer_unreachable"};
    if (f.outcome == Fetched::Outcome::too_large) return Failure{"too_large"};
    if (f.status >= 300 && f.status <= 399) {
      const std::string* location = header_of(f, "Location");
      if (!location) return Failure{"bad_url"};
      for (unsigned char c : *location)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return Failure{"bad_url"};
      if (location->rfind("magnet:", 0) == 0) {
        hv::records::CatalogTorrent out;
        out.magnet = *location;
        return out;
      }
      auto ref = boost::urls::parse_uri_reference(*location);
      if (!ref) return Failure{"bad_url"};
      boost::urls::url next;
      if (!boost::urls::resolve(current, *ref, next)) return Failure{"bad_url"};
      current = std::move(next);
      continue;
    }
    if (auto err = indexer_status_error(f.status)) return Failure{*err};
    break;
  }
  auto stored = store(f.body);
  if (!stored) return Failure{stored.error()};
  hv::records::CatalogTorrent out;
  out.info_hash = stored->info_hash;
  out.name = stored->name;
  return out;
}

}  // namespace hv::catalog
