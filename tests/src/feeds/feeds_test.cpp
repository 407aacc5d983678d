// Feed text decoding, the three dialects with their extensions, dates and
// hashes, and feed_read against a feed server of our own on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/feeds/feeds.h"
#include "base/json/codec.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

using namespace hv::feeds;

namespace {
Document parse_ok(const std::string& text) {
  auto d = parse_feed_document(text);
  EXPECT_TRUE(d) << d.error();
  return d ? *d : Document{};
}
}  // namespace

TEST(FeedText, Decoding) {
  EXPECT_EQ(decode_feed_text("\xEF\xBB\xBF<rss/>"), "<rss/>");
  EXPECT_EQ(decode_feed_text("\xEF\xBB\xBF\xEF\xBB\xBFx"), "x");
  const std::string cyr = "\xcf\xf0\xe8\xe2\xe5\xf2";  // "Привет" in windows-1251
  EXPECT_EQ(decode_feed_text("<?xml version=\"1.0\" encoding=\"windows-1251\"?><t>" + cyr + "</t>"),
            "<?xml version=\"1.0\" encoding=\"windows-1251\"?><t>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82</t>");
  EXPECT_NE(decode_feed_text("<?xml encoding='WINDOWS-1251'?>" + cyr).find("\xD0\x9F"), std::string::npos);
  // Without quotes the label runs to the next "w": unknown, so UTF-8 with replacements.
  EXPECT_NE(decode_feed_text("<?xml encoding=windows-1251?>" + cyr).find("\xEF\xBF\xBD"), std::string::npos);
  std::string utf16("\xFF\xFE<\0r\0s\0s\0/\0>\0", 14);
  EXPECT_NE(decode_feed_text(utf16).find("\xEF\xBF\xBD"), std::string::npos);
  // Every label of the web's encodings, the less common ones too.
  struct Case {
    const char* label;
    std::string bytes, text;
  } labels[] = {
      {"x-gbk", "\xb5\xe7\xca\xd3", "电视"},
      {"cp936", "\xb5\xe7\xca\xd3", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // not a label of the standard
      {"windows-874", "\xca\xc7\xd1\xca\xb4\xd5", "สวัสดี"},
      {"iso-8859-8", "\xf9\xec\xe5\xed", "שלום"},
      {"logical", "\xf9\xec\xe5\xed", "שלום"},
      {"x-mac-cyrillic", "\x8f\xf0\xe8", "При"},
      {"ks_c_5601-1987", "\xc7\xd1\xb1\xb9", "한국"},
      {"csshiftjis", "\x83\x65\x83\x8c\x83\x72", "テレビ"},
      {"iso-8859-16", "\xaa", "Ș"},
      {"ansi_x3.4-1968", "\x80", "€"},  // the web reads ASCII as windows-1252
      {"x-user-defined", "\x80", "\xEF\x9E\x80"},
  };
  for (const auto& c : labels) {
    const std::string head = std::string("<?xml version=\"1.0\" encoding=\"") + c.label + "\"?>";
    EXPECT_EQ(decode_feed_text(head + c.bytes), head + c.text) << c.label;
  }
  // The stand-in for encodings the web refuses: one replacement character.
  EXPECT_EQ(decode_feed_text("<?xml encoding=\"iso-2022-kr\"?>\x80"), "\xEF\xBF\xBD");
}

TEST(FeedParse, RootAndDialects) {
  EXPECT_EQ(parse_feed_document("<html><body/></html>").error(), "not_feed");
  EXPECT_EQ(parse_feed_document("").error(), "not_feed");
  Document empty = parse_ok("<rss/>");
  EXPECT_FALSE(empty.title);
  EXPECT_TRUE(empty.items.empty());

  Document rss = parse_ok(R"(<?xml version="1.0"?><!-- c --><rss version="2.0"
    xmlns:torznab="http://torznab.com/schemas/2015/feed"><channel><title></title><title>Shows</title>
    <item><title>  Show   S01
     1-8 </title>
      <enclosure url="http://t.example/x.php?id=1" type="application/x-bittorrent" length="1234"/>
      <pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate><dc:date>2010-01-01T00:00:00Z</dc:date>
      <torznab:attr name="seeders" value="12"/><torznab:attr name="infohash" value="AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"/>
      <torznab:attr name="infohash" value="bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"/><torznab:attr name="year" value="0"/>
    </item>
    <item><title>Two</title><enclosure url="http://v.example/a.mp4" type="video/mp4"/>
      <enclosure url="http://t.example/b" type="application/x-bittorrent"/>
      <size>9</size><torznab:attr name="size" value="7"/><link>https://t.example/download/123</link>
      <guid>https://site.example/page/2</guid></item>
    <item><title>a &amp; b&nbsp;c</title><link>http://t.example/get/torrent.php</link>
      <magnet>magnet:?xt=urn:btih:MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U&amp;dn=x</magnet>
      <guid>0123456789ABCDEF0123456789abcdef01234567</guid><size>0</size></item>
    </channel></rss>)");
  EXPECT_EQ(rss.title, "Shows");
  ASSERT_EQ(rss.items.size(), 3u);
  const Item& a = rss.items[0];
  EXPECT_EQ(a.title, "Show S01 1-8");
  EXPECT_EQ(a.torrent_url, "http://t.example/x.php?id=1");
  EXPECT_EQ(a.size, 1234u);
  EXPECT_EQ(a.published, 1055217600);
  EXPECT_EQ(a.seeders, 12u);
  EXPECT_EQ(a.info_hash, std::string(40, 'a'));
  EXPECT_EQ(a.year, std::nullopt);
  const Item& b = rss.items[1];
  EXPECT_EQ(b.torrent_url, "http://t.example/b");  // the bittorrent enclosure, though later
  EXPECT_EQ(b.size, 9u);
  EXPECT_EQ(b.page_url, "https://site.example/page/2");
  const Item& c = rss.items[2];
  EXPECT_EQ(c.title, "a & bc");
  EXPECT_EQ(c.torrent_url, std::nullopt);  // a link is not taken loosely
  EXPECT_EQ(c.info_hash, "6162636465666768696a6b6c6d6e6f7071727374");  // base32 of "abcdefghijklmnopqrst"
  EXPECT_EQ(c.size, std::nullopt);

  Document atom = parse_ok(R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>A</title>
    <entry><title>E</title><link rel="enclosure" href="magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"/>
    <link href="https://x.example/file.torrent?x=1"/><updated>2003-06-10T04:00:00.123+02:00</updated>
    <published>2003-06-10T04:00:00Z</published><id>urn:btih:ffff</id></entry></feed>)");
  ASSERT_EQ(atom.items.size(), 1u);
  EXPECT_EQ(atom.items[0].torrent_url, "https://x.example/file.torrent?x=1");
  EXPECT_EQ(atom.items[0].info_hash, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(atom.items[0].published, 1055217600);

  Document rdf = parse_ok(
      "<rdf:RDF><item><title>1</title></item><item><title>2</title></item><item><title>3<b></title></item></rdf:RDF>");
  EXPECT_EQ(rdf.items.size(), 2u);  // malformed inside the third item
}

// Feeds as indexers and sites write them: bare ampersands, attributes
// without quotes, titles nested in other elements, texts cut off. Every
// item is kept that can be; where the read still ends early the log says
// where.
TEST(FeedParse, WhatFeedsInTheWildHold) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> titles;
    std::vector<std::optional<std::string>> torrent_urls;  // checked when given
    std::string log;  // the start of the one line logged; empty: none
  } cases[] = {
      {"bare ampersand in a title",
       "<rss><channel><item><title>A</title></item><item><title>Tom & Jerry S01E01</title></item>"
       "<item><title>C &amp; D;&#233;&#x263A;&nbsp;&</title></item></channel></rss>",
       {"A", "Tom & Jerry S01E01", "C & D;\u00e9\u263A&"}, {}, ""},
      {"bare ampersand before a semicolon", "<rss><item><title>R & B; 1 &x y;</title></item></rss>",
       {"R & B; 1 &x y;"}, {}, ""},
      {"bare ampersand in an attribute",
       R"(<rss><item><title>A</title><enclosure url="http://t/a.torrent?x=1&y=2" type="application/x-bittorrent"/></item></rss>)",
       {"A"}, {"http://t/a.torrent?x=1&y=2"}, ""},
      {"unquoted attribute",
       "<rss><item><title>U</title><enclosure url=http://t/u.torrent type=\"application/x-bittorrent\"/></item>"
       "<item><title>V</title><enclosure checked url=\"http://t/v.torrent\" length=5 type='application/x-bittorrent'>"
       "</enclosure></item><item><title>W</title></item></rss>",
       {"U", "V", "W"}, {std::nullopt, "http://t/v.torrent", std::nullopt}, ""},
      {"missing closing quote",
       R"(<rss><item><title>Q</title><link href="http://x/q.torrent>http://x/q2.torrent</link></item>)"
       R"(<item><title>R</title></item></rss>)",
       {"Q", "R"}, {"http://x/q2.torrent", std::nullopt}, ""},
      {"nested titles",
       "<rss><item><title>Real</title><media:content url=\"http://x/p.jpg\"><media:title>poster.jpg</media:title>"
       "</media:content></item><item><title></title><title>Second</title></item>"
       "<item><title>First</title><title>Second</title></item></rss>",
       {"Real", "Second", "First"}, {}, ""},
      {"atom source title",
       "<feed><entry><title>Entry</title><source><title>Other feed</title></source></entry>"
       "<entry><source><title>Only the source</title></source></entry></feed>",
       {"Entry", ""}, {}, ""},
      {"cut off in a tag", "<rss><channel><item><title>A</title></item><item><title>B</ti",
       {"A"}, {}, "[feeds] feed read stopped at byte 57 in <title>: a tag cut off by the end of the text; 1 items kept"},
      {"cut off in an item", "<rss><channel><item><title>A</title></item><item><title>B</title>",
       {"A"}, {}, "[feeds] feed text ends at byte 65 inside an item; 1 items kept"},
      {"mismatched end tag",
       "<rdf:RDF><item><title>1</title></item><item><title>2</title></item><item><title>3<b></title></item></rdf:RDF>",
       {"1", "2"}, {}, "[feeds] feed read stopped at byte 84 in <b>: an end tag that does not match the open element; 2 items kept"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto d = parse_feed_document(c.text);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d) << c.name;
    std::vector<std::string> titles;
    for (const auto& i : d->items) titles.push_back(i.title);
    EXPECT_EQ(titles, c.titles) << c.name;
    for (std::size_t k = 0; k < c.torrent_urls.size() && k < d->items.size(); ++k)
      EXPECT_EQ(d->items[k].torrent_url, c.torrent_urls[k]) << c.name << " #" << k;
    if (c.log.empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_EQ(log.rfind(c.log, 0), 0u) << c.name << ": " << log;
      EXPECT_EQ(log.find('\n'), log.size() - 1) << c.name << ": " << log;
    }
  }
}

TEST(FeedParse, DatesHashesAndEntities) {
  EXPECT_EQ(parse_feed_date("10 Jun 03 04:00"), 1055217600);
  EXPECT_EQ(parse_feed_date("Tue, 10 Jun 2003 04:00:00 +0200"), 1055210400);
  EXPECT_EQ(parse_feed_date("Tue, 10 Jun 2003 04:00:00 EST"), 1055217600);
  EXPECT_EQ(parse_feed_date("Tue, 10 June 2003 04:00:00 MSK"), 1055217600 - 10800);
  EXPECT_EQ(parse_feed_date("2003-06-10T04:00:00.123+02:00"), 1055210400);
  EXPECT_EQ(parse_feed_date("2003-06-10T04:00:00 GMT"), std::nullopt);
  EXPECT_EQ(parse_feed_date("2003-06-10"), std::nullopt);
  EXPECT_EQ(magnet_info_hash("bogus"), std::nullopt);
  EXPECT_EQ(xml_unescape_entity("#x1F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(xml_unescape_entity("#xD800"), std::nullopt);
  EXPECT_EQ(xml_unescape_entity("nbsp"), std::nullopt);
  Document d = parse_ok(R"(<rss><item><title>t</title><enclosure url="http://a/?a=1&amp;b&nbsp;c &amp; d"/></item></rss>)");
  EXPECT_EQ(d.items.at(0).torrent_url, std::nullopt);
  EXPECT_TRUE(looks_like_torrent_url("https://x/download/1", false));
  EXPECT_FALSE(looks_like_torrent_url("https://x/get/torrent.php", false));
  EXPECT_TRUE(looks_like_torrent_url("https://x/get/torrent.php", true));
}

TEST(FeedRead, OverLoopback) {
  const std::string feed = "<rss><channel><title>T</title><item><title>I</title>"
                           "<link>https://x/a.torrent</link></item></channel></rss>";
  hv::test::LoopbackServer server([&](const hv::test::HttpRequest& req, hv::test::Conn& c) {
    if (req.target == "/feed") return c.respond(200, feed);
    if (req.target == "/page") return c.respond(200, "<html></html>");
    if (req.target == "/big") return c.respond(200, std::string(kFeedCap + 1, ' '));
    if (req.target == "/exact") return c.respond(200, "<rss/>" + std::string(kFeedCap - 6, ' '));
    c.respond(500, "");
  });
  auto ok = feed_read("  " + server.url("/feed") + " ", "");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(hv::json::to_json(*ok).value(),
            R"({"title":"T","items":[{"title":"I","info_hash":null,"magnet":null,"torrent_url":"https://x/a.torrent","size":null,"published":null}]})");
  EXPECT_EQ(feed_read(server.url("/page"), "").error(), "not_feed");
  EXPECT_EQ(feed_read(server.url("/none"), "").error(), "http_500");
  EXPECT_EQ(feed_read(server.url("/big"), "").error(), "too_large");
  EXPECT_TRUE(feed_read(server.url("/exact"), ""));
  EXPECT_EQ(feed_read("ftp://x/feed", "").error(), "bad_url");
  EXPECT_EQ(feed_read("example.org/feed", "").error(), "bad_url");
  // A feed address as a browser reads it reaches the server encoded.
  const std::string at = server.url("").substr(7);  // 127.0.0.1:port
  EXPECT_TRUE(feed_read("http://" + at + "/feed?q=a b|c{d}", "").error() == "http_500");
  const auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/feed?q=a%20b%7Cc%7Bd%7D");

  struct Case {
    std::string text;
    std::optional<std::string> url;  // none: "bad_url"
  } cases[] = {
      {"  https://x.org/rss ", "https://x.org/rss"},
      {"https://x.org/a b/c", "https://x.org/a%20b/c"},
      {"https://x.org/?q=a|b&t={1}", "https://x.org/?q=a%7Cb&t=%7B1%7D"},
      {"HTTPS://X.Org/Feed", "https://x.org/Feed"},
      {"https://пример.рф/лента", "https://пример.рф/%D0%BB%D0%B5%D0%BD%D1%82%D0%B0"},
      {"https://x.org/a%20b", "https://x.org/a%20b"},
      {"https://x.org/100%", "https://x.org/100%25"},
      {"http:\\\\x.org\\rss", "http://x.org/rss"},
      {"https://x.org:8443", "https://x.org:8443/"},
      {"https://x.org/a\tb\n", "https://x.org/ab"},
      {"https://u:p w@x.org/", "https://u:p%20w@x.org/"},
      {"https://x.org:99999/", std::nullopt},
      {"https://x o.org/", std::nullopt},
      {"https:///", std::nullopt},
      {"ftp://x.org/", std::nullopt},
      {"x.org/rss", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_http_url(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.url) << c.text;
    if (!got) EXPECT_EQ(got.error(), "bad_url") << c.text;
  }
}

TEST(FeedTorrent, FilesTheTorrentInTheMetaStore) {
  const std::string torrent = "d4:infod6:lengthi3e4:name8:Show E0112:piece lengthi16384e6:pieces20:" +
                              std::string(20, 'x') + "ee";
  hv::test::LoopbackServer server([&](const hv::test::HttpRequest& req, hv::test::Conn& c) {
    if (req.target == "/get.torrent?passkey=secret") return c.respond(200, torrent);
    if (req.target == "/login") return c.respond(200, "<html>sign in</html>");
    if (req.target == "/big") return c.respond(200, std::string(kTorrentCap + 1, 'd'));
    c.respond(404, "");
  });
  hv::test::TempDir home;
  const hv::app_dir::DirResult cache{home.path(), ""};
  auto got = feed_torrent(server.url("/get.torrent?passkey=secret"), "", cache);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->info_hash.size(), 40u);
  EXPECT_EQ(got->name, "Show E01");
  const auto meta = home.path() / "torrents" / ".meta";
  std::ifstream in(meta / (got->info_hash + ".torrent"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), torrent);
  // Written through a temporary file that is gone once renamed.
  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(meta)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);

  EXPECT_EQ(feed_torrent(server.url("/login"), "", cache).error(), "not_torrent");
  EXPECT_EQ(feed_torrent(server.url("/big"), "", cache).error(), "too_large");
  EXPECT_EQ(feed_torrent(server.url("/gone"), "", cache).error(), "http_404");
}
