/*
 * Checks lists of labelled address ranges from text to lookup: which lines parse, whether lookups
 * agree with a plain scan, and how whole lists load from files and over HTTP. Range ends are
 * inclusive, and unusable lines inside a list are skipped, whereas an unusable source raises an
 * error. The loading test writes its own files, needs the gzip program, and answers its single
 * HTTP request from a thread.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "engine/errors/error.h"
#include "engine/ip_ranges/ip_ranges.h"

using namespace hv::engine;
namespace ip = boost::asio::ip;

namespace {
IpRanges one(std::string_view line) {
  IpRangesReader r;
  r.feed(std::string(line) + "\n");
  return r.finish();
}
bool has(const IpRanges& r, const char* a) { return r.contains(ip::make_address(a)); }
}  // namespace

TEST(IpRanges, LineFormat) {
  struct Case {
    const char* line;
    bool parses;
  } cases[] = {
      {"corp:1.2.3.4-1.2.3.4", true},
      {"a:b:1.2.3.4-1.2.3.6", true},
      {"x:2001:db8::-2001:db8::ffff", true},
      {"  #comment", false},
      {"", false},
      {"x:1.2.3.4-1.2.3.5\r", true},
      {"x:1.2.3.4 - 1.2.3.5", false},
      {"x:1.2.3.4-::1", false},
      {"x:1.2.3.4", false},
      {"1.2.3.4-1.2.3.5", false},
      {"x:001.002.003.004-1.2.3.5", false},
      {"x: 1.2.3.4-1.2.3.5", false},
      {"x:1.2.3.4:80-1.2.3.5", false},
      {"x:[::1]-[::2]", false},
  };
  for (auto c : cases) EXPECT_EQ(ip_ranges_parse_p2p_line(c.line).has_value(), c.parses) << c.line;
  auto exact = one("corp:1.2.3.4-1.2.3.4");
  EXPECT_TRUE(has(exact, "1.2.3.4"));
  EXPECT_FALSE(has(exact, "1.2.3.5"));
  EXPECT_FALSE(has(exact, "1.2.3.3"));
  EXPECT_TRUE(has(one("a:b:1.2.3.4-1.2.3.6"), "1.2.3.6"));
  // The top address is an edge case: an exclusive end computed as last + 1 would wrap to 0 in 32
  // bits. The ffff:: range below tests the same at 128 bits.
  EXPECT_TRUE(has(one("all:0.0.0.0-255.255.255.255"), "255.255.255.255"));
  EXPECT_FALSE(has(one("x:1.2.3.5-1.2.3.4"), "1.2.3.4"));  // first above last: nothing
  auto v6 = one("x:2001:db8::-2001:db8::ffff");
  EXPECT_TRUE(has(v6, "2001:db8::ffff"));
  // This is the address right after the last one, since ffff + 1 is 1:0.
  EXPECT_FALSE(has(v6, "2001:db8::1:0"));
  EXPECT_FALSE(has(v6, "1.2.3.4"));
  EXPECT_TRUE(has(one("top:ffff::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
  // IPv4-mapped IPv6 is compared as the IPv4 address it carries.
  EXPECT_TRUE(has(exact, "::ffff:1.2.3.4"));
  EXPECT_FALSE(has(v6, "::ffff:1.2.3.4"));
}

TEST(IpRanges, TreeAgreesWithALinearScan) {
  // The fixed seed produces the same ranges on every run, so a failure can be repeated.
  std::mt19937 g(5);
  std::vector<IpRangeV4> v4;
  for (int i = 0; i < 2000; ++i) {
    // Every seventh range can be up to 4999 longer than its start, the others up to 49. The
    // highest possible end is 99999 + 4999 = 104998, so the scan to 110000 also covers addresses
    // past all ranges.
    std::uint32_t a = g() % 100000, len = g() % (i % 7 == 0 ? 5000 : 50);
    v4.push_back({a, a + len});  // overlapping, nested, repeated
  }
  IpRanges set(v4, {});
  // Overlapping and repeated ranges are counted one by one, not merged.
  EXPECT_EQ(set.len(), 2000u);
  for (std::uint32_t x = 0; x < 110000; x += 7) {
    bool linear = false;
    for (auto& r : v4) linear |= r.first <= x && x <= r.last;
    ASSERT_EQ(set.contains(ip::address_v4(x)), linear) << x;
  }
}

TEST(IpRanges, LoadsPlainAndGzipFilesAndReportsHttpStatus) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("hv-iprange-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so gzip and the loader see the
  // complete file. The last line has no newline and must still count, which gives two ranges.
  std::ofstream(dir / "list.txt") << "# comment\n\nA:10.0.0.0-10.255.255.255\r\nbad line\nB:2001:db8::-2001:db8::ff";
  // -k keeps list.txt, which the loop below loads as well.
  ASSERT_EQ(std::system(("gzip -k '" + (dir / "list.txt").string() + "'").c_str()), 0);
  std::ofstream(dir / "one.txt") << "x";
  std::ofstream(dir / "comments.txt") << "# only\n\n# comments\n";
  for (const char* name : {"list.txt", "list.txt.gz"}) {
    auto r = ip_ranges_load("file://" + (dir / name).string());
    EXPECT_EQ(r.len(), 2u) << name;
    EXPECT_TRUE(r.contains(ip::make_address("10.1.2.3"))) << name;
    EXPECT_TRUE(r.contains(ip::make_address("2001:db8::5"))) << name;
  }
  EXPECT_EQ(ip_ranges_load("file://" + (dir / "comments.txt").string()).len(), 0u);
  // A lone E9 byte is not valid UTF-8 and fails the whole load, even though it is only in the
  // label. C3 A9 is the valid encoding of that letter.
  std::ofstream(dir / "latin1.txt") << "Caf\xE9:1.2.3.4-1.2.3.5\n";
  std::ofstream(dir / "utf8.txt") << "Caf\xC3\xA9:1.2.3.4-1.2.3.5\n";
  EXPECT_THROW(ip_ranges_load("file://" + (dir / "latin1.txt").string()), Error);
  EXPECT_EQ(ip_ranges_load("file://" + (dir / "utf8.txt").string()).len(), 1u);
  auto error_of = [](const std::string& src) {
    try {
      ip_ranges_load(src);
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(error_of("file://" + (dir / "one.txt").string()),
            "content too short: not enough data to determine compression");
  EXPECT_EQ(error_of("/plain/path"), "failed to parse URL");
  EXPECT_THROW(ip_ranges_load("file://" + (dir / "missing").string()), IoError);

  // A loopback server answering 404.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks one; getsockname then writes it back into a for the URL
  // below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(s, 1);
  // The socket is already listening, so the client may connect before this thread reaches accept.
  // It serves one connection and ends.
  std::thread server([s] {
    int c = ::accept(s, nullptr, nullptr);
    char buf[2048];
    (void)::read(c, buf, sizeof buf);
    // Content-Length 5 is "nope" plus its newline; the write leaves out the array's closing NUL.
    const char resp[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope\n";
    (void)::write(c, resp, sizeof resp - 1);
    ::close(c);
  });
  EXPECT_EQ(error_of("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/list"),
            "error fetching list: HTTP 404 Not Found");
  // The join comes before the close because the thread uses s.
  server.join();
  ::close(s);
  fs::remove_all(dir);
}
