// Tracker passkeys, in a link's path or query, never reach the native log or
// the diagnostics report: an announce to a real (loopback) tracker that
// refuses, with the process's standard error captured as the program does.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log/log.h"
#include "base/log/redact.h"
#include "src/diag/diag.h"
#include "src/logs/native_log.h"
#include "src/torrent/announce/announce.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPathKey = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
constexpr const char* kQueryKey = "Zq7Xw3Vt8Ru1Sp4Qn6Mk";
constexpr const char* kHash = "0123456789abcdef0123456789abcdef01234567";

TEST(RedactUrls, KeepsWhereALinkGoesAndDropsItsSecrets) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://t.example/9f8e7d6c5b4a39281706f5e4d3c2b1a0/announce",
       "http://t.example/***/announce"},
      {"failed: https://t.example:443/announce.php?passkey=abc&info_hash=x#top tail",
       "failed: https://t.example:443/announce.php?***#top tail"},
      {"\"udp://user:secret@t.example:80/announce\"", "\"udp://***@t.example:80/announce\""},
      {"HTTP://T.EXAMPLE/rss/download?id=1&key=2 and http://a.example/plain/path.torrent",
       "HTTP://T.EXAMPLE/rss/download?*** and http://a.example/plain/path.torrent"},
      {"http://feeds.example/Big.Buck.Bunny.2008.1080p.torrent", "http://feeds.example/Big.Buck.Bunny.2008.1080p.torrent"},
      {"http://127.0.0.1:9/abcdefghijklmnop1/x", "http://127.0.0.1:9/***/x"},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Film&tr=http%3A%2F%2Ft%2Fa%3Fpk%3D1&tr.1=x",
       "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Film&tr=***&tr.1=***"},
      {"no links here, just ?query=1 and a/9f8e7d6c5b4a39281706f5e4d3c2b1a0", "no links here, just ?query=1 and a/9f8e7d6c5b4a39281706f5e4d3c2b1a0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hv::log::redact_urls(c.in), c.out) << c.in;
}

// Answers every request with 403, as a tracker refusing a passkey does.
struct RefusingTracker {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  RefusingTracker() {
    thread = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        acceptor.accept(s, ec);
        if (ec || stop) return;
        std::string head;
        asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        asio::write(s, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")), ec);
      }
    });
  }
  ~RefusingTracker() {
    // A blocking accept wakes only for a connection.
    stop = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(io);
    wake.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);
    thread.join();
  }
  std::atomic<bool> stop{false};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

std::string ring_text() {
  std::string all;
  for (const std::string& l : hv::logs::native_log_snapshot().lines) all += l + "\n";
  return all;
}

bool ring_has(const std::string& what) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (ring_text().find(what) != std::string::npos) return true;
  return false;
}

// Last in this binary: takes over the process's standard error for good.
TEST(Passkeys, NeverReachTheLogOrTheReport) {
  hv::test::TempDir cache;
  hv::logs::stderr_capture_start();
  RefusingTracker tracker;
  const std::string tracker_url = "http://127.0.0.1:" + std::to_string(tracker.port()) + "/" + kPathKey +
                                  "/announce?passkey=" + kQueryKey;
  std::string encoded;
  for (char c : tracker_url) {
    if (std::isalnum(static_cast<unsigned char>(c))) encoded += c;
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      encoded += buf;
    }
  }
  const std::string magnet = std::string("magnet:?xt=urn:btih:") + kHash + "&tr=" + encoded;
  EXPECT_TRUE(hv::torrent::announce_all_trackers(magnet, kHash, 6881, {}).empty());
  // Links written whole to the log, and by libmpv to its own log.
  hv::log::line("feeds", "cannot read " + tracker_url);
  hv::log::line("torrent", "source " + magnet);
  fs::create_directories(cache.path() / "logs");
  std::ofstream(cache.path() / "logs" / "mpv.log") << "[ffmpeg] http: HTTP error 403 Forbidden " << tracker_url << "\n";

  ASSERT_TRUE(ring_has("answered")) << ring_text();
  ASSERT_TRUE(ring_has("[feeds] cannot read")) << ring_text();
  ASSERT_TRUE(ring_has("[torrent] source")) << ring_text();
  hv::diag::Inputs in;
  in.cache_dir = cache.path();
  auto report = hv::json::to_json(hv::diag::diag_collect(true, in));
  ASSERT_TRUE(report);
  ASSERT_NE(report->find("HTTP error 403"), std::string::npos) << *report;
  for (const std::string& text : {ring_text(), *report}) {
    EXPECT_EQ(text.find(kPathKey), std::string::npos) << text;
    EXPECT_EQ(text.find(kQueryKey), std::string::npos) << text;
    EXPECT_NE(text.find("/***/announce"), std::string::npos) << text;
  }
}

}  // namespace
