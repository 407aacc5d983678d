/*
 * Signs in to and out of the subtitle service and reports the account's state, with the session
 * held in memory and in the secret store. A login reply becomes a session, which goes through the
 * cache into the store and supplies the token and base of later requests. When the service answers
 * an account query with 401, one new sign-in is tried with the remembered password. Its outcome
 * decides whether the session is renewed, kept or cleared.
 */
#include "src/subs/account.h"

#include "src/platform/secret_store/secret_store.h"

namespace hv::subs {
namespace {

using Json = nlohmann::json;
using hv::records::Session;
using hv::records::SubsAccount;

constexpr std::string_view kSessionEntry = "session";
constexpr std::string_view kPasswordEntry = "password";

// Sets all three fields each time: a missing member, a wrong type or a null obj leaves them empty
// instead of keeping an earlier value.
void fill_counts(SubsAccount& a, const Json& obj) {
  a.allowed_downloads = int64_member(obj, "allowed_downloads");
  a.remaining_downloads = int64_member(obj, "remaining_downloads");
  a.level.reset();
  if (obj.is_object())
    if (auto l = obj.find("level"); l != obj.end() && l->is_string()) a.level = l->get<std::string>();
}

// The result refers into obj or to the static null, so obj must outlive it.
const Json& member_or_null(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// A session from a login reply; nothing without a string token. A base the
// service names but that may not carry the token is not kept.
std::optional<Session> session_from(const Json& reply, const std::string& username, const Settings& s) {
  const Json& token = member_or_null(reply, "token");
  if (!token.is_string()) return std::nullopt;
  Session out{username, token.get<std::string>(), std::nullopt};
  const Json& base = member_or_null(reply, "base_url");
  // The check runs on the derived API base, but the service's own text is stored, because api_base
  // derives and checks it again at each use.
  if (base.is_string() && trusted_base(base_from_url(base.get_ref<const std::string&>()), s))
    out.base_url = base.get<std::string>();
  return out;
}

// Failures that say nothing about the password: no usable reply (0), a timeout, rate limiting or a
// server error. A 503 is transient; a 400 or 401 is not and counts as a refusal.
bool transient(const RequestFailure& f) { return f.status == 0 || f.status == 408 || f.status == 429 || f.status >= 500; }

}  // namespace

std::optional<Session> SessionCache::load() {
  // The exchange admits a single caller to the store. A failed read or an unreadable session is
  // not tried again.
  if (!loaded_.exchange(true)) {
    auto stored = hv::secret_store::read(kSecretService, kSessionEntry);
    if (stored.ok() && stored->has_value()) {
      auto parsed = hv::records::read_session(**stored);
      if (parsed.ok()) {
        std::lock_guard lk(mu_);
        session_ = *parsed;
      }
    }
  }
  std::lock_guard lk(mu_);
  return session_;
}

bool SessionCache::save(const Session& s) {
  {
    std::lock_guard lk(mu_);
    session_ = s;
    loaded_ = true;
  }
  // Written after the lock is released, so a slow store does not hold up readers of the copy.
  auto w = hv::secret_store::write(kSecretService, kSessionEntry, hv::records::write_session(s));
  return w.ok() && *w;
}

void SessionCache::clear() {
  {
    std::lock_guard lk(mu_);
    session_.reset();
    loaded_ = true;
  }
  (void)hv::secret_store::remove(kSecretService, kSessionEntry);
}

SessionCache& process_sessions() {
  static SessionCache cache;
  return cache;
}

std::optional<std::string> password_load() {
  auto r = hv::secret_store::read(kSecretService, kPasswordEntry);
  if (!r.ok()) return std::nullopt;
  return *r;
}

void password_delete() { (void)hv::secret_store::remove(kSecretService, kPasswordEntry); }

bool login_store(SessionCache& cache, const Session& s, const std::string& password, bool remember) {
  // The result covers the session alone. Without remember, an older password is deleted, or a
  // later relogin would send it with this session's user name.
  bool saved = cache.save(s);
  if (remember) (void)hv::secret_store::write(kSecretService, kPasswordEntry, password);
  else password_delete();
  return saved;
}

SubsAccount signed_out() { return SubsAccount{}; }

Relogin relogin(SessionCache& cache, const Settings& s, const std::string& key, const Session& session) {
  Relogin r;
  std::optional<std::string> password = password_load();
  if (!password) {
    // The outcome keeps its default, refused, so a rejected token without a remembered password
    // ends the session. A reply without a token below ends the same way.
    r.failure = failure_without_body("no remembered password", 401);
    return r;
  }
  Outcome o = post(s, key, s.base, "/login", Json{{"username", session.username}, {"password", *password}},
                   std::nullopt);
  if (failed(o)) {
    r.failure = failure_of(o);
    r.outcome = transient(r.failure) ? Relogin::Outcome::unreachable : Relogin::Outcome::refused;
    return r;
  }
  std::optional<Session> fresh = session_from(value_of(o), session.username, s);
  if (!fresh) {
    r.failure = failure_without_body("no token in the response");
    return r;
  }
  r.outcome = Relogin::Outcome::ok;
  r.session = *fresh;
  // The fresh session is in use even when the store did not keep it; the flag only reports that.
  r.account.keychain_failed = !cache.save(*fresh);
  fill_counts(r.account, member_or_null(value_of(o), "user"));
  return r;
}

hv::Result<SubsAccount> login(SessionCache& cache, const Settings& s, const std::string& username,
                              const std::string& password, bool remember) {
  std::optional<std::string> key = api_key(s);
  if (!key) return hv::Failure{"no API key"};
  Json body = Json::object();
  body["username"] = username;
  body["password"] = password;
  Outcome o = post(s, *key, s.base, "/login", body, std::nullopt);
  if (failed(o)) return hv::Failure{failure_text(failure_of(o))};
  std::optional<Session> session = session_from(value_of(o), username, s);
  if (!session) return hv::Failure{"no token in the response"};
  SubsAccount a;
  a.signed_in = true;
  a.username = username;
  a.remembered_password = remember;
  a.keychain_failed = !login_store(cache, *session, password, remember);
  fill_counts(a, member_or_null(value_of(o), "user"));
  return a;
}

SubsAccount logout(SessionCache& cache, const Settings& s) {
  // Read before the clear, since the request needs the token. The request's result is ignored:
  // signing out here succeeds without the service.
  std::optional<Session> session = cache.load();
  std::optional<std::string> key = api_key(s);
  if (session && key) (void)post(s, *key, api_base(session, s), "/logout", Json::object(), session->token);
  cache.clear();
  password_delete();
  return signed_out();
}

SubsAccount account(SessionCache& cache, const Settings& s, bool refresh) {
  std::optional<Session> session = cache.load();
  if (!session) return signed_out();
  SubsAccount a;
  a.signed_in = true;
  a.username = session->username;
  a.remembered_password = password_load().has_value();
  std::optional<std::string> key = api_key(s);
  // Without a refresh or a key the answer comes from local state alone and carries no counts.
  if (!refresh || !key) return a;
  Outcome o = get_with_token(s, *key, api_base(session, s), "/infos/user", session->token);
  if (!failed(o)) {
    fill_counts(a, member_or_null(value_of(o), "data"));
    return a;
  }
  const RequestFailure& f = failure_of(o);
  // No usable reply proves nothing about the token, so the user stays signed in, without counts.
  if (f.status == 0) return a;
  if (f.status != 401) {
    // Counts of an error reply that carries them still count.
    Json body = Json::parse(f.body, nullptr, false);
    if (!body.is_discarded()) fill_counts(a, member_or_null(body, "data"));
    return a;
  }
  Relogin r = relogin(cache, s, *key, *session);
  if (r.outcome == Relogin::Outcome::unreachable) return a;
  if (r.outcome == Relogin::Outcome::refused) {
    cache.clear();
    return signed_out();
  }
  // relogin fills only the counts, level and store flag, so the identity is added here. It
  // succeeds only with a stored password, hence the true below.
  SubsAccount fresh = r.account;
  fresh.signed_in = true;
  fresh.username = session->username;
  fresh.remembered_password = true;
  return fresh;
}

}  // namespace hv::subs
