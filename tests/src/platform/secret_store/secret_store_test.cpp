// Secrets kept in a real gnome-keyring on a private session bus, read back
// with secret-tool; and what happens with no Secret Service at all.
#include <gtest/gtest.h>

#include "src/platform/secret_store/secret_store.h"
#include "tests/support/home.h"
#include "tests/support/keyring.h"

namespace ss = hv::secret_store;

TEST(SecretStore, KeepsReplacesAndForgetsInTheKeyring) {
  hv::test::ProcessHome home;
  hv::test::KeyringSession keyring(home);
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not come up";

  // The result has two levels: ok() says whether the keyring answered, and the optional inside
  // says whether there is an entry. A missing secret is therefore no error.
  auto none = ss::read("app.halvane.test", "session");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(ss::write("app.halvane.test", "session", "tok-1").ok());
  ASSERT_TRUE(ss::write("app.halvane.test", "password", "p\u00e4ss word").ok());
  // Same service and account as the first write, so this replaces tok-1 and does not add a second
  // entry.
  ASSERT_TRUE(ss::write("app.halvane.test", "session", "tok-2").ok());

  auto session = ss::read("app.halvane.test", "session");
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session->value_or(""), "tok-2");
  EXPECT_EQ(ss::read("app.halvane.test", "password")->value_or(""), "p\u00e4ss word");
  // The same account name under another service is a separate entry, and there is none.
  EXPECT_FALSE(ss::read("app.halvane.other", "session")->has_value());

  // The real client sees the same entries, one per account.
  const auto listed = keyring.secret_tool("search --all service app.halvane.test");
  EXPECT_NE(listed.out.find("attribute.account = session"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("secret = tok-2"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("tok-1"), std::string::npos) << listed.out;

  // The value tells whether there was something to remove, so the second call succeeds with false.
  EXPECT_TRUE(*ss::remove("app.halvane.test", "session"));
  EXPECT_FALSE(*ss::remove("app.halvane.test", "session"));
  EXPECT_FALSE(ss::read("app.halvane.test", "session")->has_value());
  // Removing the session left the other account of the same service alone.
  EXPECT_EQ(keyring.secret_tool("lookup service app.halvane.test account password").out, "p\u00e4ss word");
}

TEST(SecretStore, FailsWithoutASecretService) {
  hv::test::ProcessHome home;
  // Nothing creates this socket, so connecting to the bus fails.
  home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
  home.set("DISPLAY", std::nullopt);
  auto w = ss::write("app.halvane.test", "session", "tok");
  EXPECT_FALSE(w.ok());
  EXPECT_NE(w.error().find("secret store: "), std::string::npos) << w.error();
  // Without a service, reading is an error and is not reported as "no such secret".
  EXPECT_FALSE(ss::read("app.halvane.test", "session").ok());
}
