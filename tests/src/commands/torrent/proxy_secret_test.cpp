// The torrent proxy's password in the Secret Service: the two commands the
// settings call, against a real gnome-keyring on a bus of the test's own,
// read back with the real secret-tool client. Its own binary: libsecret keeps
// the first bus it meets for the whole process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/command_caller.h"
#include "tests/support/keyring.h"

namespace hv::commands {
namespace {

constexpr const char* kLookup = "lookup service app.halvane.torrent-proxy account ";

TEST(TorrentProxySecret, KeptPerAccountReadBackAndForgotten) {
  hv::test::CommandCaller fx;
  hv::test::KeyringSession keyring(fx.home);
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not come up";
  const std::string anna = "anna@127.0.0.1:1080", bob = "bob@10.0.0.2:1080";

  // Nothing kept yet.
  Reply none = fx.call("torrent_proxy_secret", {{"account", anna}});
  ASSERT_EQ(none.kind, Reply::Kind::Json) << none.body;
  EXPECT_EQ(none.body, "null");

  // Kept under the account, as the real client sees it; a password with
  // the characters a URL would mangle stays as given.
  const std::string secret = "p@ss:w/rd %20 пароль";
  Reply set = fx.call("torrent_proxy_secret_set", {{"account", anna}, {"secret", secret}});
  ASSERT_EQ(set.kind, Reply::Kind::Json) << set.body;
  EXPECT_EQ(set.body, "true");
  EXPECT_EQ(keyring.secret_tool(kLookup + anna).out, secret);
  EXPECT_EQ(nlohmann::json::parse(fx.call("torrent_proxy_secret", {{"account", anna}}).body), secret);

  // Another account is another entry; replacing one leaves the other.
  fx.call("torrent_proxy_secret_set", {{"account", bob}, {"secret", "b0b"}});
  fx.call("torrent_proxy_secret_set", {{"account", anna}, {"secret", "second"}});
  EXPECT_EQ(nlohmann::json::parse(fx.call("torrent_proxy_secret", {{"account", anna}}).body), "second");
  EXPECT_EQ(nlohmann::json::parse(fx.call("torrent_proxy_secret", {{"account", bob}}).body), "b0b");

  // An empty secret forgets the entry, twice without harm.
  for (int i = 0; i < 2; ++i) {
    Reply gone = fx.call("torrent_proxy_secret_set", {{"account", anna}, {"secret", ""}});
    ASSERT_EQ(gone.kind, Reply::Kind::Json) << gone.body;
    EXPECT_EQ(fx.call("torrent_proxy_secret", {{"account", anna}}).body, "null");
  }
  EXPECT_EQ(keyring.secret_tool(kLookup + anna).out, "");
  EXPECT_EQ(nlohmann::json::parse(fx.call("torrent_proxy_secret", {{"account", bob}}).body), "b0b");
}

TEST(TorrentProxySecret, ArgumentsAreChecked) {
  hv::test::CommandCaller fx;
  struct Case {
    const char* name;
    nlohmann::json args;
  };
  for (const Case& c : {Case{"torrent_proxy_secret", nlohmann::json::object()},
                        Case{"torrent_proxy_secret", {{"account", 7}}},
                        Case{"torrent_proxy_secret_set", {{"account", "a@h:1"}}},
                        Case{"torrent_proxy_secret_set", {{"account", "a@h:1"}, {"secret", nullptr}}}}) {
    Reply r = fx.call(c.name, c.args);
    EXPECT_EQ(r.kind, Reply::Kind::Error) << c.name << " " << c.args.dump();
    EXPECT_NE(r.body.find(c.name), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace hv::commands
