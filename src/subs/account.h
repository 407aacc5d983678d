#pragma once
// The account side: the login session and the remembered password in the
// desktop's secret store with an in-process copy, sign-in, sign-out, the
// account state and the one re-login after a refused token.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "src/records/subtitles.h"
#include "src/subs/client.h"

namespace hv::subs {

inline constexpr std::string_view kSecretService = "app.halvane.opensubtitles";

// The process's copy of the session. Only the first load reads the store; a
// save or clear also marks it loaded, so an older stored session never
// replaces a newer one of this run.
class SessionCache {
 public:
  // Blocking (the first call reads the secret store).
  std::optional<hv::records::Session> load();
  // True when the store kept it; the copy keeps it either way.
  bool save(const hv::records::Session& s);
  void clear();

 private:
  std::mutex mu_;
  std::optional<hv::records::Session> session_;
  std::atomic<bool> loaded_{false};
};

// The one cache of the program.
SessionCache& process_sessions();

std::optional<std::string> password_load();
void password_delete();
// Saves the session and keeps or forgets the password; the save's result.
bool login_store(SessionCache& cache, const hv::records::Session& s, const std::string& password, bool remember);

struct Relogin {
  enum class Outcome { ok, refused, unreachable } outcome = Outcome::refused;
  hv::records::Session session;
  hv::records::SubsAccount account;  // counts, level and keychain_failed
  RequestFailure failure;            // when not ok
};

// Signs in again with the remembered password. Nothing is cleared here:
// `unreachable` (no reply, or the service busy) keeps the session for the
// callers, `refused` lets them forget it.
Relogin relogin(SessionCache& cache, const Settings& s, const std::string& key, const hv::records::Session& session);

hv::records::SubsAccount signed_out();

// The commands.
hv::Result<hv::records::SubsAccount> login(SessionCache& cache, const Settings& s, const std::string& username,
                                           const std::string& password, bool remember);
hv::records::SubsAccount logout(SessionCache& cache, const Settings& s);
hv::records::SubsAccount account(SessionCache& cache, const Settings& s, bool refresh);

}  // namespace hv::subs
