// oEmbed titles from a fake endpoint on loopback that answers as the sites'
// documented JSON form does.
#include <gtest/gtest.h>

#include <mutex>

#include "src/oembed/oembed.h"
#include "tests/support/loopback_server.h"

using hv::oembed::Endpoints;
using hv::oembed::oembed_title;

namespace {

// One server plays both sites. The mutex guards body and stall, which the test may change while
// the server is running. The server is declared last, so it is built after the fields its handler
// reads and destroyed before them.
struct Fake {
  std::mutex mu;
  std::string body = R"({"type":"video","title":"  A Title  ","author_name":"x"})";
  bool stall = false;
  hv::test::LoopbackServer server{[this](const hv::test::HttpRequest&, hv::test::Conn& c) {
    std::string b;
    bool s;
    {
      // Copies are taken and the lock released before answering, so a stalled request does not
      // block the test's access to the fields.
      std::lock_guard lk(mu);
      b = body;
      s = stall;
    }
    if (s) {
      // Ten seconds is far longer than the client's 500 ms timeout, so the client gives up first.
      c.wait_closed(std::chrono::seconds(10));
      return;
    }
    c.respond(200, b, "Content-Type: application/json\r\n");
  }};
  // The two paths differ, so a recorded request shows which site was asked.
  Endpoints endpoints() {
    Endpoints e;
    e.youtube = server.url("/oembed");
    e.vimeo = server.url("/api/oembed.json");
    e.timeout = std::chrono::milliseconds(500);
    return e;
  }
  void set(std::string b) {
    std::lock_guard lk(mu);
    body = std::move(b);
  }
};

}  // namespace

TEST(Oembed, HostsAreRecognisedExactly) {
  Endpoints e;
  e.youtube = "Y";
  e.vimeo = "V";
  struct Case {
    const char* url;
    const char* want;  // null: not asked
  } cases[] = {
      {"https://www.youtube.com/watch?v=abc", "Y"},  {"https://www.www.youtube.com/watch?v=abc", "Y"},
      {"https://WWW.YouTube.COM/watch?v=abc", "Y"}, {"https://m.youtube.com/watch?v=a", "Y"},
      {"https://music.youtube.com/watch?v=a", "Y"}, {"https://youtu.be/abc", "Y"},
      {"https://vimeo.com/123", "V"},                {"https://player.vimeo.com/video/123", "V"},
      {"https://gaming.youtube.com/watch?v=a", nullptr}, {"https://evil-youtube.com/", nullptr},
      {"https://vimeo.com.example.org/1", nullptr},  {"file:///home/a.mkv", nullptr},
      {"not a url", nullptr},                        {"/home/a.mkv", nullptr},
  };
  for (const Case& c : cases) {
    auto got = hv::oembed::endpoint_for(c.url, e);
    if (c.want)
      EXPECT_EQ(got, c.want) << c.url;
    else
      EXPECT_EQ(got, std::nullopt) << c.url;
  }
}

TEST(Oembed, AsksWithTheLinkAndReadsTheTitle) {
  Fake fake;
  const std::string link = "https://www.YouTube.com/watch?v=AbC&t=1%20x";
  EXPECT_EQ(oembed_title(link, fake.endpoints()), "A Title");
  auto req = fake.server.requests().at(0);
  // The link arrives as written, with its capitals. Its own "%20" becomes "%2520", so decoding
  // once gives back the original text.
  EXPECT_EQ(req.target, "/oembed?url=https%3A%2F%2Fwww.YouTube.com%2Fwatch%3Fv%3DAbC%26t%3D1%2520x&format=json");
  EXPECT_EQ(req.get("user-agent"), "Halvane");
  EXPECT_EQ(oembed_title("https://player.vimeo.com/video/1", fake.endpoints()), "A Title");
  EXPECT_EQ(fake.server.requests().at(1).target.rfind("/api/oembed.json?url=", 0), 0u);

  // In turn: a title that is not text, one that is blank once trimmed, no JSON at all, an object
  // without a title, and an array instead of an object.
  const std::string nulls[] = {R"({"title":42})", R"({"title":"   "})", "<html>404</html>", R"({"error":"x"})",
                               R"(["title"])"};
  for (const std::string& body : nulls) {
    fake.set(body);
    EXPECT_EQ(oembed_title(link, fake.endpoints()), std::nullopt) << body;
  }
  // The unchanged count shows that an unknown host causes no request, not merely an empty answer.
  const std::size_t asked = fake.server.requests().size();
  EXPECT_EQ(oembed_title("https://example.com/watch?v=1", fake.endpoints()), std::nullopt);
  EXPECT_EQ(fake.server.requests().size(), asked);
}

TEST(Oembed, SilentEndpointGivesNothing) {
  Fake fake;
  {
    // The lock ends with this block; held during the call below, it would keep the handler
    // waiting.
    std::lock_guard lk(fake.mu);
    fake.stall = true;
  }
  EXPECT_EQ(oembed_title("https://youtu.be/x", fake.endpoints()), std::nullopt);
}
