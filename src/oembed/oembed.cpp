/*
 * Looks up a video link's title by asking the matching site's oEmbed endpoint over HTTP.
 * oembed_title lets endpoint_for choose the address from the link's host, sends the link along as
 * a parameter and takes the title out of the JSON reply. Each step that fails ends the lookup with
 * an empty result.
 */
#include "src/oembed/oembed.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/text/text.h"
#include "src/media/util/stream.h"

namespace hv::oembed {

Endpoints Endpoints::from_environment() {
  Endpoints e;
  if (const char* v = std::getenv("HV_OEMBED_YOUTUBE"); v && *v) e.youtube = v;
  if (const char* v = std::getenv("HV_OEMBED_VIMEO"); v && *v) e.vimeo = v;
  return e;
}

std::optional<std::string> endpoint_for(const std::string& url, const Endpoints& endpoints) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  // A parsed URL's host is already lower-case, so "WWW." goes too.
  std::string host = hv::text::ascii_lower(parsed->host_name());
  if (host.empty()) return std::nullopt;
  while (host.rfind("www.", 0) == 0) host.erase(0, 4);
  // Whole hosts are compared, so a name that merely ends in "youtube.com" is not accepted.
  if (host == "youtube.com" || host == "m.youtube.com" || host == "music.youtube.com" || host == "youtu.be")
    return endpoints.youtube;
  if (host == "vimeo.com" || host == "player.vimeo.com") return endpoints.vimeo;
  return std::nullopt;
}

std::optional<std::string> oembed_title(const std::string& url, const Endpoints& endpoints) {
  std::optional<std::string> endpoint = endpoint_for(url, endpoints);
  if (!endpoint) return std::nullopt;
  hv::http::ClientOptions o;
  o.user_agent = "Halvane";
  o.total_timeout = endpoints.timeout;
  o.env_proxies = hv::http::proxies_from_environment();
  // Limits the reply to 1 MiB.
  o.max_body_bytes = 1u << 20;
  hv::http::Client client(o);
  // An endpoint that already has a query is extended with "&". The link is encoded so that its own
  // "?" and "&" stay inside the url parameter.
  std::string target = *endpoint + (endpoint->find('?') == std::string::npos ? "?" : "&") +
                       "url=" + hv::media::percent_encode_component(url) + "&format=json";
  hv::http::Result r = client.get(target);
  if (!r) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and fails the
  // next test.
  nlohmann::json j = nlohmann::json::parse(r.response().body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto t = j.find("title");
  if (t == j.end() || !t->is_string()) return std::nullopt;
  std::string title(hv::text::trim_unicode(t->get_ref<const std::string&>()));
  // A title of nothing but white space counts as none.
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace hv::oembed
