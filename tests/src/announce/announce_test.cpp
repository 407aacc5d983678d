// The announcement feed against a server of our own on loopback, signed
// with keys the test makes.
#include <gtest/gtest.h>

#include "base/log/log.h"
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "src/announce/announce.h"
#include "tests/support/loopback_server.h"
#include "tests/src/update/check/release_signing.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace fs = std::filesystem;
using namespace hv::announce;

namespace {

// Feed signatures are raw Ed25519 in Base64; keys are raw in Base64.
struct Signer {
  // Each Signer makes its own key pair, so the signatures and public keys taken from one instance
  // match each other and no other instance.
  hv::test::SigningKey key;
  std::string sig(const std::string& m) const { return hv::test::base64(key.sign(m)); }
  std::string pub() const { return hv::test::base64(key.public_raw()); }
};

// The function-local static keeps one live key for the whole process. Tests call live() again and
// again, to sign and to build key lists, and a fresh key on each call would make every signature
// fail.
const Signer& live() {
  static Signer s;
  return s;
}
// A second, separate pair: its signatures are well formed but come from a key that does not count
// as live.
const Signer& test_key() {
  static Signer s;
  return s;
}
// The list starts with an entry that is no key at all. Feeds signed by the live key are still
// accepted with it, so one malformed entry must not spoil the good ones after it.
std::vector<Key> keys() { return trusted_keys(R"({"live":["bad",")" + live().pub() + R"("],"test":")" + test_key().pub() + "\"}"); }

// Plain concatenation gives the same bytes for the same arguments. Callers rely on this: they sign
// one feed(3) and send another, and the signature covers bytes, not parsed values.
std::string feed(std::uint64_t serial, const std::string& entries = "[]") {
  return R"({"format":1,"serial":)" + std::to_string(serial) + R"(,"entries":)" + entries + "}";
}

const std::string kEntries =
    R"([{"id":"a","priority":5,"for":{"player":["v1"]}},{"id":"b","for":{"player":["v1","v2"]}},)"
    R"({"id":"c","priority":5.0,"for":{"player":["v1"]}},{"id":"d","priority":10,"for":{"player":["v1"]}},)"
    R"({"id":"e","priority":-1,"for":{"player":["v1"]}},{"id":"f","for":{"player":"v1"}},)"
    R"({"id":"g","for":{"player":["v1"],"platform":["windows"]}},{"id":"h","for":{"player":["v1"],"rollout":0}}])";

}  // namespace

TEST(AnnounceVerify, Verdicts) {
  using K = Verdict::Kind;
  // One row of the table: what goes into verify_feed and the verdict it must give. The reason
  // stays empty for Accepted and OlderSerial.
  struct Case {
    const char* name;
    std::string feed;
    std::string sig;  // empty: signed by the live key
    std::optional<std::uint64_t> prior;
    K kind;
    std::string reason;
  };
  // Blanks go in before the closing brace, so the text stays valid JSON and only its size is at
  // stake. feed(1) is 36 bytes, so kMaxFeedBytes - 35 blanks bring it to one byte over the limit.
  std::string big = feed(1);
  big.insert(big.size() - 1, std::string(kMaxFeedBytes + 1 - big.size(), ' '));
  std::string exact = feed(1);
  exact.insert(exact.size() - 1, std::string(kMaxFeedBytes - exact.size(), ' '));
  // The rows also pin the order of the checks. The oversized feed carries the signature "x" and is
  // still refused for its size, so size comes first. The malformed bodies are signed by the live
  // key, since otherwise they would stop at "signature" and never reach their own reason. With a
  // prior serial of 9, 7 is older but 9 itself is accepted, so fetching an unchanged feed again is
  // no error.
  const Case cases[] = {
      {"accepted", feed(3), "", std::nullopt, K::Accepted, ""},
      {"trailing line break and blanks", feed(3), "  " + live().sig(feed(3)) + "\n", std::nullopt, K::Accepted, ""},
      {"exactly the limit", exact, "", std::nullopt, K::Accepted, ""},
      {"too large before the signature", big, "x", std::nullopt, K::Refused, "too large"},
      {"test key only", feed(3), test_key().sig(feed(3)), std::nullopt, K::Refused, "signature"},
      {"re-serialised", feed(3), live().sig(R"({"serial":3,"format":1,"entries":[]})"), std::nullopt, K::Refused,
       "signature"},
      {"unsigned", feed(3), "not base64", std::nullopt, K::Refused, "signature"},
      {"not json", "{nope", "", std::nullopt, K::Refused, "not json"},
      {"format 1.0", R"({"format":1.0,"serial":3,"entries":[]})", "", std::nullopt, K::Refused, "format"},
      {"format text", R"({"format":"1","serial":3,"entries":[]})", "", std::nullopt, K::Refused, "format"},
      {"top level array", "[1]", "", std::nullopt, K::Refused, "format"},
      {"serial 0", R"({"format":1,"serial":0,"entries":[]})", "", std::nullopt, K::Refused, "serial"},
      {"serial -3", R"({"format":1,"serial":-3,"entries":[]})", "", std::nullopt, K::Refused, "serial"},
      {"no entries", R"({"format":1,"serial":3})", "", std::nullopt, K::Refused, "entries"},
      {"older", feed(7), "", 9, K::OlderSerial, ""},
      {"same again", feed(9), "", 9, K::Accepted, ""},
  };
  for (const Case& c : cases) {
    Verdict v = verify_feed(c.feed, c.sig.empty() ? live().sig(c.feed) : c.sig, keys(), c.prior);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
  // An OlderSerial verdict carries both numbers, the one offered and the one already seen.
  Verdict older = verify_feed(feed(7), live().sig(feed(7)), keys(), 9);
  EXPECT_EQ(older.serial, 7u);
  EXPECT_EQ(older.prior, 9u);
  // With no keys even a correct signature is refused.
  EXPECT_EQ(verify_feed(feed(3), live().sig(feed(3)), {}, std::nullopt).reason, "signature");
}

TEST(AnnounceSelect, RulesAndPriorityOrder) {
  Settings s;
  s.version = "1.52.0";
  // No signature is passed here: selection works on text that has already been verified, and takes
  // the serial from its caller.
  auto view = select_entries(feed(4, kEntries), 4, "https://x/feed.json", 50, s);
  std::vector<std::string> ids;
  for (const auto& e : view.entries) ids.push_back(nlohmann::json::parse(e.text)["id"]);
  // d has 10 and a has 5. c's 5.0 is not an integer, so it does not rank beside a but falls in
  // feed order behind b, which has no priority. f gives its players as a string instead of a list,
  // g asks for windows and h has a rollout of 0, so these three are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "a", "b", "c", "e"}));
  EXPECT_EQ(view.serial, 4u);
  EXPECT_EQ(view.base, "https://x/feed.json");
  EXPECT_FALSE(view.refused);

  // Kept entries go to the interface as the feed writes them.
  const std::string first = R"({ "label" : "caf\u00e9",  "id":"z", "for":{"player":["v1"]}, "n": 1.50 })";
  // Listed second but with priority 2, so it must come out ahead of the entry without one.
  const std::string second = R"({"id":"y","for":{"player":["v1"]},"priority":2})";
  auto raw = select_entries(R"({"format":1, "entries" : [ )" + first + " ,\n  " + second + R"(], "serial":4})", 4,
                            "https://x/feed.json", 50, s);
  ASSERT_EQ(raw.entries.size(), 2u);
  EXPECT_EQ(raw.entries[0].text, second);
  EXPECT_EQ(raw.entries[1].text, first);
}

TEST(AnnounceFetch, KeptCopyAndRefusals) {
  TempDir d;
  std::mutex mu;
  struct Answer {
    int status = 404;
    std::string body;
  } feed_answer, sig_answer;
  // Any path other than the feed's gets the signature's answer. The lock keeps a request from
  // reading an answer while serve replaces it.
  hv::test::LoopbackServer server([&](const hv::test::HttpRequest& req, hv::test::Conn& c) {
    std::lock_guard lk(mu);
    const Answer& a = req.target == "/announce/feed.json" ? feed_answer : sig_answer;
    c.respond(a.status, a.body);
  });
  // Sets both answers under one lock, so feed and signature change together.
  auto serve = [&](int fs_, std::string f, int ss, std::string s) {
    std::lock_guard lk(mu);
    feed_answer = {fs_, std::move(f)};
    sig_answer = {ss, std::move(s)};
  };
  Settings s;
  s.feed_url = server.url("/announce/feed.json");
  s.key_file = R"({"live":[")" + live().pub() + R"("],"test":""})";
  s.version = "1.52.0";
  const fs::path folder = d.path() / "announce";
  fs::create_directories(folder);

  const std::string f12 = feed(12, kEntries);
  serve(200, f12, 200, live().sig(f12) + "\n");
  auto v = announce_fetch(folder, s);
  EXPECT_EQ(v.serial, 12u);
  // Five of the eight entries in kEntries pass selection.
  EXPECT_EQ(v.entries.size(), 5u);
  EXPECT_TRUE(fs::exists(folder / "feed.json"));
  auto state = state_read(folder);
  EXPECT_EQ(state.serials[s.feed_url], 12u);
  EXPECT_EQ(state.cached_from, s.feed_url);
  ASSERT_TRUE(state.draw);
  const double draw = *state.draw;

  // The cached copy, verified again, without the network.
  auto cached = announce_cached(folder, s);
  EXPECT_EQ(cached.serial, 12u);
  // The draw has to survive later calls unchanged, or an entry with a partial rollout could come
  // and go between them.
  EXPECT_EQ(state_read(folder).draw, draw);

  // An older feed: the kept serial-12 entries; a server error: the same.
  const std::string f11 = feed(11);
  // Serial 11 is correctly signed, so only the serial 12 recorded in the state holds it back.
  serve(200, f11, 200, live().sig(f11));
  EXPECT_EQ(announce_fetch(folder, s).serial, 12u);
  serve(500, "", 200, "");
  EXPECT_EQ(announce_fetch(folder, s).serial, 12u);

  // The signature missing: refused, the copy dropped, and said in the log
  // with verbose logging off.
  serve(200, f12, 404, "");
  // With debug logging on, the captured line would not prove that a refusal is reported in normal
  // use.
  ASSERT_FALSE(hv::log::debug_enabled());
  ::testing::internal::CaptureStderr();
  auto refused = announce_fetch(folder, s);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[announce] refused (signature); nothing is drawn"),
            std::string::npos);
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(refused.serial, 0u);
  EXPECT_FALSE(fs::exists(folder / "feed.json"));
  EXPECT_EQ(announce_cached(folder, s).serial, 0u);

  // Nothing published: dropped, not refused.
  serve(200, f12, 200, live().sig(f12));
  // Puts a copy back first, so that the 404 below has something to drop. Serial 12 equals the
  // recorded one and is accepted again.
  EXPECT_EQ(announce_fetch(folder, s).serial, 12u);
  serve(404, "", 404, "");
  auto none = announce_fetch(folder, s);
  EXPECT_FALSE(none.refused);
  EXPECT_EQ(none.serial, 0u);
  EXPECT_FALSE(state_read(folder).cached_from);

  // A kept copy whose file was altered is dropped when used.
  serve(200, f12, 200, live().sig(f12));
  announce_fetch(folder, s);
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next call reads them. Serial 13 is newer and well formed, which leaves the signature as the
  // thing that fails.
  std::ofstream(folder / "feed.json") << feed(13);
  EXPECT_EQ(announce_cached(folder, s).serial, 0u);
  EXPECT_FALSE(fs::exists(folder / "feed.json"));

  // A draw outside [0, 100) is taken again and written back.
  hv::records::State bad;
  bad.draw = 150;
  state_write(folder, bad);
  hv::records::State st = state_read(folder);
  double fresh = take_draw(folder, st);
  EXPECT_GE(fresh, 0);
  EXPECT_LT(fresh, 100);
  // The value returned and the value on disk must be the same, or the next run would use another
  // draw.
  EXPECT_EQ(state_read(folder).draw, fresh);

  // The server still offers the signed serial 12, so the 0 comes from having no folder.
  EXPECT_EQ(announce_fetch(std::nullopt, s).serial, 0u);
}

// A build without a key fetches nothing, shows nothing, refuses nothing, and
// says so once.
TEST(AnnounceFetch, NoKeyIsNoChannel) {
  TempDir d;
  // Atomic because the handler counts outside the test's own thread.
  std::atomic<int> requests{0};
  hv::test::LoopbackServer server([&](const hv::test::HttpRequest&, hv::test::Conn& c) {
    ++requests;
    c.respond(404, "");
  });
  Settings s;
  s.feed_url = server.url("/announce/feed.json");
  s.key_file = key_file_of("");
  s.version = "1.52.0";
  const fs::path folder = d.path() / "announce";
  fs::create_directories(folder);
  testing::internal::CaptureStderr();
  auto fetched = announce_fetch(folder, s);
  auto cached = announce_cached(folder, s);
  // The second fetch is there to show that the message is not repeated.
  auto again = announce_fetch(folder, s);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const auto& v : {fetched, cached, again}) {
    EXPECT_FALSE(v.refused);
    EXPECT_TRUE(v.entries.empty());
  }
  EXPECT_EQ(requests.load(), 0);
  const std::string line = "[announce] no announcement channel is set in this build\n";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  // Searching again from one character past the first match finds a second copy if there is one.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;

  // The build's list of keys, as the key file gives them.
  const std::string two = key_file_of(live().pub() + ", " + test_key().pub());
  EXPECT_EQ(trusted_keys(two).size(), 2u);
  EXPECT_EQ(trusted_keys(key_file_of(live().pub())).size(), 1u);
}

TEST(AnnounceMedia, HostsAndChecksums) {
  // The host itself and its subdomains pass, in either case, and a query or fragment ends the
  // host.
  for (const char* ok : {"https://halvane.app/a.png", "https://cdn.halvane.app/a.png?x", "https://HALVANE.app#f"})
    EXPECT_TRUE(media_host_allowed(ok, "halvane.app")) << ok;
  // "evilhalvane.app" ends in the right text but not at a dot, so a bare suffix comparison would
  // let it through. Ports, user names and an upper-case scheme are refused as well.
  for (const char* bad : {"http://halvane.app/a", "HTTPS://halvane.app/a", "https://evilhalvane.app/a",
                          "https://halvane.app:8443/a", "https://u@halvane.app/a", "https://other.org/a", "https://",
                          // Hosts a URL parser reads differently from a plain cut.
                          "https://other.org\\.halvane.app/a", "https://other.org%2f.halvane.app/a",
                          "https://other.org%2ehalvane.app/a", "https://other.org .halvane.app/a",
                          "https://.halvane.app/a", "https://a..halvane.app/a"})
    EXPECT_FALSE(media_host_allowed(bad, "halvane.app")) << bad;
  Settings s;
  EXPECT_EQ(announce_media("https://other.org/a.png", std::nullopt, s).error(), "host not allowed");

  // The tests below call fetch_media directly, because the host rule above refuses an address with
  // a port such as this server's.
  hv::test::LoopbackServer server([](const hv::test::HttpRequest& req, hv::test::Conn& c) {
    if (req.target == "/a.png") return c.respond(200, "picture");
    if (req.target == "/moved.png") return c.respond(302, "", "Location: /a.png\r\n");
    c.respond(503, "");
  });
  // SHA-256 of "picture".
  unsigned char dg[32];
  unsigned int n = 0;
  EVP_Digest("picture", 7, dg, &n, EVP_sha256(), nullptr);
  char hex[65];
  // Each call writes two digits and a terminator, which the next call overwrites. The last
  // terminator lands at index 64, hence the 65 bytes.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02X", dg[i]);
  // Upper-case digits with blanks around them must still match.
  EXPECT_EQ(fetch_media(server.url("/a.png"), std::string(" ") + hex + " ").value(), "picture");
  EXPECT_EQ(fetch_media(server.url("/a.png"), std::nullopt).value(), "picture");
  // Changing the first digit to another valid one keeps the checksum well formed, so it fails by
  // value and not by shape.
  std::string wrong = hex;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(fetch_media(server.url("/a.png"), wrong).error(), "checksum");
  EXPECT_EQ(fetch_media(server.url("/b.png"), std::nullopt).error(), "HTTP 503 Service Unavailable");
  // No redirect is followed for media.
  EXPECT_EQ(fetch_media(server.url("/moved.png"), std::nullopt).error(), "HTTP 302 Found");
}
