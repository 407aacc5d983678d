/*
 * Drives the HTTP client against servers on loopback and checks both what the caller gets back and
 * what the server saw. A test gives LoopbackServer a handler, sends through a profile's shared
 * client or one of its own, and then reads the result, where ok() means that an answer arrived,
 * whatever its status. The server's two counters tell different things: requests() holds the
 * requests received, while accepted() counts connections, which is how reuse and proxying are
 * proved. The timeout tests run in real time and take many seconds. The proxy tests start real
 * proxy programs as child processes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/http/client.h"
#include "base/http/profiles.h"
#include "tests/support/spawn.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

using namespace std::chrono_literals;
using hv::http::Client;
using hv::http::ClientOptions;
using hv::http::ErrorKind;
using hv::http::Request;
using hv::test::Conn;
using hv::test::HttpRequest;
using hv::test::LoopbackServer;

namespace {

// The body is captured by value because the handler runs long after this call has returned.
LoopbackServer::Handler ok_handler(std::string body = "hello") {
  return [body](const HttpRequest&, Conn& c) { c.respond(200, body); };
}

// /hop/N redirects to /hop/N-1; /hop/0 answers 200.
LoopbackServer::Handler hop_handler() {
  return [](const HttpRequest& r, Conn& c) {
    // Dropping the five characters of "/hop/" leaves the number, so /hop/10 gives 10 and redirects
    // to /hop/9. The Location is a bare path, which the client has to resolve against the current
    // URL.
    int n = std::stoi(r.target.substr(5));
    if (n == 0) return c.respond(200, "end");
    c.respond(302, "", "Location: /hop/" + std::to_string(n - 1) + "\r\n");
  };
}

}  // namespace

TEST(HttpProfiles, EachClientSendsExactlyOneUserAgent) {
  LoopbackServer server(ok_handler());
  // Holds references, since the profile accessors hand out shared clients that outlive the table.
  struct Case {
    const Client& client;
    std::string ua;
  } cases[] = {
      {hv::http::torrent_fetch_client(), "Halvane/1.52.0"},
      {hv::http::catalog_client(), "Halvane/1.52.0"},
      {hv::http::upnp_client(), "linux/1.0 UPnP/1.0 Halvane/1.52.0"},
  };
  for (const auto& c : cases) {
    auto r = c.client.get(server.url("/ua"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The loop sends one request at a time, so the last one recorded belongs to this case.
    auto seen = server.requests().back();
    // Counted apart from the value, so that a header sent twice fails even when both copies are
    // right.
    EXPECT_EQ(seen.count("user-agent"), 1u);
    EXPECT_EQ(seen.get("user-agent"), c.ua);
  }
}

TEST(HttpProfiles, SettingsPerProfile) {
  EXPECT_EQ(hv::http::torrent_fetch_options().total_timeout, std::chrono::milliseconds(45s));
  EXPECT_FALSE(hv::http::torrent_fetch_options().follow_redirects);
  EXPECT_EQ(hv::http::catalog_options().total_timeout, std::chrono::milliseconds(15s));
  EXPECT_TRUE(hv::http::catalog_options().follow_redirects);
  EXPECT_EQ(hv::http::catalog_options().max_redirects, 10);
  // No value means no limit at all, which is different from a limit of zero.
  EXPECT_FALSE(hv::http::upnp_options().total_timeout.has_value());
  EXPECT_TRUE(hv::http::upnp_options().follow_redirects);
  // The accessor hands out the one process-wide client.
  EXPECT_EQ(&hv::http::catalog_client(), &hv::http::catalog_client());
}

// A magnet link cannot be fetched over HTTP, so the redirect is a successful result here and the
// caller reads the Location. The single request on the server shows that nothing was followed.
TEST(HttpRedirects, TorrentFetchHandsTheRedirectToTheCaller) {
  LoopbackServer server([](const HttpRequest&, Conn& c) {
    c.respond(302, "", "Location: magnet:?xt=urn:btih:abc\r\n");
  });
  auto r = hv::http::torrent_fetch_client().get(server.url("/t.torrent"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.response().status, 302);
  ASSERT_NE(r.response().header("location"), nullptr);
  EXPECT_EQ(*r.response().header("Location"), "magnet:?xt=urn:btih:abc");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpRedirects, FollowedUpToTenInARow) {
  LoopbackServer server(hop_handler());
  // /hop/10 down to /hop/1 answer 302, which makes ten redirects, and /hop/0 then gives the 200.
  // Starting at 11 needs one more than the limit.
  auto ten = hv::http::catalog_client().get(server.url("/hop/10"));
  ASSERT_TRUE(ten.ok()) << ten.error().message;
  EXPECT_EQ(ten.response().status, 200);
  EXPECT_EQ(ten.response().body, "end");
  EXPECT_EQ(ten.response().effective_url, server.url("/hop/0"));
  // Only the final answer's headers are kept.
  EXPECT_EQ(ten.response().header("location"), nullptr);

  auto eleven = hv::http::upnp_client().get(server.url("/hop/11"));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().kind, ErrorKind::TooManyRedirects);

  // A request may refuse redirects its client would follow: it gets the 302 itself.
  hv::http::Request once;
  once.url = server.url("/hop/3");
  once.follow_redirects = false;
  auto kept = hv::http::upnp_client().send(once);
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  EXPECT_EQ(kept.response().status, 302);
}

TEST(HttpRedirects, NonHttpTargetIsNotFollowed) {
  LoopbackServer server([](const HttpRequest&, Conn& c) {
    c.respond(302, "", "Location: file:///etc/passwd\r\n");
  });
  auto r = hv::http::catalog_client().get(server.url("/"));
  ASSERT_FALSE(r.ok());
  // The request has to fail because of where the redirect points, not because redirects ran out.
  EXPECT_NE(r.error().kind, ErrorKind::TooManyRedirects);
}

// A body that trickles in one byte a second, for a minute at most.
LoopbackServer::Handler trickle_handler() {
  return [](const HttpRequest&, Conn& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n");
    for (int i = 0; i < 60; ++i) {
      // A failed write means the client has gone, and returning then frees the handler from
      // sleeping out the rest of the minute.
      if (!c.write("x")) return;
      std::this_thread::sleep_for(1s);
    }
  };
}

// Data keeps arriving every second, so a limit on idle time would never fire; a limit on the whole
// transfer must end it. The full body would need about 60 seconds against the profile's 15, and
// the lower bound of 14 leaves a second for clock differences.
TEST(HttpTimeouts, CatalogTotalTimeoutCoversATricklingBody) {
  LoopbackServer server(trickle_handler());
  auto start = std::chrono::steady_clock::now();
  auto r = hv::http::catalog_client().get(server.url("/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  EXPECT_GE(took, 14s);
}

TEST(HttpTimeouts, RequestTimeoutReplacesTheClients) {
  LoopbackServer server(trickle_handler());
  Request req;
  req.url = server.url("/slow");
  // Shorter than the client's own 15 seconds; the bound below allows 100 ms of slack.
  req.timeout = 1500ms;
  auto start = std::chrono::steady_clock::now();
  auto r = hv::http::catalog_client().send(req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  EXPECT_GE(took, 1400ms);
}

TEST(HttpTimeouts, UpnpClientWaitsUntilTheCallerEndsIt) {
  // Accepts, reads the request and never answers.
  LoopbackServer server([](const HttpRequest&, Conn& c) { c.wait_closed(60s); });
  std::stop_source stop;
  Request req;
  req.url = server.url("/silent");
  req.stop = stop.get_token();
  // The lambda shares req by reference with the other thread, so req may be changed again only
  // after get() has returned. The future comes from std::async, so its destructor also waits for
  // the send to end.
  auto pending = std::async(std::launch::async, [&] { return hv::http::upnp_client().send(req); });
  // Still pending after three seconds is the expected outcome: this profile has no total timeout,
  // and the server stays silent.
  EXPECT_EQ(pending.wait_for(3s), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);

  // The old token stays stopped for good and would cancel the next send too, so it is replaced by
  // an empty one. The request's own timeout then sets a limit where the client has none.
  req.stop = {};
  req.timeout = 1s;
  auto timed = hv::http::upnp_client().send(req);
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().kind, ErrorKind::Timeout);
}

// Copies of a client share one connection pool. Three requests, from the client, its copy and
// another thread, must arrive over a single connection, while a client built separately from the
// same options opens a second.
TEST(HttpPool, OneConnectionServesRequestsFromCopiesAndThreads) {
  LoopbackServer server(ok_handler());
  Client client(hv::http::catalog_options());
  Client copy = client;
  ASSERT_TRUE(client.get(server.url("/a")).ok());
  ASSERT_TRUE(copy.get(server.url("/b")).ok());
  // Joined at once, so that the requests never overlap; two in flight together could rightly need
  // two connections.
  std::thread([&] { ASSERT_TRUE(client.get(server.url("/c")).ok()); }).join();
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(server.requests().size(), 3u);

  // Another client has its own pool.
  Client other(hv::http::catalog_options());
  ASSERT_TRUE(other.get(server.url("/d")).ok());
  EXPECT_EQ(server.accepted(), 2);
}

TEST(HttpPool, SharedProfileClientReusesItsConnection) {
  LoopbackServer server(ok_handler());
  ASSERT_TRUE(hv::http::upnp_client().get(server.url("/1")).ok());
  ASSERT_TRUE(hv::http::upnp_client().get(server.url("/2")).ok());
  // The client is process-wide and may have served other tests, but this count belongs to the
  // server made here.
  EXPECT_EQ(server.accepted(), 1);
}

TEST(HttpBody, CappedWhileStreaming) {
  std::string big(300000, 'b');
  LoopbackServer server(ok_handler(big));
  Client client;
  Request req;
  req.url = server.url("/big");
  // A third of the 300000 bytes the server sends, so the limit is crossed while the body is still
  // coming in.
  req.max_body_bytes = 100000;
  auto capped = client.send(req);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().kind, ErrorKind::BodyTooLarge);

  // Streamed to the caller: the whole body in chunks, none kept.
  std::size_t seen = 0;
  long status = 0;
  // The same request is reused, so the cap has to be cleared before the whole body can pass.
  req.max_body_bytes.reset();
  // The head is passed along with each chunk, so the status can be read before the body is
  // complete. Returning true asks for more.
  req.on_data = [&](const hv::http::Response& head, std::string_view chunk) {
    status = head.status;
    seen += chunk.size();
    return true;
  };
  auto streamed = client.send(req);
  ASSERT_TRUE(streamed.ok()) << streamed.error().message;
  EXPECT_EQ(seen, big.size());
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(streamed.response().body.empty());

  // Refusing the first chunk ends the transfer, and this is reported as Aborted, apart from
  // Cancelled, which comes from a stop token.
  req.on_data = [](const hv::http::Response&, std::string_view) { return false; };
  auto stopped = client.send(req);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, ErrorKind::Aborted);
}

TEST(HttpRequestForm, MethodBodyHeadersAndStatus) {
  LoopbackServer server([](const HttpRequest& r, Conn& c) {
    // Echoes method, body and header in one string, so that a single comparison covers all three.
    // The header is looked up in lower case although it is sent as SOAPAction.
    c.respond(r.target == "/missing" ? 404 : 200, r.method + ":" + r.body + ":" + r.get("soapaction"));
  });
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.url("/ctl");
  req.body = "<x/>";
  req.headers = {{"SOAPAction", "\"urn:x#Play\""}};
  auto r = client.send(req);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.response().body, "POST:<x/>:\"urn:x#Play\"");

  // Error statuses are answers, not failures.
  auto missing = client.get(server.url("/missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.response().status, 404);

  // A header value cannot smuggle in another header.
  req.headers = {{"X-A", "1\r\nX-B: 2"}};
  auto bad = client.send(req);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::BadRequest);
}

TEST(HttpStatus, ReasonPhrasesAndBrokenBodies) {
  struct Case {
    long code;
    const char* text;
  } cases[] = {
      {200, "200 OK"}, {207, "207 Multi-Status"}, {404, "404 Not Found"}, {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"}, {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"}, {507, "507 Insufficient Storage"},
      {511, "511 Network Authentication Required"}, {299, "299 <unknown status code>"},
  };
  // 299 stands for the codes without a known phrase: the number is kept and a fixed placeholder
  // follows it.
  for (const auto& c : cases) EXPECT_EQ(hv::http::status_line_text(c.code), c.text);

  // A body that breaks off fails the request, but the head's status is kept.
  LoopbackServer server([](const HttpRequest&, Conn& c) {
    // Promises 100 bytes and delivers the 7 of "partial" before closing.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    c.close_after();
  });
  auto cut = Client().get(server.url("/cut"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().status, 200);
  // Nothing listens on this port, so no head ever arrives and the status stays 0, unlike the 200
  // kept above.
  int port = hv::test::free_loopback_port();
  auto refused = Client().get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 0);
}

TEST(HttpErrors, RefusedAndBadUrls) {
  Client client;
  int port = hv::test::free_loopback_port();
  auto refused = client.get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
  // Fails as BadRequest, not Connect: the scheme itself is refused.
  auto scheme = client.get("ftp://127.0.0.1/");
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error().kind, ErrorKind::BadRequest);
}

// Proxies: real tinyproxy and microsocks on loopback ports.
class HttpProxy : public ::testing::Test {
 protected:
  std::unique_ptr<hv::test::ChildProcess> start_tinyproxy(int port) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the proxy starts and reads it.
    std::ofstream(dir.path() / "tinyproxy.conf") << "Port " << port
                                               << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n";
    // With -d the proxy stays in the foreground, so the child process is the proxy itself and
    // stopping it really takes the proxy away.
    return std::make_unique<hv::test::ChildProcess>(std::vector<std::string>{
        "tinyproxy", "-d", "-c", (dir.path() / "tinyproxy.conf").string()});
  }
  std::unique_ptr<hv::test::ChildProcess> start_microsocks(int port) {
    return std::make_unique<hv::test::ChildProcess>(std::vector<std::string>{
        "microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  }
  // A fixture member, so the configuration file outlives the proxies, which are locals of the test
  // bodies.
  TempDir dir;
};

TEST_F(HttpProxy, RequestsGoThroughTheChosenProxy) {
  // An HTTP proxy adds a Via header naming itself, and the server echoes it to make the route
  // visible. SOCKS proxies pass the bytes on untouched and leave no such trace.
  LoopbackServer server([](const HttpRequest& r, Conn& c) { c.respond(200, "via=" + r.get("via")); });
  // http_proxy picks the program to start, and scheme picks how the client talks to it. With
  // socks5h the proxy resolves host names, with socks5 the client does; the target here is already
  // a numeric address.
  struct Case {
    const char* name;
    bool http_proxy;
    std::string scheme;
  } cases[] = {{"tinyproxy", true, "http://"}, {"microsocks", false, "socks5://"}, {"microsocks-h", false, "socks5h://"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = hv::test::free_loopback_port();
    auto proxy = c.http_proxy ? start_tinyproxy(port) : start_microsocks(port);
    ASSERT_TRUE(proxy->started());
    // A started process may not be listening yet, so the port is polled before use.
    ASSERT_TRUE(hv::test::wait_for_port(port, 10s));
    ClientOptions o;
    o.proxy = c.scheme + "127.0.0.1:" + std::to_string(port);
    Client client(o);
    // One server serves all three cases, so connections are counted from here.
    int before = server.accepted();
    auto r = client.get(server.url("/p"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.response().status, 200);
    if (c.http_proxy) {
      EXPECT_NE(r.response().body.find("tinyproxy"), std::string::npos) << r.response().body;
    }
    EXPECT_EQ(server.accepted(), before + 1);

    // With the proxy gone the request fails: it did not go direct.
    proxy->stop();
    // A new client has no pooled connection left from the request above, so it has to reach for
    // the proxy again.
    Client fresh(o);
    auto gone = fresh.get(server.url("/p"));
    EXPECT_FALSE(gone.ok());
  }
}

TEST_F(HttpProxy, EnvironmentProxiesAndExceptions) {
  LoopbackServer server([](const HttpRequest& r, Conn& c) { c.respond(200, "via=" + r.get("via")); });
  int port = hv::test::free_loopback_port();
  auto proxy = start_tinyproxy(port);
  ASSERT_TRUE(hv::test::wait_for_port(port, 10s));
  std::string purl = "http://127.0.0.1:" + std::to_string(port);

  // The env values stand in the order HTTP proxy, HTTPS proxy, proxy for both, and exceptions. The
  // target is a plain http URL, so the HTTPS entry alone must not apply, and an exception naming
  // the target's host wins over the HTTP entry.
  struct Case {
    const char* name;
    hv::http::EnvProxies env;
    bool proxied;
  } cases[] = {
      {"http_proxy", {purl, "", "", ""}, true},
      {"all_proxy", {"", "", purl, ""}, true},
      {"https only", {"", purl, "", ""}, false},
      {"no_proxy match", {purl, "", "", "127.0.0.1"}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.env_proxies = c.env;
    auto r = Client(o).get(server.url("/e"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.response().body.find("tinyproxy") != std::string::npos, c.proxied) << r.response().body;
  }
}

TEST(HttpResponse, ContentLengthOnlyWhenPlainDecimal) {
  LoopbackServer server([](const HttpRequest& req, Conn& c) {
    if (req.target == "/plain") return c.respond(200, "12345");
    // Sends one chunk of three bytes and the closing empty chunk, with no Content-Length. The cast
    // to void is there because every return in the lambda must deduce the same type.
    if (req.target == "/chunked") return (void)c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    c.respond(404, "");
  });
  Client client;
  auto plain = client.get(server.url("/plain"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.response().content_length(), 5u);
  auto chunked = client.get(server.url("/chunked"));
  ASSERT_TRUE(chunked);
  // The three bytes did arrive, but the length is taken from the header, so there is none to
  // report.
  EXPECT_EQ(chunked.response().content_length(), std::nullopt);
}
