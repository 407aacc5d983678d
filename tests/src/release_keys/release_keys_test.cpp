// A build configured with the two key options offers a release signed with
// its update key from a release server on loopback, and takes an announcement
// feed signed with its announcement key (an entry with a file video over
// 16 MiB among it), with nothing given at run time. The keys are this build
// folder's test keys (make_keys.py), compiled in by the options' functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "src/announce/announce.h"
#include "src/update/check/update_check.h"
#include "src/update/check/updater.h"
#include "tests/src/update/check/release_signing.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

const hv::test::SigningKey& update_key() {
  static hv::test::SigningKey k(from_hex(HV_TEST_UPDATE_SEED), 'k');
  return k;
}
const hv::test::SigningKey& announce_key() {
  static hv::test::SigningKey k(from_hex(HV_TEST_ANNOUNCE_SEED), 'k');
  return k;
}

// What is given at run time must not stand in for the build's keys.
void no_run_time_keys() {
  ::unsetenv("HV_UPDATE_PUBKEY");
  ::unsetenv("HV_ANNOUNCE_KEYS");
}

}  // namespace

// A release record of a newer version for both targets, signed by `key`.
std::string record(const std::string& url, const hv::test::SigningKey& key, const std::string& payload) {
  const std::string entry = R"({"url":")" + url + R"(","signature":")" + key.signature_setting(payload) + R"("})";
  return R"({"version":"999.0.0","notes":"Faster","platforms":{"linux-x86_64-zip":)" + entry +
         R"(,"linux-x86_64":)" + entry + "}}";
}

TEST(ReleaseKeys, TheBuildsUpdateKeyTakesASignedRelease) {
  no_run_time_keys();
  const std::string payload(200000, 'p');
  hv::test::SigningKey other;
  std::atomic<const hv::test::SigningKey*> signer{&update_key()};
  hv::test::LoopbackServer server([&](const hv::test::HttpRequest& req, hv::test::Conn& c) {
    if (req.target == "/latest.json") return c.respond(200, record(server.url("/p.zip"), *signer.load(), payload));
    if (req.target == "/p.zip") return c.respond(200, payload);
    c.respond(404, "");
  });
  hv::updater::Settings s = hv::updater::Settings::from_environment();
  EXPECT_EQ(s.public_key, update_key().key_setting());
  s.endpoint = server.url("/latest.json");
  auto offer = hv::updater::update_check(s);
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "999.0.0");
  auto u = hv::updater::make_updater(s, std::nullopt);
  ASSERT_TRUE(u) << u.error();
  auto found = u->check();
  ASSERT_FALSE(found.error) << *found.error;
  ASSERT_TRUE(found.release);
  EXPECT_TRUE(u->download(*found.release));

  // A payload signed with another key is refused.
  signer.store(&other);
  found = u->check();
  ASSERT_FALSE(found.error) << *found.error;
  ASSERT_TRUE(found.release);
  EXPECT_FALSE(u->download(*found.release));
}

TEST(ReleaseKeys, TheBuildsAnnouncementKeyTakesASignedFeed) {
  no_run_time_keys();
  hv::test::TempDir d;
  const std::string feed =
      R"({"format":1,"serial":7,"entries":[{"id":"film","for":{"player":["v1"]},"content":{"video":)"
      R"({"source":"file","url":"https://media.halvane.app/a-film.mp4","size":)" + std::to_string(40u << 20) + "}}}]}";
  hv::test::LoopbackServer server([&](const hv::test::HttpRequest& req, hv::test::Conn& c) {
    if (req.target == "/feed.json") return c.respond(200, feed);
    if (req.target == "/feed.json.sig") return c.respond(200, hv::test::base64(announce_key().sign(feed)));
    c.respond(404, "");
  });
  hv::announce::Settings s = hv::announce::Settings::from_environment();
  EXPECT_EQ(hv::announce::trusted_keys(s.key_file).size(), 1u);
  s.feed_url = server.url("/feed.json");
  s.version = "1.0.0";
  const fs::path folder = d.path() / "announce";
  fs::create_directories(folder);
  auto v = hv::announce::announce_fetch(folder, s);
  EXPECT_FALSE(v.refused);
  EXPECT_EQ(v.serial, 7u);
  ASSERT_EQ(v.entries.size(), 1u);
  EXPECT_NE(v.entries[0].text.find("a-film.mp4"), std::string::npos);
}
