/*
 * Downloads a signed feed, verifies it, keeps the accepted copy on disk and turns its matching
 * entries into an AnnounceView. announce_fetch goes through fetch_pair and fetch_job,
 * announce_cached through state_read and load_verified; both reach verify_feed, then take_draw,
 * then select_entries, so entries come only from a document that has just passed. The State from
 * state.json links the calls: the last accepted serial per feed URL, the URL of the cached pair
 * and the draw. Media goes separately: announce_media checks the host before fetch_media
 * downloads.
 */
#include "src/announce/announce.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>

#include "base/text/text.h"
#include "src/collections/lists.h"
#include "base/digest/digest.h"
#include "base/http/client.h"
#include "src/logs/native_log.h"
#include "src/release_keys/release_keys.h"
#include "base/fs/atomic_file.h"
#include "base/log/log.h"
#include "base/names/platform_names.h"
#include "base/utf8/utf8.h"

namespace hv::announce {
namespace {

using hv::records::AnnounceView;
using hv::records::State;
using Json = nlohmann::json;

void say(const std::string& message) {
  if (hv::logs::verbose_logging()) hv::log::line("announce", message);
}

// The digest argument stays null because Ed25519 does its own hashing, and EVP_DigestVerify takes
// the whole message at once. Comparing with 1 matters: OpenSSL returns 0 for a mismatch and may
// return a negative value for an error.
bool ed25519_ok(const Key& key, const std::vector<std::uint8_t>& sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

// The flag separates a feed that failed verification from having nothing to show; only the Refused
// branch of fetch_job sets it.
AnnounceView empty_view(bool refused = false) {
  AnnounceView v;
  v.refused = refused;
  return v;
}

std::string http_status_text(long status) { return "HTTP " + hv::http::status_line_text(status); }

// Bytes; nothing for 404; or the reason.
struct Got {
  std::optional<std::string> body;
  bool absent = false;
  std::string reason;
};
// Returns at most cap + 1 bytes. With a cap of 262144, a body of 262145 bytes means the source was
// longer, and the caller has to compare the size itself, as verify_feed and fetch_media do. Only a
// declared length above the cap is reported here.
Got get_capped(const hv::http::Client& client, const std::string& url, std::size_t cap, bool follow = true) {
  hv::http::Request req;
  req.url = url;
  req.follow_redirects = follow;
  std::string body;
  long status = 0;
  bool too_large = false;
  req.on_data = [&](const hv::http::Response& head, std::string_view chunk) {
    status = head.status;
    // Stops at the first chunk of an error answer, so its page never lands in body; status lives
    // outside the lambda and still gives the reason afterwards.
    if (status < 200 || status > 299) return false;
    if (auto len = head.content_length(); len && *len > cap) {
      too_large = true;
      return false;
    }
    // A body without a declared length is read a little past the cap, so
    // the check can tell it is too large.
    if (body.size() + chunk.size() > cap + 1) {
      body.append(chunk.substr(0, cap + 1 - body.size()));
      return false;
    }
    body.append(chunk);
    return true;
  };
  hv::http::Result r = client.send(req);
  if (r) status = r.response().status;
  if (too_large) return {std::nullopt, false, "too large"};
  if (status == 404) return {std::nullopt, true, ""};
  if (status != 0 && (status < 200 || status > 299)) return {std::nullopt, false, http_status_text(status)};
  // When body holds cap + 1 bytes the callback ended the transfer itself, so a failed send is
  // expected and the body is passed on. With fewer bytes the failure is real and the partial body
  // is dropped.
  if (!r && body.size() <= cap) return {std::nullopt, false, r.error().message};
  return {std::move(body), false, ""};
}

hv::http::Client client_with(std::chrono::seconds timeout) {
  hv::http::ClientOptions o;
  o.user_agent = std::string("Halvane/") + HV_APP_VERSION;
  o.total_timeout = timeout;
  o.env_proxies = hv::http::proxies_from_environment();
  return hv::http::Client(o);
}

// Leaves serials and draw alone, so an older feed is still recognised afterwards. Removal errors
// are ignored: once cached_from is reset, load_verified no longer looks at files that remain.
void drop_cached(const fs::path& folder, State& state) {
  std::error_code ec;
  fs::remove(folder / "feed.json", ec);
  fs::remove(folder / "feed.json.sig", ec);
  state.cached_from.reset();
  state_write(folder, state);
}

// Keyed by feed URL, so the serials of one feed are not compared with those of another.
std::optional<std::uint64_t> prior_of(const State& s, const std::string& url) {
  auto it = s.serials.find(url);
  if (it == s.serials.end()) return std::nullopt;
  return it->second;
}

// Anything that does not fit a signed 64-bit integer counts as 0: a missing key, 1.5, "5" or
// 9223372036854775808. A negative priority is kept and sorts below entries that give none.
std::int64_t priority_of(const Json& e) {
  auto it = e.find("priority");
  if (it == e.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    std::uint64_t u = it->get<std::uint64_t>();
    return u <= std::uint64_t(INT64_MAX) ? std::int64_t(u) : 0;
  }
  return 0;
}

}  // namespace

// HV_ANNOUNCE_KEYS replaces the build's keys and must hold key-file text, not the comma-separated
// form key_file_of takes. A variable set to nothing counts as unset.
Settings Settings::from_environment() {
  Settings s;
  s.key_file = key_file_of(hv::release_keys::announce_keys());
  if (const char* v = std::getenv("HV_ANNOUNCE_FEED"); v && *v) s.feed_url = v;
  if (const char* v = std::getenv("HV_ANNOUNCE_MEDIA_DOMAIN"); v && *v) s.media_domain = v;
  if (const char* v = std::getenv("HV_ANNOUNCE_KEYS"); v && *v) s.key_file = v;
  s.version = HV_APP_VERSION;
  return s;
}

std::string key_file_of(std::string_view keys) {
  Json live = Json::array();
  // Blank items are skipped, so "a, ,b," gives ["a","b"]. Without a further comma, substr takes
  // the remainder and rest becomes empty, which ends the loop.
  for (std::string_view rest = keys; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string_view one = hv::text::trim(rest.substr(0, comma));
    if (!one.empty()) live.push_back(std::string(one));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return Json{{"live", live}, {"test", ""}}.dump();
}

// An unreadable key file gives an empty list, which channel_set takes as no channel and
// verify_feed as a failed signature.
std::vector<Key> trusted_keys(std::string_view key_file) {
  auto kf = hv::records::read_key_file(key_file);
  if (!kf) return {};
  return hv::collections::decode_signing_keys(kf->live);
}

// The order of checks matters: size, then the signature over the exact bytes, then parsing, so the
// JSON parser never sees text no given key signed. The verdict starts as Refused, so an early
// return only has to set the reason.
Verdict verify_feed(std::string_view feed, std::string_view signature, const std::vector<Key>& keys,
                    std::optional<std::uint64_t> prior) {
  Verdict v;
  if (feed.size() > kMaxFeedBytes) {
    v.reason = "too large";
    return v;
  }
  std::vector<std::uint8_t> sig;
  if (!hv::collections::decode_base64(hv::text::trim(signature), sig) || sig.size() != 64 || keys.empty() ||
      std::none_of(keys.begin(), keys.end(), [&](const Key& k) { return ed25519_ok(k, sig, feed); })) {
    v.reason = "signature";
    return v;
  }
  // A byte-order mark is not JSON.
  Json doc = feed.substr(0, 3) == "\xEF\xBB\xBF" ? Json(Json::value_t::discarded) : Json::parse(feed, nullptr, false);
  // nlohmann would skip a leading byte-order mark, so that case was forced to discarded and ends
  // here with text that does not parse.
  if (doc.is_discarded()) {
    v.reason = "not json";
    return v;
  }
  auto format = doc.is_object() ? doc.find("format") : doc.end();
  // The type counts as well as the value: 1.0, "1" and true are all refused.
  if (!doc.is_object() || format == doc.end() || !format->is_number_unsigned() || format->get<std::uint64_t>() != 1) {
    v.reason = "format";
    return v;
  }
  auto serial = doc.find("serial");
  if (serial == doc.end() || !serial->is_number_unsigned() || serial->get<std::uint64_t>() == 0) {
    v.reason = "serial";
    return v;
  }
  auto entries = doc.find("entries");
  if (entries == doc.end() || !entries->is_array()) {
    v.reason = "entries";
    return v;
  }
  v.serial = serial->get<std::uint64_t>();
  // An equal serial passes, so the same feed can be fetched or loaded again. With prior 7, serial
  // 7 is accepted and 6 is older.
  if (prior && v.serial < *prior) {
    v.kind = Verdict::Kind::OlderSerial;
    v.prior = *prior;
    return v;
  }
  v.kind = Verdict::Kind::Accepted;
  v.document = std::string(feed);
  return v;
}

State state_read(const fs::path& folder) {
  std::string text;
  if (hv::fs::read_file(folder / "state.json", text, 1u << 20)) return {};
  auto s = hv::records::read_state(text);
  return s ? *s : State{};
}

// The write result is dropped: callers carry on with the State in memory even if the file was not
// updated.
void state_write(const fs::path& folder, const State& state) {
  (void)hv::fs::write_file_atomic(folder / "state.json", hv::records::write_state(state));
}

double take_draw(const fs::path& folder, State& state) {
  // A stored draw outside the range, or a NaN, which fails both comparisons, is replaced by a new
  // one.
  if (state.draw && *state.draw >= 0 && *state.draw < 100) return *state.draw;
  std::random_device rd;
  std::mt19937_64 gen((std::uint64_t(rd()) << 32) ^ rd());
  double d = std::uniform_real_distribution<double>(0.0, 1.0)(gen) * 100.0;
  // The distribution can round up to its upper bound; 100 would fail the reuse check above, so it
  // becomes 0.
  if (d >= 100) d = 0;
  state.draw = d;
  state_write(folder, state);
  return d;
}

namespace {

// Skips one JSON value of a document already known to be valid; `at` ends
// just past it.
void skip_value(std::string_view t, std::size_t& at) {
  auto space = [&] {
    while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\n' || t[at] == '\r')) ++at;
  };
  space();
  if (at >= t.size()) return;
  if (t[at] == '"') {
    // A backslash also steps over the character after it, so an escaped quote does not end the
    // string.
    for (++at; at < t.size() && t[at] != '"'; ++at)
      if (t[at] == '\\') ++at;
    ++at;
    return;
  }
  if (t[at] == '{' || t[at] == '[') {
    // One counter serves braces and brackets, which is enough in a valid document. In {"a":["}"]}
    // the depth goes 1, 2, 1, 0; the brace inside the string is not counted.
    int depth = 0;
    for (; at < t.size(); ++at) {
      const char c = t[at];
      if (c == '"') {
        // The call ends just past the closing quote; stepping back cancels the loop's own
        // increment, which could otherwise jump over a closing bracket.
        skip_value(t, at);
        --at;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++at;
        return;
      }
    }
    return;
  }
  while (at < t.size() && t[at] != ',' && t[at] != '}' && t[at] != ']' && t[at] != ' ' && t[at] != '\t' &&
         t[at] != '\n' && t[at] != '\r')
    ++at;
}

// The elements of the top-level "entries" array as they are written in the
// document (the last "entries" when the key repeats, as the parser keeps).
std::vector<std::string_view> entry_texts(std::string_view t) {
  // The views point into the caller's text, which must outlive them; select_entries copies those
  // it keeps.
  std::vector<std::string_view> out;
  std::size_t at = t.find('{');
  if (at == std::string_view::npos) return out;
  ++at;
  auto space = [&] {
    while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\n' || t[at] == '\r' || t[at] == ','))
      ++at;
  };
  for (;;) {
    space();
    if (at >= t.size() || t[at] != '"') return out;
    const std::size_t key_from = at;
    skip_value(t, at);
    const Json key = Json::parse(t.substr(key_from, at - key_from), nullptr, false);
    at = t.find(':', at);
    if (at == std::string_view::npos) return out;
    ++at;
    while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\n' || t[at] == '\r')) ++at;
    if (key.is_string() && key.get_ref<const std::string&>() == "entries" && at < t.size() && t[at] == '[') {
      out.clear();
      ++at;
      for (;;) {
        space();
        if (at >= t.size() || t[at] == ']') break;
        const std::size_t from = at;
        skip_value(t, at);
        out.push_back(t.substr(from, at - from));
      }
      ++at;
    } else {
      // Skipping the value whole keeps the walk at the top level, so an "entries" key nested in
      // another object is not considered.
      skip_value(t, at);
    }
  }
}

}  // namespace

AnnounceView select_entries(const std::string& document, std::uint64_t serial, const std::string& feed_url,
                            double draw, const Settings& settings) {
  hv::records::AnnounceContext ctx;
  ctx.version = hv::records::announce_version_parse(settings.version) ? settings.version : "0.0.0";
  ctx.player = "v1";
  ctx.platform = std::string(hv::platform::kPlatformName);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which is raised to 0.
  ctx.now = std::max<std::int64_t>(now.count(), 0);
  ctx.draw = draw;
  ctx.halvane2_installed = settings.other_product_installed;
  Json doc = Json::parse(document, nullptr, false);
  // Kept entries reach the interface as written in the feed.
  const std::vector<std::string_view> texts = entry_texts(document);
  std::vector<std::pair<const Json*, std::size_t>> kept;
  if (doc.is_object() && doc.contains("entries") && doc["entries"].is_array()) {
    // The index counts entries that do not match too, so it still points into texts after
    // filtering and sorting. The pointers in kept refer into doc, which must stay unchanged until
    // the view is built.
    std::size_t i = 0;
    for (const Json& e : doc["entries"]) {
      if (hv::records::announce_entry_matches(e, ctx)) kept.emplace_back(&e, i);
      ++i;
    }
  }
  // Stability keeps feed order among equals: priorities 0, 5, 0 come out as indexes 1, 0, 2.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return priority_of(*a.first) > priority_of(*b.first); });
  AnnounceView v;
  v.serial = serial;
  v.base = feed_url;
  for (const auto& [e, i] : kept) {
    // If the two counts differ, an index could name the wrong slice, so the parsed value is used
    // instead. That one no longer has its keys in written order, as nlohmann sorts them.
    if (texts.size() == doc["entries"].size())
      v.entries.push_back(hv::json::Raw{std::string(texts[i])});
    else
      v.entries.push_back(hv::json::Raw::from(*e));
  }
  return v;
}

Download fetch_pair(const Settings& settings) {
  hv::http::Client client = client_with(std::chrono::seconds(10));
  const std::string sig_url = settings.feed_url + ".sig";
  // Both requests at once; both are awaited.
  auto sig_job = std::async(std::launch::async, [&] { return get_capped(client, sig_url, kMaxFeedBytes); });
  Got feed = get_capped(client, settings.feed_url, kMaxFeedBytes);
  // The job borrows client and sig_url. A future from std::async waits in its destructor, so an
  // exception during the feed download cannot leave the thread using them after they are gone.
  Got sig = sig_job.get();
  Download d;
  // The feed's outcome is judged before the signature's. A missing signature counts as Fetched
  // with both texts empty, which verify_feed refuses; a signature that failed to download stays
  // Unreachable, so fetch_job can fall back to the cached copy.
  if (!feed.body && !feed.absent) {
    d.reason = feed.reason;
  } else if (feed.absent) {
    d.kind = Download::Kind::NoFeed;
  } else if (!sig.body && !sig.absent) {
    d.reason = sig.reason;
  } else if (sig.absent) {
    d.kind = Download::Kind::Fetched;
  } else {
    d.kind = Download::Kind::Fetched;
    d.feed = std::move(*feed.body);
    d.signature = hv::utf8::lossy(*sig.body);
  }
  return d;
}

AnnounceView load_verified(const fs::path& folder, State& state, const Settings& settings) {
  // An unset cached_from also differs from the URL and ends here. A copy from another feed is not
  // shown, but its files stay.
  if (state.cached_from != settings.feed_url) return empty_view();
  std::string feed, sig;
  if (hv::fs::read_file(folder / "feed.json", feed, kMaxFeedBytes + 1) ||
      hv::fs::read_file(folder / "feed.json.sig", sig, kMaxFeedBytes))
    return empty_view();
  Verdict v = verify_feed(feed, hv::utf8::lossy(sig), trusted_keys(settings.key_file), prior_of(state, settings.feed_url));
  // A pair that no longer passes, for example because its key left the trusted list, is deleted,
  // not tried again at the next load.
  if (v.kind != Verdict::Kind::Accepted) {
    drop_cached(folder, state);
    return empty_view();
  }
  double draw = take_draw(folder, state);
  return select_entries(v.document, v.serial, settings.feed_url, draw, settings);
}

// Unreachable and OlderSerial fall back to the cached pair, while NoFeed and Refused delete it.
AnnounceView fetch_job(const std::optional<fs::path>& folder, const Settings& settings, const Download& download) {
  if (!folder) return empty_view();
  State state = state_read(*folder);
  if (download.kind == Download::Kind::NoFeed) {
    say("no feed published");
    drop_cached(*folder, state);
    return empty_view();
  }
  if (download.kind == Download::Kind::Unreachable) {
    say("not reached (" + download.reason + "); using what was verified before");
    return load_verified(*folder, state, settings);
  }
  Verdict v = verify_feed(download.feed, download.signature, trusted_keys(settings.key_file),
                          prior_of(state, settings.feed_url));
  if (v.kind == Verdict::Kind::Refused) {
    // A download the keys refuse may be a tampered feed: always said.
    hv::log::line("announce", "refused (" + v.reason + "); nothing is drawn");
    drop_cached(*folder, state);
    return empty_view(true);
  }
  if (v.kind == Verdict::Kind::OlderSerial) {
    say("refused serial " + std::to_string(v.serial) + ": " + std::to_string(v.prior) + " was verified before");
    return load_verified(*folder, state, settings);
  }
  // The signature is written only if the feed was. If either write fails, cached_from is reset
  // below so the pair is not loaded later, yet the entries are still shown from the download in
  // memory.
  bool kept = !hv::fs::write_file_atomic(*folder / "feed.json", download.feed) &&
              !hv::fs::write_file_atomic(*folder / "feed.json.sig", hv::text::trim(download.signature));
  // Recorded even when the files were not kept, so a later feed with a lower serial is still seen
  // as older.
  state.serials[settings.feed_url] = v.serial;
  if (kept)
    state.cached_from = settings.feed_url;
  else
    state.cached_from.reset();
  state_write(*folder, state);
  double draw = take_draw(*folder, state);
  return select_entries(v.document, v.serial, settings.feed_url, draw, settings);
}

namespace {
// A build without a key has no feed it could trust: nothing is fetched and
// that is said once, not as a refused feed at every fetch.
bool channel_set(const Settings& settings) {
  if (!trusted_keys(settings.key_file).empty()) return true;
  // Shared by announce_fetch and announce_cached, so the line appears once per process.
  static std::once_flag said;
  std::call_once(said, [] { hv::log::line("announce", "no announcement channel is set in this build"); });
  return false;
}
}  // namespace

AnnounceView announce_fetch(const std::optional<fs::path>& folder, const Settings& settings) {
  if (!channel_set(settings)) return empty_view();
  return fetch_job(folder, settings, fetch_pair(settings));
}

AnnounceView announce_cached(const std::optional<fs::path>& folder, const Settings& settings) {
  if (!channel_set(settings)) return empty_view();
  if (!folder) return empty_view();
  State state = state_read(*folder);
  return load_verified(*folder, state, settings);
}

bool media_host_allowed(std::string_view url, std::string_view domain) {
  constexpr std::string_view https = "https://";
  // The scheme is compared case-sensitively, and an empty domain allows no host.
  if (url.substr(0, https.size()) != https || domain.empty()) return false;
  std::string_view rest = url.substr(https.size());
  const std::string host = hv::text::ascii_lower(rest.substr(0, rest.find_first_of("/?#")));
  // Only plain name characters: a backslash, a percent escape or white space
  // would let a URL parser read another host than the one compared here.
  if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos ||
      host.front() == '.' || host.find("..") != std::string::npos)
    return false;
  // The host a URL parser finds must be the same one.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "https" || parsed->has_userinfo() || parsed->has_port() ||
      parsed->host_type() != boost::urls::host_type::name ||
      hv::text::ascii_lower(std::string(parsed->encoded_host())) != host)
    return false;
  const std::string d = hv::text::ascii_lower(domain);
  // Accepts the domain itself or a subdomain. For site.test, img.site.test passes because a dot
  // precedes the suffix; mysite.test fails because a y does.
  return host == d || (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
                       host[host.size() - d.size() - 1] == '.');
}

hv::json::Result<std::string> fetch_media(const std::string& url, const std::optional<std::string>& sha256) {
  hv::http::Client client = client_with(std::chrono::seconds(30));
  // A redirect could lead off the maker's hosts: it fails like any other
  // status outside 200-299.
  Got got = get_capped(client, url, kMaxMediaBytes, false);
  // A 404 leaves reason empty, so its text is made here.
  if (got.absent) return hv::json::Failure{http_status_text(404)};
  if (!got.body) return hv::json::Failure{got.reason};
  // Without a declared length get_capped can return 16777217 bytes, one past the limit; that is
  // caught here before hashing.
  if (got.body->size() > kMaxMediaBytes) return hv::json::Failure{"too large"};
  if (sha256) {
    const std::string mine = hv::digest::sha256_hex(*got.body);
    const std::string want = hv::text::ascii_lower(hv::text::trim(*sha256));
    if (want != mine) return hv::json::Failure{"checksum"};
  }
  return std::move(*got.body);
}

hv::json::Result<std::string> announce_media(const std::string& url, const std::optional<std::string>& sha256,
                                             const Settings& settings) {
  // Must come before the download, since fetch_media does not look at the host.
  if (!media_host_allowed(url, settings.media_domain)) return hv::json::Failure{"host not allowed"};
  return fetch_media(url, sha256);
}

std::optional<fs::path> announce_dir(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  fs::path dir = *data_dir / "announce";
  // A folder that already exists is not an error for create_directories.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  return dir;
}

}  // namespace hv::announce
