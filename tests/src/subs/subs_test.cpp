// The subtitle-service client against a loopback fake of the service: the
// requests and their failures, the session in a real gnome-keyring, the hash
// and title search, the download with its names and checks, and deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "src/movie_hash/movie_hash.h"
#include "src/subs/account.h"
#include "src/subs/download.h"
#include "src/subs/search.h"
#include "src/thumbs/cache/thumb_cache.h"
#include "tests/support/home.h"
#include "tests/src/subs/subs_testing.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace hv::subs;
using hv::records::Session;
using hv::test::FakeHit;
using hv::test::FakeSubs;
using hv::test::settings_for;
using Json = nlohmann::json;

namespace {

// No desktop session: the secret store fails at once, as on a machine
// without one, so that nothing here depends on the host's keyring.
const hv::test::ProcessHome kNoDesktop{hv::test::ProcessHome::Options{.system_dirs = false, .no_desktop = true}};

// A file of `size` bytes whose movie hash is known from its words.
void write_clip(const fs::path& p, std::size_t size, char fill) { std::ofstream(p, std::ios::binary) << std::string(size, fill); }

std::string hash_hex(const fs::path& p) { return hv::movie_hash::release_hash(p.string())->hash; }

// Parses without exceptions: text that is not JSON gives a discarded value instead of a throw.
Json error_json(const std::string& text) { return Json::parse(text, nullptr, false); }

}  // namespace

// ---- requests ----

TEST(SubsRequests, FailureRecordsFromReplies) {
  // Each row gives a status and body, then the expected text and reset time. The text is the
  // status alone unless a usable message follows. Entries of "errors" that are not strings are
  // dropped and the rest joined, so the 7 vanishes from "400: bad query; bad page". In the last
  // row a blank message still keeps "errors" from being used.
  struct Case {
    std::uint16_t status;
    std::string body, text;
    std::optional<std::string> reset;
  } cases[] = {
      {401, R"({"message":"  Invalid credentials \n"})", "401: Invalid credentials", std::nullopt},
      {400, R"({"errors":["bad query", 7, "bad page"]})", "400: bad query; bad page", std::nullopt},
      {400, R"({"errors":[]})", "400", std::nullopt},
      {400, "<html>not json</html>", "400", std::nullopt},
      {406, R"({"message":"quota","reset_time":"  5 hours "})", "406: quota", "5 hours"},
      {500, R"({"message":"   ","errors":["unused"]})", "500", std::nullopt},
  };
  for (const Case& c : cases) {
    RequestFailure f = reply_failure(c.status, c.body);
    EXPECT_EQ(failure_text(f), c.text) << c.body;
    EXPECT_EQ(f.reset, c.reset) << c.body;
  }
}

TEST(SubsRequests, BasesAndWhereTheTokenMayGo) {
  Settings s;
  s.base = "http://127.0.0.1:4000/api/v1";
  // A bare host gets https and the API path, and trailing slashes go first, so no doubled slash is
  // left before "/api/v1".
  EXPECT_EQ(base_from_url("vip-api.opensubtitles.com/"), "https://vip-api.opensubtitles.com/api/v1");
  EXPECT_EQ(base_from_url("http://127.0.0.1:5000//"), "http://127.0.0.1:5000/api/v1");
  // The domain must match whole or after a dot: "evilopensubtitles.com" merely ends with the same
  // letters. User info before '@' is refused even with the right host behind it. The loopback row
  // passes with port 5000 against a configured 4000, so the host counts there and not the port.
  struct Case {
    std::string base;
    bool trusted;
  } cases[] = {
      {"https://vip-api.opensubtitles.com/api/v1", true},
      {"https://opensubtitles.com/api/v1", true},
      {"http://vip-api.opensubtitles.com/api/v1", false},    // plain http off loopback
      {"https://opensubtitles.com.evil.example/api/v1", false},
      {"https://evilopensubtitles.com/api/v1", false},
      {"https://user@api.opensubtitles.com/api/v1", false},
      {"https://api.opensubtitles.com@evil.example/api/v1", false},
      {"http://127.0.0.1:5000/api/v1", true},                // the configured host, on loopback
      {"https://evil.example/api/v1", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(trusted_base(c.base, s), c.trusted) << c.base;
  EXPECT_EQ(api_base(std::nullopt, s), s.base);
  // A session base that fails the check is not an error; the configured base takes its place. The
  // next line shows that an accepted one is normalised before use.
  EXPECT_EQ(api_base(Session{"u", "t", "evil.example"}, s), s.base);
  EXPECT_EQ(api_base(Session{"u", "t", "vip-api.opensubtitles.com/"}, s), "https://vip-api.opensubtitles.com/api/v1");
}

TEST(SubsRequests, KeyFromTheKeyFileOrTheSetting) {
  hv::test::TempDir t;
  // White space is trimmed from both sources before they are compared for emptiness, so a file
  // holding only blanks does not hide the setting.
  struct Case {
    std::optional<std::string> file;  // none: no key file
    std::string setting;
    std::optional<std::string> key;
  } cases[] = {
      {std::nullopt, "", std::nullopt},
      {" \n\t\r\n", "", std::nullopt},
      {"  abc123 \r\n", "", "abc123"},
      {"  abc123 \r\n", "from-env", "abc123"},  // the file overrides the setting
      {" \n", " from-env\n", "from-env"},         // a blank file counts as none
      {std::nullopt, "from-env", "from-env"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.data_dir = t.path();
    s.key = c.setting;
    // All rows share one folder. Without this, the last row, which expects no key file, would read
    // the blank one left by the row before and test the same thing twice.
    std::filesystem::remove(t.path() / "opensubtitles.key");
    if (c.file) hv::test::write_bytes(t.path() / "opensubtitles.key", *c.file);
    EXPECT_EQ(api_key(s), c.key) << c.file.value_or("(no file)") << " / " << c.setting;
  }
}

TEST(SubsRequests, KeyFileNamesTheFileTheKeyIsReadFrom) {
  hv::test::TempDir t;
  Settings s;
  // With no data folder set there is no path at all, so the result must be tested before it is
  // dereferenced.
  EXPECT_FALSE(key_file(s).has_value());
  s.data_dir = t.path();
  ASSERT_TRUE(key_file(s).has_value());
  // Writing through key_file() and reading back through api_key() proves that both mean the same
  // file, without spelling its name here.
  hv::test::write_bytes(*key_file(s), "mine\n");
  EXPECT_EQ(api_key(s).value_or(""), "mine");
}

TEST(SubsRequests, HeadersLimitsAndBodiesThatAreNotJson) {
  std::string reply = "plain";
  std::size_t big = 0;
  bool stall = false;
  std::atomic<int> hung_up{0};
  // The handler reads the locals above by reference, so the test changes the server's behaviour
  // between requests by assigning to them. They must be declared before the server so that they
  // outlive it. The stall flag is looked at first and overrides the other two.
  hv::test::LoopbackServer server([&](const hv::test::HttpRequest& r, hv::test::Conn& c) {
    if (stall) {
      // 1 means the client closed the connection within ten seconds, -1 that the wait ran out, and
      // 0 that the handler has not finished waiting.
      hung_up = c.wait_closed(std::chrono::seconds(10)) ? 1 : -1;
      return;
    }
    if (big) c.respond(200, "[\"" + std::string(big, 'a') + "\"]");
    else if (r.target.rfind("/api/v1/empty", 0) == 0) c.respond(204, "");
    else c.respond(200, reply);
  });
  Settings s;
  s.base = server.url("/api/v1");
  s.user_agent = "Halvane v1.52.0";
  // Far below the handler's ten-second wait, so in the stalled case the client has to be the side
  // that ends first.
  s.timeout = std::chrono::milliseconds(800);
  s.reply_cap = 1000;

  // The server answers 200 with the text "plain". As that is not JSON, the outcome is a failure
  // with status 0, not 200.
  Outcome o = get_subtitles(s, "k", {{"query", "a b&c"}, {"languages", "en,de"}});
  ASSERT_TRUE(failed(o));
  EXPECT_EQ(failure_of(o).status, 0);
  EXPECT_EQ(failure_text(failure_of(o)).rfind("0: ", 0), 0u);
  ASSERT_FALSE(server.requests().empty()) << failure_text(failure_of(o));
  auto got = server.requests().back();
  EXPECT_EQ(got.get("api-key"), "k");
  EXPECT_EQ(got.get("user-agent"), "Halvane v1.52.0");
  EXPECT_EQ(got.get("accept"), "application/json");
  EXPECT_EQ(got.count("authorization"), 0u);
  // The '&' inside the value proves the escaping: sent raw, it would split the query into "a b"
  // and a separate key "c".
  auto q = FakeSubs::query_of(got.target);
  EXPECT_EQ(q["query"], "a b&c");
  EXPECT_EQ(q["languages"], "en,de");
  // The parsed map is sorted by key and loses the order sent, so the order of the parameters is
  // checked on the raw target.
  EXPECT_LT(got.target.find("query="), got.target.find("languages="));

  // The path is appended to the base, which leads to the 204 branch. Its empty body is no JSON
  // either, so the call fails, yet the headers and body it sent can still be examined.
  EXPECT_TRUE(failed(post(s, "k", s.base, "/empty", Json::object(), std::string("tok"))));
  got = server.requests().back();
  EXPECT_EQ(got.get("authorization"), "Bearer tok");
  EXPECT_EQ(got.get("content-type"), "application/json");
  EXPECT_EQ(got.body, "{}");

  // The cap holds while the body streams, and the time-out ends a silent peer.
  big = 5000;
  // The reply is now valid JSON of 5004 bytes, 5000 letters plus brackets and quotes, so the cap
  // of 1000 is what makes it fail.
  o = get_subtitles(s, "k", {});
  ASSERT_TRUE(failed(o));
  EXPECT_EQ(failure_of(o).status, 0);
  big = 0;
  stall = true;
  o = get_subtitles(s, "k", {});
  ASSERT_TRUE(failed(o));
  EXPECT_EQ(failure_of(o).status, 0);
  // We hung up on the silent peer, before it gave up on us.
  for (int i = 0; i < 200 && hung_up == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(hung_up, 1);
}

// A byte that is not UTF-8 in a reply reads as the replacement character;
// the rest of the reply is used.
TEST(SubsRequests, ABadByteInAReplyIsReplaced) {
  hv::test::LoopbackServer server([](const hv::test::HttpRequest&, hv::test::Conn& c) {
    // The byte E9 opens a three-byte UTF-8 sequence, but a space follows instead of a continuation
    // byte, which makes it invalid. That space also ends the hex escape in the literal.
    c.respond(200, "{\"data\":[{\"attributes\":{\"release\":\"Caf\xE9 1080p\"}}],\"total_count\":1}",
              "Content-Type: application/json\r\n");
  });
  Settings s;
  s.base = server.url("/api/v1");
  s.user_agent = "Halvane v1.52.0";
  Outcome o = get_subtitles(s, "k", {{"query", "x"}});
  ASSERT_FALSE(failed(o)) << failure_text(failure_of(o));
  // std::get throws if the outcome holds the failure instead, hence the ASSERT before it.
  const Json& j = std::get<Json>(o);
  // EF BF BD is U+FFFD in UTF-8. The space and "1080p" after it must survive, so one bad byte may
  // not swallow its neighbours.
  EXPECT_EQ(j["data"][0]["attributes"]["release"], "Caf\xEF\xBF\xBD 1080p");
  EXPECT_EQ(j["total_count"], 1);
}

// ---- session ----

TEST(SubsSession, WithoutASecretServiceTheSignInLastsThisRunOnly) {
  hv::test::ProcessHome home;
  // The address names a socket that is never created inside the temporary home, so a connection to
  // the bus cannot succeed.
  home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
  home.set("DISPLAY", std::nullopt);
  FakeSubs fake;
  Settings s = settings_for(fake, home.path());
  SessionCache cache;
  auto a = login(cache, s, "ann", "right", true);
  ASSERT_TRUE(a.ok()) << a.error();
  // Failing to store the session does not fail the login. It then lives in this cache object
  // alone: the same cache is signed in below, while a fresh one, standing for the next run, is
  // not.
  EXPECT_TRUE(a->keychain_failed);
  EXPECT_TRUE(account(cache, s, false).signed_in);
  SessionCache next_run;
  EXPECT_FALSE(account(next_run, s, false).signed_in);
  EXPECT_TRUE(hv::test::read_bytes(s.data_dir / "subtitle-downloads.json").empty());
  // "tok-1" is the first token the fake issues. Searching every regular file under the home
  // catches a fallback that writes it to disk under whatever name.
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(hv::test::read_bytes(e.path()).find("tok-1"), std::string::npos) << e.path();
  }
}

TEST(SubsRequests, ATokenIsNotCarriedThroughARedirect) {
  // This server would answer 200 with valid JSON, so a client that followed the redirect would
  // report success and leave a request here. Both signs are checked, for POST and then for GET.
  hv::test::LoopbackServer elsewhere([](const hv::test::HttpRequest&, hv::test::Conn& c) { c.respond(200, "{}"); });
  hv::test::LoopbackServer service([&](const hv::test::HttpRequest&, hv::test::Conn& c) {
    c.respond(302, "", "Location: " + elsewhere.url("/api/v1/download") + "\r\n");
  });
  Settings s;
  s.base = service.url("/api/v1");
  s.user_agent = "Halvane v1.52.0";
  Outcome o = post(s, "k", s.base, "/download", Json{{"file_id", 1}}, std::string("secret-token"));
  ASSERT_TRUE(failed(o));
  EXPECT_EQ(failure_of(o).status, 302);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(failed(get_with_token(s, "k", s.base, "/infos/user", "secret-token")));
  EXPECT_TRUE(elsewhere.requests().empty());
}

// ---- search ----

TEST(SubsSearch, HashFirstThenTitleWithTheStableSort) {
  hv::test::TempDir t;
  FakeSubs fake;
  Settings s = settings_for(fake, t.path());
  fs::path clip = t.path() / "Clip.2020.mkv";
  // 200000 bytes are enough for a movie hash; the 100 KiB file further down is not.
  write_clip(clip, 200000, 'c');
  const std::string hash = hash_hex(clip);
  {
    auto lk = fake.lock();
    // Downloads of 5, 9 and 5 put file 2 first. Files 1 and 3 tie and must keep the service's
    // order, so the result is 2, 1, 3.
    fake.by_hash[hash] = {{1, "Clip.2020.WEB", "en", "a.srt", "Clip", 5, true},
                          {2, "Clip.2020.WEB.b", "en", "b.srt", "Clip", 9, true},
                          {3, "Clip.2020.WEB.c", "en", "c.srt", "Clip", 5, true}};
    // This hit has the most downloads, yet it must not show up while the hash search finds
    // something.
    fake.by_query["Clip"] = {{7, "Clip.Other", "en", "o.srt", "Clip", 50, false}};
  }
  auto page = search(s, {clip.string(), std::string("  Clip "), "en", std::nullopt, std::nullopt});
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0].file_id, 2);
  EXPECT_EQ(page->items[1].file_id, 1);
  EXPECT_EQ(page->items[2].file_id, 3);
  EXPECT_EQ(page->match_kind, "hash");
  EXPECT_TRUE(page->hash_tried);
  EXPECT_EQ(page->total, 3);
  // The last request being the hash query also proves that no title search was sent after it.
  auto asked = FakeSubs::query_of(fake.requests().back().target);
  EXPECT_EQ(asked["moviehash"], hash);
  EXPECT_EQ(asked["moviehash_match"], "only");
  EXPECT_EQ(asked.count("query"), 0u);

  // No hash hits: the title search, with the season and episode only as a pair.
  {
    auto lk = fake.lock();
    fake.by_hash.clear();
  }
  // A season without an episode is left out of the request, and so is an empty language.
  page = search(s, {clip.string(), std::string("Clip"), "", std::int64_t(2), std::nullopt});
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->match_kind, "title");
  EXPECT_TRUE(page->hash_tried);
  ASSERT_EQ(page->items.size(), 1u);
  asked = FakeSubs::query_of(fake.requests().back().target);
  EXPECT_EQ(asked["query"], "Clip");
  EXPECT_EQ(asked.count("season_number") + asked.count("languages"), 0u);
  // With no title to fall back on, an empty hash result is a successful page of kind "hash", not
  // an error.
  page = search(s, {clip.string(), std::nullopt, "", std::nullopt, std::nullopt});
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->match_kind, "hash");

  // Links and private files are never hashed; a short file hashes to nothing.
  hv::thumbs::set_private_paths({t.path().string()}, false);
  page = search(s, {clip.string(), std::string("Clip"), "", std::int64_t(1), std::int64_t(2)});
  // The private list is shared by the whole process, so it is reset before the ASSERT, which could
  // leave the test early and let the setting leak into later ones.
  hv::thumbs::set_private_paths({}, false);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->hash_blocked);
  EXPECT_FALSE(page->hash_tried);
  asked = FakeSubs::query_of(fake.requests().back().target);
  EXPECT_EQ(asked["season_number"], "1");
  EXPECT_EQ(asked["episode_number"], "2");
  // A link cannot be hashed and a blank title counts as none, which leaves no search to make.
  EXPECT_EQ(search(s, {std::string("https://example.com/v.mkv"), std::string(" "), "", {}, {}}).error(),
            "nothing to search by");
  write_clip(t.path() / "short.mkv", 100 * 1024, 's');
  page = search(s, {(t.path() / "short.mkv").string(), std::string("Clip"), "", {}, {}});
  ASSERT_TRUE(page.ok());
  EXPECT_FALSE(page->hash_tried);
  Settings keyless = s;
  keyless.key.clear();
  EXPECT_EQ(search(keyless, {std::nullopt, std::string("Clip"), "", {}, {}}).error(), "no API key");
}

// ---- download and deletion ----

TEST(SubsDownload, BesideTheVideoWithNumberedNamesAndTheCacheForLinks) {
  hv::test::TempDir t;
  FakeSubs fake;
  Settings s = settings_for(fake, t.path());
  fs::create_directories(t.path() / "films");
  // The folder exists but the video is never written: the download needs just the path, for the
  // folder and the name.
  const std::string video = (t.path() / "films" / "Movie.2020.mkv").string();
  {
    auto lk = fake.lock();
    fake.files[11] = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
  }
  SessionCache cache;
  // No login came before, so the request carries no token and the fake reports 4 remaining.
  auto first = download(cache, s, 11, video, "en");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->path, t.path() / "films" / "Movie.2020.en.srt");
  EXPECT_EQ(first->remaining, 4);
  EXPECT_EQ(first->reset, "23 hours");
  EXPECT_EQ(hv::test::read_bytes(first->path), "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  auto second = download(cache, s, 11, video, "en");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->path, t.path() / "films" / "Movie.2020.en (2).srt");

  // With no folder to save beside, the service's own name is used. The fake sends "x.SRT", and the
  // extension is lowered.
  auto linked = download(cache, s, 11, std::string("http://example.com/v.mkv"), "en");
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(linked->path, t.path() / "cache" / "subtitles" / "x.srt");
  // A folder that takes no file sends it to the cache too.
  auto missing = download(cache, s, 11, (t.path() / "gone" / "V.mkv").string(), "en");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing->path, t.path() / "cache" / "subtitles" / "x (2).srt");

  // When every numbered name is taken the download fails and overwrites nothing.
  fs::path cache_dir = t.path() / "cache" / "subtitles";
  // "x (2).srt" is already there from the download above, so 3 to 99 fill the remaining numbers.
  // Rewriting "x.srt" with known text lets the last check notice an overwrite.
  for (int n = 3; n <= 99; ++n) hv::test::write_bytes(cache_dir / ("x (" + std::to_string(n) + ").srt"), "mine");
  hv::test::write_bytes(cache_dir / "x.srt", "mine");
  auto full = download(cache, s, 11, std::nullopt, "en");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(error_json(full.error())["kind"], "other");
  EXPECT_NE(error_json(full.error())["message"].get<std::string>().find("no free file name"), std::string::npos);
  EXPECT_EQ(hv::test::read_bytes(cache_dir / "x.srt"), "mine");
}

TEST(SubsDownload, NamesFromTheServiceAreCleanedAndExtensionsChecked) {
  hv::test::TempDir t;
  FakeSubs fake;
  Settings s = settings_for(fake, t.path());
  {
    auto lk = fake.lock();
    fake.files[5] = "text";
  }
  // Beside a video the stem comes from the video and the service's name supplies just the
  // extension. In the cache its last path component is used, without control characters. An
  // extension that is not a subtitle's becomes ".srt", and an empty language becomes "sub".
  struct Case {
    std::optional<std::string> file_name;
    std::string language;
    bool beside;
    std::string expect;
  } cases[] = {
      {"../../escape.srt", "en", false, "escape.srt"},
      {"..\\..\\win.ASS", "en", false, "win.ass"},
      {"tool.exe", "en", false, "tool.srt"},
      {"notes", "en", false, "notes.srt"},
      {std::nullopt, "en", false, "subtitle.srt"},
      {"bell\a\x1b.vtt", "en", false, "bell.vtt"},
      {"x.srt", "../../etc", true, "V.etc.srt"},
      {"x.srt", "e\nn/", true, "V.en.srt"},
      {std::nullopt, "", true, "V.sub.srt"},
  };
  fs::create_directories(t.path() / "v");
  SessionCache cache;
  for (const Case& c : cases) {
    {
      auto lk = fake.lock();
      fake.omit_file_name = !c.file_name;
      fake.file_name = c.file_name.value_or("");
    }
    auto video = c.beside ? std::optional<std::string>((t.path() / "v" / "V.mkv").string()) : std::nullopt;
    auto d = download(cache, s, 5, video, c.language);
    ASSERT_TRUE(d.ok()) << d.error();
    fs::path folder = c.beside ? t.path() / "v" : t.path() / "cache" / "subtitles";
    EXPECT_EQ(d->path, folder / c.expect) << c.file_name.value_or("(none)") << " " << c.language;
    // Keeps the rows independent: a name left behind would turn a later row's equal name into a
    // numbered one.
    fs::remove(d->path);
  }
  EXPECT_EQ(clean_file_name(".. ./..hidden.srt"), "hidden.srt");
}

TEST(SubsDelete, OnlyFilesThisProgramDownloaded) {
  hv::test::TempDir t;
  FakeSubs fake;
  Settings s = settings_for(fake, t.path());
  {
    auto lk = fake.lock();
    fake.files[1] = "one";
    fake.file_name = "a.ASS";
  }
  SessionCache cache;
  auto d = download(cache, s, 1, std::nullopt, "en");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->path.filename(), "a.ass");
  // A subtitle extension alone is not enough: this file was written by the test and not by
  // download(), so deletion must refuse it.
  hv::test::write_bytes(t.path() / "users.srt", "mine");
  hv::test::write_bytes(t.path() / "a.txt", "mine");
  EXPECT_EQ(delete_downloaded(s, (t.path() / "users.srt").string()).error(), "not a downloaded subtitle file");
  // "a" and "a.srt.bak" do not exist, yet the error is about the file type, so the extension is
  // checked before anything else about the file. In "a.srt.bak" the last extension decides.
  for (const char* name : {"a.txt", "a", "a.srt.bak"})
    EXPECT_EQ(delete_downloaded(s, (t.path() / name).string()).error(), "not a subtitle file") << name;
  EXPECT_TRUE(fs::exists(t.path() / "users.srt"));
  ASSERT_TRUE(delete_downloaded(s, d->path.string()).ok());
  EXPECT_FALSE(fs::exists(d->path));
  // Once deleted it is off the list: a new file of that name is not the program's.
  hv::test::write_bytes(d->path, "mine now");
  EXPECT_FALSE(delete_downloaded(s, d->path.string()).ok());
  EXPECT_TRUE(fs::exists(d->path));
}
