// The catalog against servers of our own on loopback: a metadata proxy with
// the service's JSON shapes, Torznab and JSON indexers, and .torrent
// download chains serving files made with mktorrent.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "src/catalog/indexer.h"
#include "src/catalog/proxy.h"
#include "src/catalog/torrent.h"
#include "src/torrent/dirs/dirs.h"
#include "base/http/profiles.h"
#include "tests/support/loopback_server.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

using namespace hv::catalog;
using hv::test::Conn;
using hv::test::HttpRequest;
using hv::test::LoopbackServer;

namespace {

// With no '?' in the target, find gives npos and substr(0, npos) returns the whole string, so that
// case needs no branch. "/a/b/next?x=1" gives "/a/b/next".
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }
// The missing '?' has to be tested first: npos + 1 wraps to 0, and substr would then hand back the
// whole target as if it were the query.
std::string query_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

// Six results, of which three must survive. The person, the movie without an id and the one with
// id 12.5 are dropped. The last one has an empty title and an empty release_date, so its
// original_title and first_air_date have to stand in, giving "Amélie" and 2001.
const char* kSearch = R"({"page":1,"results":[
  {"media_type":"person","id":1,"name":"Someone"},
  {"media_type":"movie","id":603,"title":"Матрица","original_title":"The Matrix","release_date":"1999-03-31",
   "poster_path":"/m.jpg","overview":"<b>Neo</b>","vote_average":8},
  {"media_type":"movie","title":"No id"},
  {"media_type":"movie","id":12.5,"title":"Fractional id"},
  {"media_type":"tv","id":1399,"name":"Show","original_name":"Show","first_air_date":"2011-04-17","poster_path":null},
  {"media_type":"movie","id":7,"title":"","original_title":"Amélie","release_date":"","first_air_date":"2001-04-25"}
]})";

// Seasons 1 and 2 are the ones expected back. 4294967297 is 2^32 + 1, so cutting it to 32 bits
// would show up as a second season 1. For genres, an entry without a name is dropped while an
// empty name is kept.
const char* kSeries = R"({"id":1399,"name":"Show","original_name":"Show","first_air_date":"2011-04-17",
  "seasons":[{"season_number":0},{"season_number":1},{"season_number":2},{"season_number":4294967297},{"x":1}],
  "runtime":null,"genres":[{"name":"Drama"},{"id":3},{"name":""}]})";

// The handler captures nothing, so the server can be returned without leaving a dangling
// reference. A path with no route ends at the 500, which the tests use for an unknown movie id, a
// wrong base and a missing configuration file.
LoopbackServer proxy_server() {
  return LoopbackServer([](const HttpRequest& r, Conn& c) {
    const std::string p = path_of(r.target);
    if (p == "/base/health") return c.respond(204, "");
    if (p == "/base/3/search/multi") return c.respond(200, kSearch, "Content-Type: application/json\r\n");
    // Valid JSON without a "results" list, which the caller must read as no titles and not as a
    // failure.
    if (p == "/base/3/trending/all/week") return c.respond(200, R"({"nothing":[]})");
    if (p == "/base/3/tv/1399") return c.respond(200, kSeries);
    if (p == "/base/3/movie/603")
      return c.respond(200, R"({"id":603,"title":"The Matrix","release_date":"1999-03-31","runtime":136})");
    // 4294967296136 is 1000 * 2^32 + 136. Its low 32 bits are exactly 136, the runtime of movie
    // 603, so a narrowing bug would give a believable value.
    if (p == "/base/3/movie/8") return c.respond(200, R"({"id":8,"title":"Wide","runtime":4294967296136})");
    if (p == "/base/3/movie/9") return c.respond(200, R"({"title":"No id"})");
    if (p == "/base/3/movie/1") return c.respond(200, "not json");
    if (p == "/base/3/movie/2") {
      // Far more than any answer may be, never announced: cut while it streams.
      c.write("HTTP/1.1 200 X\r\nConnection: close\r\n\r\n");
      // Chunks of 1 MiB, twelve at most. The loop also ends as soon as a write reports failure,
      // since the client is expected to hang up before the whole body is sent.
      std::string chunk(1 << 20, ' ');
      for (int i = 0; i < 12 && c.write(chunk); ++i) {}
      c.close_after();
      return;
    }
    if (p == "/cfg/catalog.json") return c.respond(200, R"({"indexer":"http://x/api","disabled":true,"other":1})");
    if (p == "/cfg/null.json") return c.respond(200, R"({"notice":null})");
    if (p == "/cfg/only.json") return c.respond(200, R"({"disabled":true})");
    c.respond(500, "{}");
  });
}

}  // namespace

TEST(CatalogProxy, BaseAndLanguage) {
  struct Case { std::string in, out; };
  for (const Case& c : std::vector<Case>{
           {"  https://proxy.example/x/// ", "https://proxy.example/x"},
           {"http://localhost:8080/", "http://localhost:8080"},
           {"http://127.0.0.1:9", "http://127.0.0.1:9"},
           {"http://[::1]:8080", "http://[::1]:8080"},
           {"http://192.168.1.5", "insecure_proxy"},
           {"http://127.0.0.2", "insecure_proxy"},
           {"ftp://proxy.example", "insecure_proxy"},
           {"proxy.example", "bad_proxy"},
           {"proxy.example:8080", "insecure_proxy"},
           {"   ", "no_proxy"},
           {"///", "no_proxy"},
       }) {
    auto b = catalog_proxy_base(c.in);
    // The expected column holds either the cleaned base or the error code, so accepted and refused
    // inputs go through one comparison.
    EXPECT_EQ(b ? *b : b.error(), c.out) << c.in;
  }
  // The first two letters decide, in lower case: "rus" still gives Russian, while "RU" and the
  // single letter "r" fall back to en-US. Both Chinese variants end at zh-CN.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"ru", "ru-RU"}, {"ru-RU", "ru-RU"}, {"rus", "ru-RU"}, {"zh-TW", "zh-CN"}, {"zh-Hant", "zh-CN"},
           {"", "en-US"}, {"r", "en-US"}, {"RU", "en-US"}, {"en", "en-US"}})
    EXPECT_EQ(catalog_language(in), out) << in;
}

TEST(CatalogProxy, TitlesFromTheService) {
  auto server = proxy_server();
  const std::string base = server.url("/base/");
  // The spaces around the text must be gone from the request, the inner ones become '+', and '&'
  // becomes %26 so that it can't start a new parameter.
  auto found = catalog_search(base, "  the matrix & co ", "ru");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 3u);
  // Comparing the whole text pins the field names and their order as well as the values. The
  // markup in the overview passes through untouched, and the integer 8 comes out as 8.0.
  EXPECT_EQ(hv::json::to_json_text((*found)[0]),
            R"({"kind":"movie","id":603,"title":"Матрица","original_title":"The Matrix","year":1999,"poster":"/m.jpg","overview":"<b>Neo</b>","rating":8.0})");
  EXPECT_EQ((*found)[1].kind, "tv");
  EXPECT_EQ((*found)[1].title, "Show");
  EXPECT_FALSE((*found)[1].poster);
  EXPECT_EQ((*found)[2].title, "Amélie");
  EXPECT_EQ((*found)[2].year, 2001);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(query_of(reqs[0].target), "query=the+matrix+%26+co&language=ru-RU&include_adult=false");
  EXPECT_EQ(reqs[0].get("user-agent"), hv::http::app_user_agent());

  // A blank search is answered before the base is looked at, otherwise the ftp address would be an
  // error. The request count below stays at 1 for the same reason.
  auto blank = catalog_search("ftp://nowhere", "   ", "en");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(server.requests().size(), 1u);

  auto trending = catalog_trending(base, "zh");
  ASSERT_TRUE(trending);
  EXPECT_TRUE(trending->empty());

  auto series = catalog_details(base, "tv", 1399, "en");
  ASSERT_TRUE(series) << series.error();
  EXPECT_EQ(series->seasons, (std::vector<std::int32_t>{1, 2}));
  EXPECT_FALSE(series->runtime);
  EXPECT_EQ(series->genres, (std::vector<std::string>{"Drama", ""}));
  EXPECT_EQ(catalog_details(base, "movie", 603, "en")->runtime, 136);
  // Too wide for minutes: absent, not wrapped into a small number.
  EXPECT_FALSE(catalog_details(base, "movie", 8, "en")->runtime);
  EXPECT_EQ(catalog_details(base, "movie", 9, "en").error(), "no_item");
  EXPECT_EQ(catalog_details(base, "movie", 5, "en").error(), "http_500");
  // The error here carries a parser's message and not a fixed code, so the test looks just for the
  // word JSON in it.
  EXPECT_NE(catalog_details(base, "movie", 1, "en").error().find("JSON"), std::string::npos);
  EXPECT_EQ(catalog_details(base, "movie", 2, "en").error(), "too_large");
  // Earlier calls have already added requests, so the count is taken here and compared again. An
  // unknown kind must be refused without contacting the service.
  const auto before = server.requests().size();
  EXPECT_EQ(catalog_details(base, "person", 1, "en").error(), "bad_kind");
  EXPECT_EQ(server.requests().size(), before);
}

TEST(CatalogProxy, ConfigurationAndReadiness) {
  auto server = proxy_server();
  EXPECT_TRUE(catalog_ready(server.url("/base")));
  EXPECT_FALSE(catalog_ready(server.url("/nothing")));
  EXPECT_FALSE(catalog_ready("http://192.168.1.5"));
  // Relies on nothing listening on port 9 of loopback. A refused connection means not ready; it is
  // not reported as an error.
  EXPECT_FALSE(catalog_ready("http://127.0.0.1:9"));

  // catalog_config gives its defaults here although the file at that address says disabled, and no
  // request has reached the server by the time it returns. fetch_catalog_config below is the call
  // that reads the file.
  const auto before = server.requests().size();
  auto plain = catalog_config(server.url("/cfg/catalog.json"));
  EXPECT_EQ(hv::json::to_json_text(plain), R"({"indexer":"","disabled":false,"notice":""})");
  EXPECT_EQ(server.requests().size(), before);

  auto read = fetch_catalog_config(server.url("/cfg/catalog.json"));
  EXPECT_EQ(read.indexer, "http://x/api");
  EXPECT_TRUE(read.disabled);
  // Fields are read independently: one that is missing, or null as in the next line, keeps its
  // default and doesn't spoil the others. A failed fetch yields the defaults too.
  EXPECT_TRUE(fetch_catalog_config(server.url("/cfg/only.json")).disabled);
  EXPECT_FALSE(fetch_catalog_config(server.url("/cfg/null.json")).disabled);
  EXPECT_EQ(fetch_catalog_config(server.url("/cfg/missing.json")).indexer, "");
}

namespace {

// Each item tests one ranking rule. The sequel has the most seeders, 90, so it would come first if
// it weren't filtered out by title. The 2160p item has none, so its quality must not lift it. The
// last item gives its hash only inside a magnet link, and it equals the hash of the first item.
const char* kTorznab = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:torznab="http://torznab.com/schemas/2015/feed"><channel><title>idx</title>
<item><title>The Matrix (1999) 1080p BluRay</title><guid>https://t.example/1</guid><size>8000</size>
  <link>http://t.example/dl/1.torrent</link><comments>https://t.example/page/1</comments>
  <torznab:attr name="seeders" value="50"/><torznab:attr name="infohash" value="1111111111111111111111111111111111111111"/>
  <jackettindexer>Tracker A</jackettindexer></item>
<item><title>The Matrix 1999 2160p HDR</title><torznab:attr name="seeders" value="0"/>
  <torznab:attr name="infohash" value="2222222222222222222222222222222222222222"/></item>
<item><title>The Matrix Reloaded (2003) 1080p</title><torznab:attr name="seeders" value="90"/>
  <torznab:attr name="infohash" value="3333333333333333333333333333333333333333"/></item>
<item><title>The Matrix 1999 720p</title><torznab:attr name="seeders" value="5"/>
  <torznab:attr name="magneturl" value="magnet:?xt=urn:btih:1111111111111111111111111111111111111111"/></item>
</channel></rss>)";

// Each path prefix plays one kind of indexer. The tests pass just the prefix or a fuller address,
// and the code under test completes it, so a wrongly built URL ends at the 404.
LoopbackServer indexer_server() {
  return LoopbackServer([](const HttpRequest& r, Conn& c) {
    const std::string p = path_of(r.target), q = query_of(r.target);
    if (p == "/idx/results/torznab/api") {
      // This is "Матрица" in percent-encoded UTF-8, so the branch answers the search for the
      // localized title and leaves the original title to kTorznab. In the answer, byte \xcc is the
      // letter М in windows-1251, and it must reach the caller as UTF-8.
      if (q.find("q=%D0%9C%D0%B0%D1%82%D1%80%D0%B8%D1%86%D0%B0") != std::string::npos) {
        // The localized title: a windows-1251 answer.
        std::string doc = "<?xml version=\"1.0\" encoding=\"windows-1251\"?><rss><channel><item><title>"
                          "\xcc\xe0\xf2\xf0\xe8\xf6\xe0 / The Matrix (1999) 1080p</title>"
                          "<torznab:attr name=\"seeders\" value=\"7\"/><torznab:attr name=\"infohash\" "
                          "value=\"4444444444444444444444444444444444444444\"/></item></channel></rss>";
        return c.respond(200, doc);
      }
      return c.respond(200, kTorznab);
    }
    // The status is 200, so only the body reveals the failure. Code 100 has to be reported as a
    // key problem, unlike 900 or an absent code, which give the general indexer_error.
    if (p == "/key/api") return c.respond(200, "<?xml version=\"1.0\"?>\n<error code=\"100\" description=\"bad key\"/>");
    // An error document outranks the status: this must give indexer_error, while the same 500 with
    // an empty body gives http_500.
    if (p == "/other/api") return c.respond(500, "<error code='900'/>");
    if (p == "/nocode/api") return c.respond(200, "<error description='x'/>");
    if (p == "/html/api") return c.respond(200, "<html><body>login</body></html>");
    if (p == "/forbidden/api") return c.respond(403, "");
    if (p == "/broken/api") return c.respond(500, "");
    if (p == "/json/api/v1.0/torrents") {
      // The size is 2^64 - 1, the largest unsigned 64-bit value, and must not turn negative or
      // lose digits. The second entry has text for a number and no magnet, the third is another
      // title. Neither may come back, and neither may spoil the first.
      return c.respond(200, R"([{"title":"Матрица / The Matrix","name":"Матрица","originalname":"The Matrix","relased":1999,
        "magnet":"magnet:?xt=urn:btih:5555555555555555555555555555555555555555","sid":3,"pir":1,"quality":2160,
        "size":18446744073709551615,"videotype":"hdr","voices":["A","B"],"seasons":[],"createTime":"2024-01-01"},
        {"title":"broken","sid":"x"},{"title":"x","name":"Other","magnet":"magnet:?xt=urn:btih:6"}])");
    }
    if (p == "/notarray/api/v1.0/torrents") return c.respond(200, R"({"rows":[]})");
    c.respond(404, "");
  });
}

// Keeps the order of the list, so comparing the result checks ranking and filtering together.
std::vector<std::string> titles(const std::vector<hv::records::CatalogRelease>& rs) {
  std::vector<std::string> out;
  for (auto& r : rs) out.push_back(r.title);
  return out;
}

}  // namespace

// "/api" is added unless the path already ends in it. A key that is passed in replaces the one in
// the address, and an empty key leaves that one alone. The parameters t and q, in either case, are
// removed because the search sets its own, while others such as cat=5000 stay.
TEST(CatalogIndexer, Targets) {
  struct Case { std::string base, key, url; };
  for (const Case& c : std::vector<Case>{
           {"http://h:9117/api/v2.0/indexers/all/results/torznab/", "K",
            "http://h:9117/api/v2.0/indexers/all/results/torznab/api?apikey=K"},
           {"http://h/api/v2.0/indexers/all/results/torznab/", "", "http://h/api/v2.0/indexers/all/results/torznab/api"},
           {"http://h/api?apikey=OLD", " NEW ", "http://h/api?apikey=NEW"},
           {"http://h/api/?apikey=OLD", "", "http://h/api/?apikey=OLD"},
           {"http://h/api?t=tvsearch&cat=5000", "", "http://h/api?cat=5000"},
           {"https://h/x?ApiKey=1&Q=z", "", "https://h/x/api?ApiKey=1"},
       }) {
    auto t = resolve_indexer_target(c.base, c.key);
    ASSERT_TRUE(t) << c.base;
    EXPECT_TRUE(t->torznab) << c.base;
    EXPECT_EQ(t->url, c.url) << c.base;
  }
  auto json = resolve_indexer_target(" https://h/ ", "");
  ASSERT_TRUE(json);
  EXPECT_FALSE(json->torznab);
  // For the JSON kind the search text "x" doesn't appear in this URL, whereas the Torznab form
  // below carries it in q, after the key.
  EXPECT_EQ(indexer_search_url(*json, "x"), "https://h/api/v1.0/torrents");
  EXPECT_EQ(indexer_search_url(*resolve_indexer_target("http://h/torznab", "K"), "a b&c"),
            "http://h/torznab/api?apikey=K&t=search&q=a+b%26c");
  EXPECT_EQ(resolve_indexer_target("ftp://h/api", "").error(), "bad_indexer");
  EXPECT_EQ(resolve_indexer_target("not a url", "").error(), "bad_indexer");
  EXPECT_EQ(resolve_indexer_target("  ", "K").error(), "no_indexer");

  // The result has two levels: a number means the body is an error document, with 0 when its code
  // is absent or unusable, and an empty optional means it is no error document at all. 99999999999
  // doesn't fit in 32 bits and must give 0, not a wrapped code.
  EXPECT_EQ(torznab_error_code("<?xml version='1.0'?>\n <error code=\"100\"/>"), 100u);
  EXPECT_EQ(torznab_error_code("<error code=''900'' />"), 900u);
  EXPECT_EQ(torznab_error_code("<error/>"), 0u);
  EXPECT_EQ(torznab_error_code("<error code=99999999999/>"), 0u);
  EXPECT_FALSE(torznab_error_code("<rss/>"));
  EXPECT_EQ(indexer_status_error(204), std::nullopt);
  EXPECT_EQ(indexer_status_error(401), "indexer_key");
  EXPECT_EQ(indexer_status_error(404), "indexer_not_found");
  EXPECT_EQ(indexer_status_error(500), "http_500");
}

TEST(CatalogIndexer, ReleasesFromTorznab) {
  auto server = indexer_server();
  ReleaseSearch s{server.url("/idx/results/torznab/"), "K", "Матрица", "The Matrix", 1999, std::nullopt};
  // Two searches are merged here, one for each title. The two 1080p releases have 50 and 7 seeders
  // and keep that order, and the 2160p one with 0 comes last.
  auto found = find_releases(s);
  ASSERT_TRUE(found) << found.error();
  // Alive first, then quality; the sequel is not this title; the copy of hash 1 is dropped.
  EXPECT_EQ(titles(*found), (std::vector<std::string>{"The Matrix (1999) 1080p BluRay", "Матрица / The Matrix (1999) 1080p",
                                                      "The Matrix 1999 2160p HDR"}));
  const auto& top = (*found)[0];
  EXPECT_EQ(top.tracker, "Tracker A");
  EXPECT_EQ(top.seeders, 50);
  EXPECT_EQ(top.quality, 1080);
  // The first item offers a .torrent link and an infohash but no magnet, so this magnet was built
  // from the hash.
  EXPECT_EQ(top.magnet, "magnet:?xt=urn:btih:1111111111111111111111111111111111111111");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // rfind with position 0 can only match at the very start, which makes this a prefix test.
  for (auto& r : reqs) EXPECT_EQ(query_of(r.target).rfind("apikey=K&t=search&q=", 0), 0u) << r.target;

  struct Case { std::string base, error; };
  for (const Case& c : std::vector<Case>{{server.url("/key/api"), "indexer_key"},
                                         {server.url("/other/api"), "indexer_error"},
                                         {server.url("/nocode/api"), "indexer_error"},
                                         {server.url("/html/api"), "indexer_not_found"},
                                         {server.url("/forbidden/api"), "indexer_key"},
                                         {server.url("/broken/api"), "http_500"},
                                         {"http://127.0.0.1:9/api", "indexer_unreachable"},
                                         {"", "no_indexer"}}) {
    // The original title is empty, so there is no second search whose success could hide the error
    // being checked.
    auto r = find_releases({c.base, "", "Film", "", std::nullopt, std::nullopt});
    EXPECT_EQ(r ? "ok" : r.error(), c.error) << c.base;
  }
  // Nothing is served at this path, so a request would have ended in indexer_not_found. Getting
  // no_query shows that blank titles are refused first.
  EXPECT_EQ(find_releases({server.url("/idx/api"), "", " ", "", {}, {}}).error(), "no_query");
}

TEST(CatalogIndexer, ReleasesFromJson) {
  auto server = indexer_server();
  // The server answers alike whatever is searched, so looking for both titles can bring the same
  // magnet twice, and one release must remain.
  auto found = find_releases({server.url("/json/"), "", "Матрица", "The Matrix", 1999, std::nullopt});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(hv::json::to_json_text((*found)[0]),
            R"({"title":"Матрица / The Matrix","tracker":"","size":18446744073709551615,"seeders":3,"peers":1,"quality":2160,"video_type":"hdr","voices":["A","B"],"seasons":[],"magnet":"magnet:?xt=urn:btih:5555555555555555555555555555555555555555","torrent":"","created":"2024-01-01","url":""})");
  // An empty key is still sent, as the literal word null, at the end of the query.
  for (auto& r : server.requests()) EXPECT_TRUE(query_of(r.target).ends_with("&apikey=null")) << r.target;
  EXPECT_EQ(find_releases({server.url("/notarray/"), "", "Film", "", {}, {}}).error(), "indexer_not_found");
  EXPECT_EQ(find_releases({server.url("/none/"), "", "Film", "", {}, {}}).error(), "indexer_not_found");
}

// Only the original title matches "q=Film" and fails; the Cyrillic title travels percent-encoded
// and gets an empty feed. One answered search is enough for success, even when it found nothing.
TEST(CatalogIndexer, OneFailedSearchOfTwoIsNotReported) {
  LoopbackServer server([](const HttpRequest& r, Conn& c) {
    if (r.target.find("q=Film") != std::string::npos) return c.respond(500, "");
    c.respond(200, "<rss><channel></channel></rss>");
  });
  auto r = find_releases({server.url("/api"), "", "Фильм", "Film", {}, {}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

namespace {

// Builds a real torrent once and keeps its bytes in small. The temporary directory is a member, so
// the payload and the .torrent file live as long as the object.
struct Torrents {
  hv::test::TempDir dir;
  std::string small, name = "Film.Payload";
  Torrents() {
    std::filesystem::create_directories(dir.path() / "src");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before mktorrent reads it. With -l 15 a piece is 2^15 = 32768 bytes, so 100000 bytes
    // make four pieces.
    std::ofstream(dir.path() / "src" / name) << std::string(100000, 'x');
    auto r = hv::test::run_command("mktorrent -l 15 -a http://127.0.0.1:9/announce -o " + dir.file("a.torrent") + " " +
                                   (dir.path() / "src" / name).string());
    // A constructor can't use the ASSERT macros, so a failure is only recorded here and the test
    // itself stops when small is empty.
    EXPECT_EQ(r.status, 0) << r.out;
    std::ifstream in(dir.file("a.torrent"), std::ios::binary);
    small.assign(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

TEST(CatalogTorrent, DownloadChains) {
  Torrents files;
  ASSERT_FALSE(files.small.empty());
  // The handler holds files by reference, so files must be declared before the server and outlive
  // it.
  LoopbackServer server([&](const HttpRequest& r, Conn& c) {
    const std::string p = path_of(r.target);
    if (p == "/magnet") return c.respond(302, "", "Location: magnet:?xt=urn:btih:ABC&dn=x\r\n");
    // Relative targets resolve against the address that sent them: /a/b/start leads to
    // /a/b/next?x=1, and "../file.torrent" from there leads to /a/file.torrent.
    if (p == "/a/b/start") return c.respond(302, "", "Location: next?x=1\r\n");
    if (p == "/a/b/next") return c.respond(301, "", "Location: ../file.torrent\r\n");
    if (p == "/a/file.torrent") return c.respond(200, files.small);
    // /hopN redirects N times before serving the torrent. /hop4 must succeed and /hop5 must fail,
    // which fixes the limit at four redirects.
    if (p.rfind("/hop", 0) == 0) {
      int n = std::stoi(p.substr(4));
      if (n == 0) return c.respond(200, files.small);
      return c.respond(307, "", "Location: /hop" + std::to_string(n - 1) + "\r\n");
    }
    if (p == "/ftp") return c.respond(302, "", "Location: ftp://127.0.0.1/x\r\n");
    if (p == "/nolocation") return c.respond(302, "");
    if (p == "/nonascii") return c.respond(302, "", "Location: /\xc3\xa9\r\n");
    if (p == "/html") return c.respond(200, "<html>nope</html>");
    if (p == "/forbidden") return c.respond(403, "");
    if (p == "/gone") return c.respond(410, "");
    if (p == "/announced") {
      // Announces 40 MiB but sends just the small, valid torrent. The refusal therefore has to
      // come from the announced length, not from counting the bytes received.
      c.write("HTTP/1.1 200 X\r\nContent-Length: 41943040\r\n\r\n" + files.small);
      c.close_after();
      return;
    }
    if (p == "/exact" || p == "/over") {
      // Unannounced lengths: the whole cap is accepted, one byte more is not.
      std::string body = files.small;
      body.resize(kTorrentFileCap + (p == "/over" ? 1 : 0), 'x');  // white space after a torrent is allowed
      // Without a Content-Length the end of the body is the closing of the connection, so the size
      // can be known only by counting while reading.
      c.write("HTTP/1.1 200 X\r\nConnection: close\r\n\r\n");
      c.write(body);
      c.close_after();
      return;
    }
    c.respond(404, "");
  });
  std::vector<std::size_t> stored_sizes;
  hv::test::TempDir cache;
  // Stands between the download and the real torrent store, which writes into a temporary cache.
  // The size is recorded before storing, so refused bodies are counted too, and the store's own
  // error is passed on as the result.
  TorrentStore store = [&](std::string_view bytes) -> hv::Result<StoredFile> {
    stored_sizes.push_back(bytes.size());
    auto s = hv::torrent::store_downloaded_torrent(hv::app_dir::DirResult{cache.path(), ""}, bytes);
    if (!s) return hv::Failure{s.error()};
    return StoredFile{s->info_hash, s->name};
  };
  const auto& client = hv::http::torrent_fetch_client();

  // A redirect to a magnet link ends the chain: the link is returned as it stands, and with no
  // file stored there is no hash or name.
  auto magnet = catalog_torrent(server.url("/magnet"), store, client);
  ASSERT_TRUE(magnet) << magnet.error();
  EXPECT_EQ(hv::json::to_json_text(*magnet), R"({"magnet":"magnet:?xt=urn:btih:ABC&dn=x","info_hash":null,"name":null})");

  auto chained = catalog_torrent("  " + server.url("/a/b/start") + " ", store, client);
  ASSERT_TRUE(chained) << chained.error();
  ASSERT_TRUE(chained->info_hash);
  // A SHA-1 info hash is 20 bytes, hence 40 hex digits.
  EXPECT_EQ(chained->info_hash->size(), 40u);
  EXPECT_EQ(chained->name, files.name);
  EXPECT_TRUE(std::filesystem::exists(cache.path() / "torrents" / ".meta" / (*chained->info_hash + ".torrent")) ||
              !std::filesystem::is_empty(cache.path()));

  EXPECT_TRUE(catalog_torrent(server.url("/hop4"), store, client));
  struct Case { std::string path, error; };
  // Redirects that are too many, lead to another scheme, lack a target or hold raw non-ASCII bytes
  // all give bad_url. /missing has no route and gets the 404.
  for (const Case& c : std::vector<Case>{{"/hop5", "bad_url"},
                                         {"/ftp", "bad_url"},
                                         {"/nolocation", "bad_url"},
                                         {"/nonascii", "bad_url"},
                                         {"/html", "not_torrent"},
                                         {"/forbidden", "indexer_key"},
                                         {"/missing", "indexer_not_found"},
                                         {"/gone", "http_410"},
                                         {"/announced", "too_large"},
                                         {"/over", "too_large"}}) {
    auto r = catalog_torrent(server.url(c.path), store, client);
    EXPECT_EQ(r ? "ok" : r.error(), c.error) << c.path;
  }
  EXPECT_EQ(catalog_torrent("ftp://127.0.0.1/x", store, client).error(), "bad_url");
  EXPECT_EQ(catalog_torrent("nothing", store, client).error(), "bad_url");
  EXPECT_EQ(catalog_torrent("http://127.0.0.1:9/x", store, client).error(), "indexer_unreachable");
  // The successful downloads above have left their sizes in the list, so it is emptied to make the
  // final comparison cover this one call.
  stored_sizes.clear();
  // The exact cap reaches the store whole (and is refused there as no torrent).
  EXPECT_EQ(catalog_torrent(server.url("/exact"), store, client).error(), "not_torrent");
  // A single entry equal to the cap shows that the store was called once and that the body wasn't
  // cut short.
  EXPECT_EQ(stored_sizes, (std::vector<std::size_t>{kTorrentFileCap}));
}
