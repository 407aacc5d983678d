// The updater against a release server of our own on loopback, with keys
// and signatures the test makes with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>

#include "src/update/check/update_check.h"
#include "src/update/check/updater.h"
#include "tests/support/loopback_server.h"
#include "tests/src/update/check/release_signing.h"

namespace {

using hv::updater::Settings;

using Signer = hv::test::SigningKey;
std::string b64(const std::string& bytes) { return hv::test::base64(bytes); }

// One key serves the whole test program, made on the first call. settings() hands out its public
// half and announce() signs with its private half, so both must come from this one object: a fresh
// key per call would make the signatures fail against the configured key.
const Signer& release_key() {
  static Signer s('k');
  return s;
}

// The release server: the record and the payloads are set per test.
struct ReleaseServer {
  // The handler holds this for a whole reply and announce() holds it while it rewrites the record,
  // so a client gets either the old record or the new one.
  std::mutex mu;
  std::string record;
  int record_status = 200;
  std::string payload = std::string(300000, 'p');
  bool chunked = false;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the record,
  // the payload and the mutex exist before the first request can come in and outlive the server
  // that reads them. The handler captures `this`, so the object has to stay where it was built.
  hv::test::LoopbackServer server{[this](const hv::test::HttpRequest& req, hv::test::Conn& c) {
    std::lock_guard lk(mu);
    if (req.target == "/latest.json") {
      c.respond(record_status, record, "Content-Type: application/json\r\n");
    } else if (req.target == "/payload.zip") {
      if (!chunked) {
        c.respond(200, payload);
        return;
      }
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // Six chunks of 50000 bytes for the default payload of 300000. The size line is hexadecimal,
      // so each one starts with "c350".
      for (std::size_t at = 0; at < payload.size(); at += 50000) {
        std::string part = payload.substr(at, 50000);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", part.size());
        c.write(len + part + "\r\n");
      }
      // The zero-length chunk ends the body. Without it the client could not tell a finished
      // download from a broken one.
      c.write("0\r\n\r\n");
    } else {
      c.respond(404, "not here");
    }
  }};

  Settings settings() {
    Settings s;
    s.endpoint = server.url("/latest.json");
    s.public_key = release_key().key_setting();
    s.current_version = "1.52.0";
    s.default_target = "linux-x86_64";
    return s;
  }
  // A record announcing `version` with an entry per target.
  void announce(const std::string& version, const std::vector<std::string>& targets, bool notes = true) {
    // The signature covers the payload as it is at this moment, so a test that changes the payload
    // has to announce again. Each target gets the same URL and signature; only the keys under
    // "platforms" differ.
    std::lock_guard lk(mu);
    std::string sig = release_key().signature_setting(payload);
    record = "{\"version\":\"" + version + "\"," + (notes ? "\"notes\":\"Faster seeking\"," : "") +
             "\"pub_date\":\"2026-12-01T00:00:00Z\",\"platforms\":{";
    for (std::size_t i = 0; i < targets.size(); ++i)
      record += (i ? "," : "") + ("\"" + targets[i] + "\":{\"url\":\"" + server.url("/payload.zip") +
                                  "\",\"signature\":\"" + sig + "\"}");
    record += "}}";
  }
};

hv::updater::Updater build(const Settings& s, std::optional<std::string_view> target) {
  auto u = hv::updater::make_updater(s, target);
  EXPECT_TRUE(u) << u.error();
  return std::move(*u);
}

}  // namespace

TEST(Updater, BuildErrors) {
  ReleaseServer rs;
  Settings s = rs.settings();
  EXPECT_TRUE(hv::updater::make_updater(s, std::nullopt));
  // Without a target the updater takes default_target; a target that is passed in wins over it.
  EXPECT_EQ(build(s, std::nullopt).target(), "linux-x86_64");
  EXPECT_EQ(build(s, "linux-x86_64-zip").target(), "linux-x86_64-zip");

  struct Case {
    const char* name;
    Settings settings;
  };
  std::vector<Case> cases;
  Settings no_key = s;
  no_key.public_key.clear();
  cases.push_back({"no key", no_key});
  Settings not_b64 = s;
  not_b64.public_key = "not base64!";
  cases.push_back({"key not Base64", not_b64});
  Settings short_key = s;
  // Both Base64 layers decode, but the inner one holds only 10 bytes: the two letters "Ed" and an
  // 8-byte id. A full key has 42, with the 32 public bytes behind them.
  short_key.public_key = b64("untrusted comment: x\n" + b64("Ed12345678") + "\n");
  cases.push_back({"key too short", short_key});
  Settings plain_http = s;
  plain_http.endpoint = "http://updates.example.invalid/latest.json";
  cases.push_back({"http off loopback", plain_http});
  Settings ftp = s;
  // Keeps the loopback address, so the scheme alone is what gets this endpoint refused.
  ftp.endpoint = "ftp://127.0.0.1/latest.json";
  cases.push_back({"other scheme", ftp});
  for (const Case& c : cases) {
    auto u = hv::updater::make_updater(c.settings, std::nullopt);
    EXPECT_FALSE(u) << c.name;
    EXPECT_FALSE(u.error().empty()) << c.name;
  }
}

TEST(Updater, CheckReportsOnlyNewerReleasesOfItsTarget) {
  ReleaseServer rs;
  Settings s = rs.settings();
  auto zip = build(s, "linux-x86_64-zip");

  rs.announce("1.53.0", {"linux-x86_64-zip", "linux-x86_64"});
  auto r = zip.check();
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_TRUE(r.release);
  EXPECT_EQ(r.release->version, "1.53.0");
  EXPECT_EQ(r.release->notes, "Faster seeking");
  EXPECT_EQ(r.release->url, rs.server.url("/payload.zip"));

  // Compared with the current 1.52.0. A leading "v" does not count, and a pre-release sorts below
  // its own release: 1.52.0-beta.1 is older than what is installed, while 1.52.1-rc.1 is newer
  // because 1.52.1 already is.
  struct Case {
    const char* version;
    bool newer;
  } versions[] = {{"1.52.0", false}, {"v1.52.0", false}, {"1.51.9", false}, {"1.52.0-beta.1", false},
                  {"1.52.1-rc.1", true}, {"v2.0.0", true}};
  for (const Case& c : versions) {
    rs.announce(c.version, {"linux-x86_64-zip"});
    auto got = zip.check();
    EXPECT_FALSE(got.error) << c.version;
    EXPECT_EQ(got.release.has_value(), c.newer) << c.version;
  }

  // A newer version without an entry for the asked target is an error that names the target, not a
  // quiet "no update". update_check() falls back to the default entry in this situation.
  rs.announce("1.53.0", {"linux-x86_64"});
  auto missing = zip.check();
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error->find("linux-x86_64-zip"), std::string::npos) << *missing.error;

  {
    std::lock_guard lk(rs.mu);
    rs.record = "<html>";
  }
  EXPECT_TRUE(zip.check().error);
  {
    std::lock_guard lk(rs.mu);
    rs.record_status = 503;
  }
  EXPECT_TRUE(zip.check().error);
}

TEST(Updater, DownloadReturnsOnlyVerifiedPayloads) {
  ReleaseServer rs;
  Settings s = rs.settings();
  auto u = build(s, "linux-x86_64-zip");
  rs.announce("1.53.0", {"linux-x86_64-zip"});
  auto rel = u.check().release;
  ASSERT_TRUE(rel);

  std::uint64_t received = 0;
  std::optional<std::uint64_t> length;
  // `n` is the size of the piece just received, not a running total, so the test adds the pieces
  // up. `len` is the whole length as the server announced it.
  auto got = u.download(*rel, [&](std::size_t n, std::optional<std::uint64_t> len) {
    received += n;
    length = len;
  });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, rs.payload);
  EXPECT_EQ(received, rs.payload.size());
  EXPECT_EQ(length, rs.payload.size());

  // Without Content-Length the length is unknown.
  rs.chunked = true;
  // Set to a value first, so that the nullopt expected below can only have come from the callback.
  length = 1;
  ASSERT_TRUE(u.download(*rel, [&](std::size_t, std::optional<std::uint64_t> len) { length = len; }));
  EXPECT_EQ(length, std::nullopt);
  rs.chunked = false;

  hv::updater::Release legacy = *rel;
  // Signs the payload itself instead of its digest. The updater has to accept both forms.
  legacy.signature = release_key().signature_setting(rs.payload, false);
  EXPECT_TRUE(u.download(legacy));

  // Differs from the release key in the key pair and in the id bytes.
  const Signer other('o');
  struct Case {
    const char* name;
    std::string signature;
  };
  std::string forged_comment = release_key().signature_setting(rs.payload);
  {
    // Same signature, another trusted comment: the global signature fails.
    std::string file(forged_comment.size(), '\0');
    // Undoes only the outer Base64 layer, which gives the four-line signature file as text.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(file.data()),
                            reinterpret_cast<const unsigned char*>(forged_comment.data()), int(forged_comment.size()));
    // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are cut off here. The file
    // itself ends in a newline, so the loop stops before it reaches real content.
    file.resize(std::size_t(n));
    while (!file.empty() && file.back() == '\0') file.pop_back();
    std::size_t at = file.find("file:payload.zip");
    // The new text is 16 characters like the old one, so nothing else in the file moves. The first
    // signature still fits the payload; the last line signs that signature together with the old
    // comment and no longer matches.
    file.replace(at, 16, "file:other.zip!!");
    forged_comment = b64(file);
  }
  const Case bad[] = {
      {"another payload's signature", release_key().signature_setting(rs.payload + "x")},
      {"another key", other.signature_setting(rs.payload)},
      {"another trusted comment", forged_comment},
      {"not a signature", b64("hello")},
      {"empty", ""},
  };
  // Each case starts from the good release and changes the signature alone, so the URL still
  // answers with the right bytes and the refusal has to come from the verification.
  for (const Case& c : bad) {
    hv::updater::Release r = *rel;
    r.signature = c.signature;
    auto d = u.download(r);
    EXPECT_FALSE(d) << c.name;
  }

  hv::updater::Release gone = *rel;
  gone.url = rs.server.url("/gone.zip");
  auto d = u.download(gone);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Download request failed with status: 404");
}

TEST(UpdateCheck, InPlaceFirstThenTheDefaultEntry) {
  ReleaseServer rs;
  Settings s = rs.settings();

  rs.announce("1.53.0", {"linux-x86_64-zip", "linux-x86_64"});
  auto both = hv::updater::update_check(s);
  ASSERT_TRUE(both) << both.error();
  ASSERT_TRUE(*both);
  EXPECT_TRUE((*both)->in_place);
  EXPECT_EQ((*both)->version, "1.53.0");
  EXPECT_EQ((*both)->body, "Faster seeking");

  // The fifth argument-free form adds notes; with false the record has none, and body is then
  // nullopt rather than an empty string.
  rs.announce("1.53.0", {"linux-x86_64"}, false);
  auto installer = hv::updater::update_check(s);
  ASSERT_TRUE(installer) << installer.error();
  ASSERT_TRUE(*installer);
  EXPECT_FALSE((*installer)->in_place);
  EXPECT_EQ((*installer)->body, std::nullopt);

  // Nothing newer is a successful result holding no offer. A failed check, as at the end of this
  // test, is an error in the outer result, and callers have to test both levels.
  rs.announce("1.52.0", {"linux-x86_64"});
  auto none = hv::updater::update_check(s);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Nothing listens on the port of a server that has gone: both checks fail.
  Settings unreachable = s;
  {
    ReleaseServer gone;
    unreachable.endpoint = gone.server.url("/latest.json");
  }
  auto failed = hv::updater::update_check(unreachable);
  EXPECT_FALSE(failed);
}

// A build without a release key has no update channel: no offer, no failed
// check, one line in the log however often it is asked.
TEST(UpdateCheck, NoKeyIsNoChannel) {
  ReleaseServer rs;
  rs.announce("1.53.0", {"linux-x86_64-zip", "linux-x86_64"});
  Settings no_key = rs.settings();
  no_key.public_key.clear();
  // The capture spans both calls, since the point is that the second one adds no further line.
  testing::internal::CaptureStderr();
  auto first = hv::updater::update_check(no_key);
  auto second = hv::updater::update_check(no_key);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const auto& r : {first, second}) {
    ASSERT_TRUE(r) << r.error();
    // The server does announce a newer release, so an empty result shows that the missing key
    // alone holds the offer back.
    EXPECT_FALSE(*r);
  }
  const std::string line = "[update] no update channel is set in this build; no updates are offered\n";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  // Searches again from one character past the first hit; finding nothing proves that the line was
  // written once.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
}
