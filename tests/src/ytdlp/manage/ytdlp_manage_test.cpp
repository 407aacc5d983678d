// Installing and updating the managed copy from a release server of our own
// on loopback; the "tool" is a small shell script that answers --version
// and -U as the real one does.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "src/ytdlp/manage/ytdlp_manage.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace fs = std::filesystem;
using namespace hv::ytdlp_manage;

namespace {

// Two upper-case digits per byte give 64 characters, and the last write ends at out[64] with the
// terminator. Each snprintf may write 3 bytes, its terminator being overwritten by the next pair.
// An install passes only if upper-case sums are accepted.
std::string sha256_hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  char out[65];
  for (int i = 0; i < 32; ++i) std::snprintf(out + 2 * i, 3, "%02X", d[i]);
  return out;
}

// A missing file reads as an empty string, so comparing with kTool also proves that the file is
// there.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The spaces around the version are deliberate: the install test expects them trimmed.
const std::string kTool = "#!/bin/sh\n[ \"$1\" = --version ] && echo ' 2026.12.01 '\nexit 0\n";

// The handler holds mu for the whole answer, and tests swap tool and sums under the same lock. The
// server is declared last so that it is destroyed first, before the fields its handler uses.
struct Releases {
  std::mutex mu;
  std::string tool = kTool;
  std::string sums;
  bool chunked = false;
  hv::test::LoopbackServer server{[this](const hv::test::HttpRequest& req, hv::test::Conn& c) {
    std::lock_guard lk(mu);
    if (req.target == "/dl/yt-dlp") {
      if (!chunked) return c.respond(200, tool);
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      char len[32];
      // A chunk starts with its size in hex, so a 12-byte tool is announced as c; the chunk of
      // size 0 ends the body.
      std::snprintf(len, sizeof len, "%zx\r\n", tool.size());
      c.write(len + tool + "\r\n0\r\n\r\n");
    } else if (req.target == "/dl/SHA2-256SUMS" && !sums.empty()) {
      c.respond(200, sums);
    } else {
      c.respond(404, "no");
    }
  }};
  Releases() { publish(); }
  // The first line names a file that merely starts with yt-dlp, so the sum has to be looked up by
  // the full name. It takes no lock; a caller that changes the tool already holds mu, which cannot
  // be locked twice.
  void publish() { sums = "0000  yt-dlp.exe\n" + sha256_hex(tool) + "  yt-dlp\n"; }
  Source source() {
    Source s;
    s.base = server.url("/dl/");
    return s;
  }
};

}  // namespace

TEST(YtdlpManage, ProgressRule) {
  std::uint64_t last = 0;
  std::vector<std::uint64_t> sent;
  std::uint64_t got = 0;
  // The running totals are 1, 10 and 1000 of 1000 bytes: 0.1 percent sends nothing, then 1 and 100
  // are sent.
  for (std::uint64_t chunk : {1, 9, 990}) {
    got += chunk;
    if (auto p = next_percent(got, 1000, last)) sent.push_back(*p);
  }
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{1, 100}));
  // Back to 0, so that the empty answers below come from the unknown or zero total and not from
  // 100 having been reported already.
  last = 0;
  EXPECT_EQ(next_percent(500, std::nullopt, last), std::nullopt);
  EXPECT_EQ(next_percent(500, 0, last), std::nullopt);
}

TEST(YtdlpManage, InstallsACheckedRunnableCopy) {
  TempDir d;
  Releases rel;
  const fs::path managed = d.path() / "data" / "bin" / "yt-dlp";
  std::vector<std::uint64_t> progress;
  auto v = ytdlp_install(managed, rel.source(), [&](std::uint64_t p) { progress.push_back(p); });
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, "2026.12.01");
  EXPECT_EQ(read(managed), kTool);
  EXPECT_FALSE(fs::exists(d.path() / "data" / "bin" / "yt-dlp.part"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100u);
  EXPECT_NE(progress.front(), 0u);
  auto req = rel.server.requests().at(0);
  EXPECT_EQ(req.get("user-agent"), "Halvane");

  // Without a length nothing is reported.
  rel.chunked = true;
  progress.clear();
  ASSERT_TRUE(ytdlp_install(managed, rel.source(), [&](std::uint64_t p) { progress.push_back(p); }));
  EXPECT_TRUE(progress.empty());
  rel.chunked = false;

  // A download that does not match the published sum is never written.
  {
    std::lock_guard lk(rel.mu);
    // The sums are left as they were, so they still describe kTool and the new download cannot
    // match.
    rel.tool = "#!/bin/sh\necho evil\n";
  }
  auto bad = ytdlp_install(managed, rel.source(), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(read(managed), kTool);
  {
    std::lock_guard lk(rel.mu);
    // With empty sums the server answers 404 for the list. An install without a published sum has
    // to fail and leave the earlier copy alone.
    rel.sums.clear();
  }
  EXPECT_FALSE(ytdlp_install(managed, rel.source(), {}));
  EXPECT_EQ(read(managed), kTool);

  // A matching file that cannot run is removed.
  {
    std::lock_guard lk(rel.mu);
    // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
    // The length is 1 + 11 = 12 bytes. Publishing the new sum lets the file pass the check, so the
    // failure comes from running it.
    rel.tool = std::string("\x7f" "ELF garbage", 12);
    rel.publish();
  }
  auto dead = ytdlp_install(managed, rel.source(), {});
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(), "the downloaded file does not run");
  // The working copy from the earlier installs is gone too, since the new file had taken its
  // place.
  EXPECT_FALSE(fs::exists(managed));

  EXPECT_EQ(ytdlp_install(std::nullopt, rel.source(), {}).error(), "no app data directory");
  Source gone = rel.source();
  gone.base = rel.server.url("/missing/");
  EXPECT_FALSE(ytdlp_install(managed, gone, {}));
}

TEST(YtdlpManage, UpdatesOnlyTheManagedCopy) {
  TempDir d;
  const fs::path managed = d.path() / "bin" / "yt-dlp";
  EXPECT_EQ(ytdlp_update(managed).error(), "not our copy");
  // A folder at the managed path is refused just like a missing file. It must be removed again
  // before the scripts below can be written there.
  fs::create_directories(managed);
  EXPECT_EQ(ytdlp_update(managed).error(), "not our copy");
  fs::remove(managed);
  EXPECT_EQ(ytdlp_update(std::nullopt).error(), "no app data directory");

  struct Case {
    const char* name;
    std::string script;
    // No version means the update must fail with the error given next.
    std::optional<std::string> version;
    std::string error;
  } cases[] = {
      {"self-update then a version", "[ \"$1\" = -U ] && { echo updated; exit 0; }\necho 2027.01.01\n", "2027.01.01", ""},
      {"failure names the last line of stderr",
       "[ \"$1\" = -U ] && { echo first >&2; printf 'ERROR: second\\r\\n' >&2; exit 1; }\necho x\n", std::nullopt,
       "ERROR: second"},
      {"failure without output", "[ \"$1\" = -U ] && exit 2\necho x\n", std::nullopt, "update failed"},
      {"silent after the update", "[ \"$1\" = -U ] && exit 0\nexit 1\n", std::nullopt,
       "yt-dlp stopped running after the update"},
  };
  for (const Case& c : cases) {
    std::ofstream(managed) << "#!/bin/sh\n" << c.script;
    ::chmod(managed.c_str(), 0755);
    // The scripts tell the two runs apart by -U. The last case exits with 0 for the update and 1
    // afterwards, so a successful update alone is not enough: the tool must still answer with a
    // version.
    auto r = ytdlp_update(managed);
    if (c.version) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.version) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}
