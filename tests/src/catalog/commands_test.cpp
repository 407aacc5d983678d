// The catalog commands through the dispatcher: ranked releases from an
// indexer of our own, and the indexer key kept in a real gnome-keyring.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/command_caller.h"
#include "tests/support/keyring.h"
#include "tests/support/loopback_server.h"

namespace hv::commands {
namespace {

using Fixture = hv::test::CommandCaller;

const char* kFeed = R"(<rss><channel>
<item><title>Show S02 1080p</title><torznab:attr name="seeders" value="3"/>
  <torznab:attr name="infohash" value="aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"/></item>
<item><title>Show S02 2160p</title><torznab:attr name="seeders" value="1"/>
  <torznab:attr name="infohash" value="bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"/></item>
<item><title>Show S01 2160p</title><torznab:attr name="seeders" value="9"/>
  <torznab:attr name="infohash" value="cccccccccccccccccccccccccccccccccccccccc"/></item>
</channel></rss>)";

TEST(CatalogCommands, ReleasesAndUpdate) {
  Fixture fx;
  hv::test::LoopbackServer server([](const hv::test::HttpRequest&, hv::test::Conn& c) { c.respond(200, kFeed); });
  nlohmann::json args = {{"base", server.url("/torznab")}, {"key", "K"}, {"title", "Show"}, {"originalTitle", "Show"},
                         {"year", nullptr}, {"season", 2}};
  Reply r = fx.call("catalog_releases", args);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["title"], "Show S02 2160p");
  EXPECT_EQ(list[1]["title"], "Show S02 1080p");

  args["knownUrl"] = "";
  args["knownHash"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  args["knownName"] = "Show S02 1080p";
  args["knownQuality"] = 1080;
  // Only the known torrent has that quality: nothing newer.
  EXPECT_EQ(fx.call("catalog_find_update", args).body, "null");

  Reply none = fx.call("catalog_releases", {{"base", ""}, {"title", "Show"}, {"originalTitle", ""}});
  EXPECT_EQ(none.kind, Reply::Kind::Error);
  EXPECT_EQ(none.body, "no_indexer");
}

TEST(CatalogCommands, IndexerKeyInTheKeyring) {
  Fixture fx;
  hv::test::KeyringSession keyring(fx.home);
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not come up";
  EXPECT_EQ(fx.call("catalog_indexer_key", {}).body, "\"\"");
  EXPECT_EQ(fx.call("catalog_indexer_key_set", {{"key", "  s3cret "}}).kind, Reply::Kind::Json);
  EXPECT_EQ(fx.call("catalog_indexer_key", {}).body, "\"s3cret\"");
  EXPECT_EQ(keyring.secret_tool("lookup service app.halvane.catalog account indexer_api_key").out, "s3cret");
  // An empty key forgets the kept one.
  fx.call("catalog_indexer_key_set", {{"key", " "}});
  EXPECT_EQ(fx.call("catalog_indexer_key", {}).body, "\"\"");
  EXPECT_EQ(keyring.secret_tool("lookup service app.halvane.catalog account indexer_api_key").out, "");
}

// No Secret Service: the key is kept in a file only the user can read, the
// page is told which, and later searches get it back.
TEST(CatalogCommands, IndexerKeyInAFileWithoutAKeyring) {
  Fixture fx;
  fx.home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (fx.home.path() / "no-bus").string());
  fx.home.set("DISPLAY", std::nullopt);
  Reply set = fx.call("catalog_indexer_key_set", {{"key", "  s3cret "}});
  ASSERT_EQ(set.kind, Reply::Kind::Json) << set.body;
  const std::string where = nlohmann::json::parse(set.body).get<std::string>();
  ASSERT_TRUE(std::filesystem::exists(where)) << where;
  EXPECT_EQ(std::filesystem::path(where).parent_path().parent_path(), fx.home.config());
  EXPECT_EQ(std::filesystem::path(where).filename(), "indexer.key");
  EXPECT_EQ(std::filesystem::status(where).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(fx.call("catalog_indexer_key", {}).body, "\"s3cret\"");
  EXPECT_EQ(fx.call("catalog_indexer_key_set", {{"key", ""}}).body, "null");
  EXPECT_FALSE(std::filesystem::exists(where));
  EXPECT_EQ(fx.call("catalog_indexer_key", {}).kind, Reply::Kind::Error);  // nothing kept, no store to ask
}

}  // namespace
}  // namespace hv::commands
