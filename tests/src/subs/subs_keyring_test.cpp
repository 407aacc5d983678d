// The subtitle-service account against the loopback fake with a real
// gnome-keyring on a private session bus, read back with secret-tool. One
// keyring serves the whole binary: the secret-service client keeps its bus
// connection for the life of the process.
#include <gtest/gtest.h>

#include "src/platform/secret_store/secret_store.h"
#include "src/subs/account.h"
#include "src/subs/download.h"
#include "tests/src/subs/subs_testing.h"
#include "tests/support/home.h"
#include "tests/support/keyring.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace hv::subs;
using hv::records::Session;
using hv::test::FakeSubs;
using hv::test::settings_for;
using Json = nlohmann::json;

namespace {

struct Keyring {
  hv::test::ProcessHome home;
  hv::test::KeyringSession session{home};
};

hv::test::KeyringSession& keyring() {
  static Keyring k;
  return k.session;
}

void forget_all() {
  for (const char* account : {"session", "password"}) (void)hv::secret_store::remove(kSecretService, account);
}

Json error_json(const std::string& text) { return Json::parse(text, nullptr, false); }

}  // namespace

TEST(SubsSession, SignsInRemembersAndRenewsInTheKeyring) {
  ASSERT_TRUE(keyring().ready()) << "gnome-keyring did not come up";
  forget_all();
  FakeSubs fake;
  hv::test::TempDir t;
  Settings s = settings_for(fake, t.path());

  SessionCache cache;
  EXPECT_FALSE(account(cache, s, true).signed_in);
  auto wrong = login(cache, s, "ann", "nope", true);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "401: Invalid username/password");

  auto a = login(cache, s, "ann", "right", true);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a->signed_in);
  EXPECT_FALSE(a->keychain_failed);
  EXPECT_EQ(a->allowed_downloads, 100);
  EXPECT_EQ(a->level, "Sub leecher");
  const auto listed = keyring().secret_tool("search --all service app.halvane.opensubtitles");
  EXPECT_NE(listed.out.find("attribute.account = session"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("attribute.account = password"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"token\":\"tok-1\""), std::string::npos) << listed.out;

  // A new run reads the stored session; an expired token signs in again once.
  SessionCache next_run;
  fake.expire_tokens();
  auto renewed = account(next_run, s, true);
  EXPECT_TRUE(renewed.signed_in);
  EXPECT_TRUE(renewed.remembered_password);
  EXPECT_EQ(renewed.remaining_downloads, 98);
  EXPECT_EQ(next_run.load()->token, "tok-2");
  EXPECT_NE(keyring().secret_tool("lookup service app.halvane.opensubtitles account session").out.find("tok-2"),
            std::string::npos);
  auto counted = account(next_run, s, true);
  EXPECT_EQ(counted.remaining_downloads, 97);

  // Without remembering, the password goes; a refused re-login then signs out.
  ASSERT_TRUE(login(next_run, s, "ann", "right", false).ok());
  EXPECT_FALSE(account(next_run, s, false).remembered_password);
  EXPECT_EQ(keyring().secret_tool("lookup service app.halvane.opensubtitles account password").out, "");
  fake.expire_tokens();
  EXPECT_FALSE(account(next_run, s, true).signed_in);
  EXPECT_EQ(keyring().secret_tool("lookup service app.halvane.opensubtitles account session").out, "");

  // Logout forgets both entries even when it cannot reach the service.
  ASSERT_TRUE(login(next_run, s, "ann", "right", true).ok());
  Settings offline = s;
  offline.base = "http://127.0.0.1:9/api/v1";
  EXPECT_FALSE(logout(next_run, offline).signed_in);
  EXPECT_EQ(keyring().secret_tool("search --all service app.halvane.opensubtitles").out, "");
}

TEST(SubsSession, ARefusedBaseNeverGetsTheTokenAndANetworkFailureKeepsTheSession) {
  ASSERT_TRUE(keyring().ready()) << "gnome-keyring did not come up";
  forget_all();
  FakeSubs fake;
  hv::test::TempDir t;
  Settings s = settings_for(fake, t.path());
  hv::test::LoopbackServer elsewhere([](const hv::test::HttpRequest&, hv::test::Conn& c) { c.respond(200, "{}"); });
  {
    auto lk = fake.lock();
    // Another host on plain http: not the service's domain nor the base's host.
    fake.login_base_url = "http://localhost:" + std::to_string(elsewhere.port());
  }
  SessionCache cache;
  ASSERT_TRUE(login(cache, s, "ann", "right", true).ok());
  EXPECT_FALSE(cache.load()->base_url.has_value());
  EXPECT_EQ(account(cache, s, true).remaining_downloads, 97);
  EXPECT_TRUE(elsewhere.requests().empty());

  // A stored session naming such a base is sent to the configured base.
  cache.save(Session{"ann", "tok-1", "https://evil.example"});
  EXPECT_EQ(api_base(cache.load(), s), s.base);

  // A re-login that cannot reach the service keeps the user signed in.
  Settings down = s;
  down.base = "http://127.0.0.1:9/api/v1";
  cache.save(Session{"ann", "tok-stale", std::nullopt});
  auto r = relogin(cache, down, "k", *cache.load());
  EXPECT_EQ(r.outcome, Relogin::Outcome::unreachable);
  fake.expire_tokens();
  {
    auto lk = fake.lock();
    fake.password = "changed";
  }
  EXPECT_EQ(relogin(cache, s, "k", *cache.load()).outcome, Relogin::Outcome::refused);
  EXPECT_TRUE(cache.load().has_value());
}

TEST(SubsDownload, QuotaReloginAndTheServiceErrors) {
  ASSERT_TRUE(keyring().ready()) << "gnome-keyring did not come up";
  forget_all();
  FakeSubs fake;
  hv::test::TempDir t;
  Settings s = settings_for(fake, t.path());
  {
    auto lk = fake.lock();
    fake.files[3] = "one";
  }
  SessionCache cache;
  ASSERT_TRUE(login(cache, s, "ann", "right", true).ok());
  fake.expire_tokens();
  auto d = download(cache, s, 3, std::nullopt, "en");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->remaining, 97);  // the renewed session's
  EXPECT_EQ(cache.load()->token, "tok-2");

  {
    auto lk = fake.lock();
    fake.quota_spent = true;
  }
  auto q = download(cache, s, 3, std::nullopt, "en");
  ASSERT_FALSE(q.ok());
  Json e = error_json(q.error());
  EXPECT_EQ(e["kind"], "quota");
  EXPECT_EQ(e["reset"], "23 hours and 59 minutes");
  EXPECT_EQ(e["message"], "406: You have downloaded your allowed 5 subtitles for 24h.");
  {
    auto lk = fake.lock();
    fake.quota_spent = false;
    fake.files.erase(3);
  }
  auto gone = download(cache, s, 3, std::nullopt, "en");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(error_json(gone.error())["kind"], "other");
  Settings keyless = s;
  keyless.key.clear();
  EXPECT_EQ(download(cache, keyless, 3, std::nullopt, "en").error(),
            R"({"kind":"other","message":"no API key","reset":null})");
}

