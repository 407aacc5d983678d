/*
 * Reads the release record, decides whether it is newer than the running version and fetches the
 * payload it points to. make_updater refuses unusable settings before it constructs an Updater, so
 * check and download can rely on a parsed key and a readable current version. check fills a
 * Release from the entry of the updater's target, and the caller passes that Release to download,
 * which returns the body only after verify_signature accepts it. Neither method changes the
 * updater's own fields.
 */
#include "src/update/check/updater.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/http/profiles.h"
#include "src/records/update.h"
#include "src/release_keys/release_keys.h"
#include "base/names/platform_names.h"

namespace hv::updater {
namespace {

using hv::json::Failure;

// Drops one letter at most: "v1.2.0" becomes "1.2.0", and "vv1" becomes "v1".
std::string_view strip_v(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return v;
}

bool loopback_host(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.rfind("[::1]", 0) == 0) return true;
  std::string_view host = rest.substr(0, rest.find(':'));
  return host == "localhost" || host.rfind("127.", 0) == 0;
}

hv::http::ClientOptions client_options() {
  hv::http::ClientOptions o;
  o.user_agent = hv::http::app_user_agent();
  o.env_proxies = hv::http::proxies_from_environment();
  o.max_body_bytes = kMaxPayloadBytes;
  return o;
}

}  // namespace

Settings Settings::from_environment() {
  Settings s;
  s.public_key = std::string(hv::release_keys::update_key());
  if (const char* v = std::getenv("HV_UPDATE_ENDPOINT"); v && *v) s.endpoint = v;
  if (const char* v = std::getenv("HV_UPDATE_PUBKEY"); v && *v) s.public_key = v;
  s.current_version = HV_APP_VERSION;
  s.default_target = std::string(hv::platform::kUpdaterTargets[1]);
  return s;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = hv::records::announce_version_parse(strip_v(a));
  auto vb = hv::records::announce_version_parse(strip_v(b));
  if (!va || !vb) return std::nullopt;
  return hv::records::announce_version_cmp(*va, *vb);
}

Updater::Updater(Settings s, std::string target, PublicKey key)
    : settings_(std::move(s)), target_(std::move(target)), key_(key), client_(client_options()) {}

hv::json::Result<Updater> make_updater(const Settings& settings, std::optional<std::string_view> target) {
  // A target that is given but empty is refused below and not replaced by the default entry.
  std::string key_name = std::string(target ? *target : std::string_view(settings.default_target));
  if (key_name.empty()) return Failure{"the updater has no target"};
  const std::string& ep = settings.endpoint;
  const bool https = ep.rfind("https://", 0) == 0;
  const bool local_http = ep.rfind("http://", 0) == 0 && loopback_host(ep);
  if (!https && !local_http) return Failure{"the update endpoint must be an https URL: " + ep};
  if (settings.public_key.empty()) return Failure{"the updater has no public key configured"};
  auto key = parse_public_key(settings.public_key);
  if (!key) return Failure{"invalid updater public key: " + key.error()};
  // Checked here so that a failed comparison in check can only come from the record's version,
  // which is what its message says.
  if (!hv::records::announce_version_parse(strip_v(settings.current_version)))
    return Failure{"the running version cannot be compared: " + settings.current_version};
  return Updater(settings, std::move(key_name), *key);
}

CheckResult Updater::check() const {
  hv::http::Request req;
  req.url = settings_.endpoint;
  req.headers.push_back({"Accept", "application/json"});
  req.timeout = std::chrono::seconds(30);
  // The record gets a limit of 1 MiB, against the 1 GiB that client_options sets for payloads.
  req.max_body_bytes = kMaxRecordBytes;
  hv::http::Result r = client_.send(req);
  if (!r) return {std::nullopt, "the release endpoint cannot be reached: " + r.error().message};
  const hv::http::Response& resp = r.response();
  if (resp.status < 200 || resp.status > 299)
    return {std::nullopt, "the release endpoint answered with status " + std::to_string(resp.status)};
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value that
  // the next line tests.
  nlohmann::json rec = nlohmann::json::parse(resp.body, nullptr, false);
  if (rec.is_discarded() || !rec.is_object()) return {std::nullopt, "the release record is not a JSON object"};
  // A missing key and a value that is not a string both read as nothing. For notes and pub_date
  // that is accepted, while for version, url and signature it ends the check with an error.
  auto text = [&](const nlohmann::json& o, const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> version = text(rec, "version");
  if (!version) return {std::nullopt, "the release record has no version"};
  std::optional<int> cmp = compare_versions(*version, settings_.current_version);
  if (!cmp) return {std::nullopt, "the release record's version cannot be read: " + *version};
  // An equal or older version ends here with neither release nor error. This comes before the
  // platforms are read, so such a record needs no entry for this target.
  if (*cmp <= 0) return {};
  Release rel;
  // Stored without the "v", because staging compares this text for equality with the version in
  // the payload's manifest.
  rel.version = std::string(strip_v(*version));
  rel.notes = text(rec, "notes");
  rel.pub_date = text(rec, "pub_date");
  rel.target = target_;
  auto platforms = rec.find("platforms");
  if (platforms == rec.end() || !platforms->is_object())
    return {std::nullopt, "the release record has no platforms"};
  auto entry = platforms->find(target_);
  if (entry == platforms->end() || !entry->is_object())
    return {std::nullopt, "the release record has no entry for " + target_};
  std::optional<std::string> url = text(*entry, "url");
  std::optional<std::string> sig = text(*entry, "signature");
  if (!url || !sig) return {std::nullopt, "the entry for " + target_ + " has no url or signature"};
  rel.url = std::move(*url);
  rel.signature = std::move(*sig);
  return {std::move(rel), std::nullopt};
}

hv::json::Result<std::string> Updater::download(const Release& release, const ChunkCallback& on_chunk) const {
  hv::http::Request req;
  req.url = release.url;
  req.headers.push_back({"Accept", "application/octet-stream"});
  std::string body;
  long bad_status = 0;
  // The status is tested on each chunk, so the body of an error page is never added to the payload
  // or counted as progress. The status is kept outside the callback for the message after the
  // transfer.
  req.on_data = [&](const hv::http::Response& head, std::string_view chunk) {
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status;
      return false;
    }
    body.append(chunk);
    if (on_chunk) on_chunk(chunk.size(), head.content_length());
    return true;
  };
  hv::http::Result r = client_.send(req);
  // Covers an error status whose answer delivered no chunk to the callback.
  if (r && (r.response().status < 200 || r.response().status > 299)) bad_status = r.response().status;
  // Tested before `r`, so that a transfer stopped by the callback is reported with its HTTP
  // status.
  if (bad_status != 0) return Failure{"Download request failed with status: " + std::to_string(bad_status)};
  if (!r) return Failure{r.error().message};
  // The signature covers the whole body, so it can only be checked once everything is in memory.
  // Until then `on_chunk` has reported sizes of bytes that are not yet verified.
  if (std::string err = verify_signature(key_, body, release.signature); !err.empty()) return Failure{err};
  return body;
}

}  // namespace hv::updater
