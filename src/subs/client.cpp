/*
 * Builds the requests to the subtitle service and turns each answer into JSON or a failure record.
 * Settings come from the environment and the program's folders, and the key from the user's file
 * or the settings. The public request functions assemble a URL and headers and pass them to one
 * send helper, which decodes the body, parses it and sorts it by status. A base named by a session
 * is checked against the service's domain and the configured host before a token goes to it.
 */
#include "src/subs/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>

#include "base/app_dir/app_dir.h"
#include "base/fs/atomic_file.h"
#include "base/http/client.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/collections/json_lists.h"

namespace hv::subs {
namespace {

using Json = nlohmann::json;

// An unset variable and a blank one both read as empty, so callers need a single test.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(hv::text::trim_unicode(v)) : std::string();
}

bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Empty when the URL does not parse or has no authority. trusted_base rejects an empty host before
// it compares, so two empty hosts never count as a match.
std::string host_of(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || !u->has_authority()) return {};
  return hv::text::ascii_lower(u->encoded_host());
}

hv::http::Client client_for(const Settings& s, std::size_t cap) {
  hv::http::ClientOptions o;
  o.user_agent = s.user_agent;
  o.total_timeout = s.timeout;
  o.env_proxies = hv::http::proxies_from_environment();
  o.max_body_bytes = cap;
  return hv::http::Client(o);
}

std::vector<hv::http::Header> api_headers(const Settings& s, const std::string& key) {
  return {{"Api-Key", key}, {"User-Agent", s.user_agent}, {"Accept", "application/json"}};
}

// A success status with a body that is not JSON, even an empty one, becomes a failure with status
// 0. Callers then treat it like no reply: relogin, for one, reports unreachable and the session is
// kept.
Outcome send(const Settings& s, hv::http::Request req) {
  hv::http::Client client = client_for(s, s.reply_cap);
  hv::http::Result r = client.send(req);
  if (!r) return failure_without_body(r.error().message);
  const hv::http::Response& resp = r.response();
  std::string text = decode_body(resp.body, resp.header("Content-Type"));
  const auto status = static_cast<std::uint16_t>(resp.status);
  if (resp.status >= 200 && resp.status <= 299) {
    try {
      return Json::parse(text);
    } catch (const Json::exception& e) {
      return failure_without_body(e.what());
    }
  }
  RequestFailure f = reply_failure(status, text);
  // Moved only after reply_failure has read the text. account looks for counts in this body.
  f.body = std::move(text);
  return f;
}

}  // namespace

Settings Settings::from_environment() {
  Settings s;
  // Trailing slashes go because each request path brings its own: a base ending in "/api/v1//" is
  // kept as ending in "/api/v1".
  if (std::string b = env_text("HV_SUBS_BASE"); !b.empty()) s.base = b;
  while (!s.base.empty() && s.base.back() == '/') s.base.pop_back();
  s.key = env_text("HV_SUBS_API_KEY");
  if (auto d = hv::app_dir::app_dir(hv::app_dir::Kind::data); d.ok()) s.data_dir = *d.path;
  if (auto c = hv::app_dir::app_dir(hv::app_dir::Kind::cache); c.ok()) s.cache_dir = *c.path;
  s.user_agent = std::string("Halvane v") + HV_APP_VERSION;
  return s;
}

std::optional<std::string> api_key(const Settings& s) {
  // The user's own key file overrides the configured key.
  if (!s.data_dir.empty()) {
    std::string file;
    // read_file returns an error, so the negation means it succeeded. A missing or blank file
    // falls through to the configured key.
    if (!hv::fs::read_file(s.data_dir / kKeyFile, file)) {
      std::string k(hv::text::trim_unicode(file));
      if (!k.empty()) return k;
    }
  }
  std::string k(hv::text::trim_unicode(s.key));
  if (k.empty()) return std::nullopt;
  return k;
}

std::optional<std::filesystem::path> key_file(const Settings& s) {
  if (s.data_dir.empty()) return std::nullopt;
  return s.data_dir / kKeyFile;
}

bool trusted_base(std::string_view base, const Settings& s) {
  auto u = boost::urls::parse_absolute_uri(base);
  if (!u || !u->has_authority() || u->has_userinfo()) return false;
  // Scheme and host are case-insensitive in a URL while the comparisons below are exact, so both
  // are lowered first.
  const std::string scheme = hv::text::ascii_lower(u->scheme());
  const std::string host = hv::text::ascii_lower(u->encoded_host());
  if (host.empty()) return false;
  if (scheme != "https" && !(scheme == "http" && loopback_host(host))) return false;
  const std::string domain(kServiceDomain);
  // The added dot makes the suffix match whole labels: the domain preceded by "api." passes, but
  // preceded by "my" without a dot it does not.
  if (host == domain || (host.size() > domain.size() && host.ends_with("." + domain))) return true;
  return host == host_of(s.base);
}

std::string base_from_url(std::string_view base_url) {
  std::string b(base_url);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return (b.rfind("http", 0) == 0 ? b : "https://" + b) + "/api/v1";
}

std::string api_base(const std::optional<hv::records::Session>& session, const Settings& s) {
  if (!session || !session->base_url) return s.base;
  // Checked at each use, since a session read from the store may have been accepted under other
  // settings.
  std::string base = base_from_url(*session->base_url);
  // A token goes only where the service itself lives.
  return trusted_base(base, s) ? base : s.base;
}

Outcome post(const Settings& s, const std::string& key, const std::string& base, std::string_view path,
             const Json& body, const std::optional<std::string>& token) {
  hv::http::Request req;
  req.method = "POST";
  req.url = base + std::string(path);
  req.headers = api_headers(s, key);
  req.headers.push_back({"Content-Type", "application/json"});
  if (token) {
    req.headers.push_back({"Authorization", "Bearer " + *token});
    // A redirect could carry the token off the service's host.
    req.follow_redirects = false;
  }
  req.body = body.dump();
  return send(s, std::move(req));
}

Outcome get_with_token(const Settings& s, const std::string& key, const std::string& base, std::string_view path,
                       const std::string& token) {
  hv::http::Request req;
  req.url = base + std::string(path);
  req.headers = api_headers(s, key);
  req.headers.push_back({"Authorization", "Bearer " + token});
  // As in post, a redirect must not take the token to another host.
  req.follow_redirects = false;
  return send(s, std::move(req));
}

Outcome get_subtitles(const Settings& s, const std::string& key,
                      const std::vector<std::pair<std::string, std::string>>& params) {
  const std::string where = s.base + "/subtitles";
  auto parsed = boost::urls::parse_absolute_uri(where);
  if (!parsed) return failure_without_body(parsed.error().message());
  // parsed only views the text of where; this copy owns its text and can grow as parameters are
  // added.
  boost::urls::url u(*parsed);
  auto q = u.params();
  // Appending through the view percent-encodes, so a value such as "a&b" stays one parameter.
  for (const auto& [name, value] : params) q.append({name, value});
  hv::http::Request req;
  req.url = std::string(u.buffer());
  req.headers = api_headers(s, key);
  return send(s, std::move(req));
}

RequestFailure reply_failure(std::uint16_t status, std::string_view body) {
  RequestFailure f;
  f.status = status;
  // Parsed without exceptions, because an error reply may be HTML or empty; then only the status
  // is kept. A message string wins over the errors array, whose texts are joined, as in "a; b".
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return f;
  if (auto m = j.find("message"); m != j.end() && m->is_string()) {
    f.message = std::string(hv::text::trim_unicode(m->get_ref<const std::string&>()));
  } else if (auto e = j.find("errors"); e != j.end() && e->is_array()) {
    for (std::string_view item : hv::collections::collect_json_strings(*e)) {
      if (!f.message.empty()) f.message += "; ";
      f.message += item;
    }
  }
  if (auto r = j.find("reset_time"); r != j.end() && r->is_string())
    f.reset = std::string(hv::text::trim_unicode(r->get_ref<const std::string&>()));
  return f;
}

std::string failure_text(const RequestFailure& f) {
  // A failure without an HTTP reply shows its zero, as in "0: timed out".
  std::string t = std::to_string(f.status);
  if (!f.message.empty()) t += ": " + f.message;
  return t;
}

std::optional<std::int64_t> int64_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, and is_number_integer holds for those
  // too, so this branch comes first to check the range. 9223372036854775808 is one too large and
  // gives nothing, as does a fraction such as 5.0.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string decode_body(std::string_view body, const std::string* content_type) {
  std::string charset;
  if (content_type) {
    std::string ct = hv::text::ascii_lower(*content_type);
    if (auto at = ct.find("charset="); at != std::string::npos) {
      // 8 is the length of "charset=". From a type ending in charset="UTF-8"; x=1 the steps below
      // cut at the semicolon and strip the quotes, leaving utf-8.
      charset = ct.substr(at + 8);
      if (auto end = charset.find(';'); end != std::string::npos) charset.resize(end);
      charset = std::string(hv::text::trim(charset));
      if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") {
    std::string out;
    // In Latin-1 a byte's value is its code point: 0xE9 becomes U+00E9, two bytes in UTF-8.
    for (unsigned char c : body) hv::utf8::append(out, c);
    return out;
  }
  if (charset == "utf-16le" || charset == "utf-16be" || charset == "utf-16") {
    // Plain utf-16 is handled like utf-16le. A body that does not convert falls through to the
    // UTF-8 reading, which also serves any other charset.
    if (auto t = hv::utf8::from_utf16(body, charset != "utf-16be")) return *t;
  }
  // A byte that is not UTF-8 reads as U+FFFD: it must not fail the reply.
  return hv::utf8::lossy(body);
}

}  // namespace hv::subs
