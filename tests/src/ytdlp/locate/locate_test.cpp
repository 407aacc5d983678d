/*
 * Checks how a yt-dlp program is found and asked for its version, using real files in a temporary
 * folder instead of mocks. The search tests build a SearchEnv by hand, compare the ordered
 * candidate list, then create copies on disk and see which one is picked. The version tests write
 * small shell scripts and run them, so exit codes, output clean-up, the time limit and the cache
 * are seen through real child processes. The script helper feeds both groups.
 */
#include "src/ytdlp/locate/locate.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

using hv::test::TempDir;
using hv::test::pid_file_ended;

namespace fs = std::filesystem;
using hv::ytdlp::SearchEnv;

namespace {

// Creates missing parent folders first, so a case can name a deep path directly. Calling it again
// on the same path truncates the old script and sets the mode afresh.
fs::path script(const fs::path& p, const std::string& body, bool executable = true) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the script is run.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), executable ? 0755 : 0644);
  return p;
}

}  // namespace

TEST(YtdlpSearch, OrderAndSkips) {
  TempDir t;
  const fs::path data = t.path() / "data", exe = t.path() / "exe", p1 = t.path() / "p1", p2 = t.path() / "p2",
                 home = t.path() / "home";
  // This PATH holds a relative entry and, between the two colons, an empty one. Neither may appear
  // in the candidates, while p1 and p2 keep their order.
  SearchEnv env{data, exe, "relative:" + p1.string() + "::" + p2.string(), home.string()};
  auto cands = hv::ytdlp::ytdlp_candidates(env);
  std::vector<fs::path> want = {data / "bin/yt-dlp", exe / "yt-dlp", p1 / "yt-dlp", p2 / "yt-dlp",
                                home / "bin/yt-dlp", home / ".local/bin/yt-dlp"};
  EXPECT_EQ(cands, want);

  struct Case {
    const char* name;
    std::vector<fs::path> present;  // executable copies
    std::vector<fs::path> other;    // a folder, or a file we may not run
    std::optional<fs::path> want;
  } cases[] = {
      {"nothing anywhere", {}, {}, std::nullopt},
      {"managed wins over PATH", {data / "bin/yt-dlp", p2 / "yt-dlp"}, {}, data / "bin/yt-dlp"},
      {"beside the executable before PATH", {exe / "yt-dlp", p1 / "yt-dlp"}, {}, exe / "yt-dlp"},
      {"a folder of that name is no match", {p2 / "yt-dlp"}, {p1 / "yt-dlp/"}, p2 / "yt-dlp"},
      {"a file we cannot run is no match", {home / ".local/bin/yt-dlp"}, {p1 / "yt-dlp"}, home / ".local/bin/yt-dlp"},
      {"relative PATH entries are never used", {t.path() / "relative/yt-dlp"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : c.present) script(p, "echo 1");
    // A trailing slash in the table asks for a folder; other entries become scripts with mode
    // 0644, which exist but cannot be executed.
    for (const auto& p : c.other) {
      if (p.string().back() == '/') fs::create_directories(p);
      else script(p, "echo 1", false);
    }
    // The relative entry would resolve against the current folder.
    fs::path cwd = fs::current_path();
    fs::current_path(t.path());
    auto got = hv::ytdlp::find_ytdlp(env);
    // Restored before the check, so later cases and tests do not run from a temporary folder that
    // gets deleted.
    fs::current_path(cwd);
    EXPECT_EQ(got ? std::optional<fs::path>(*got) : std::nullopt, c.want);
    // The cases share these folders, so a copy left behind by one would be found by the next.
    // Removing a folder that was not created is no error.
    for (const auto& d : {data, exe, p1, p2, home, t.path() / "relative"}) fs::remove_all(d);
  }
}

TEST(YtdlpSearch, LinkToACopyCountsAndManagedIsReported) {
  TempDir t;
  auto real = script(t.path() / "real/yt-dlp-2024", "echo 1");
  fs::create_directories(t.path() / "p");
  fs::create_symlink(real, t.path() / "p/yt-dlp");
  SearchEnv env{std::nullopt, std::nullopt, (t.path() / "p").string(), std::nullopt};
  auto got = hv::ytdlp::find_ytdlp(env);
  ASSERT_TRUE(got);
  // The answer is the path of the link in PATH, not the file it points to.
  EXPECT_EQ(*got, (t.path() / "p/yt-dlp").string());

  auto managed = hv::ytdlp::managed_ytdlp_path(t.path() / "data");
  EXPECT_TRUE(hv::ytdlp::is_managed_copy(t.path() / "data/bin/yt-dlp", managed));
  // The doubled slash shows that a different spelling of the same path still counts as managed.
  // Neither file exists here, so the answer cannot depend on one being there.
  EXPECT_TRUE(hv::ytdlp::is_managed_copy(t.path() / "data//bin/yt-dlp", managed));
  EXPECT_FALSE(hv::ytdlp::is_managed_copy(*got, managed));
  EXPECT_FALSE(hv::ytdlp::is_managed_copy(t.path() / "data/bin/yt-dlp", std::nullopt));
  EXPECT_FALSE(hv::ytdlp::managed_ytdlp_path(std::nullopt));
  EXPECT_FALSE(fs::exists(t.path() / "data"));  // nothing is created
}

// Each body is a whole tool. The byte written as octal 377 is not valid UTF-8 and comes back as
// the three bytes of U+FFFD. The no-input case prints "none" only if read meets the end of its
// input at once.
TEST(ToolVersion, Table) {
  TempDir t;
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"version and a line end", "echo 2024.03.10", "2024.03.10"},
      {"white space around", "printf '  1.2.3 \\r\\n\\n'", "1.2.3"},
      {"argument is --version", "[ \"$1\" = --version ] && [ $# = 1 ] && echo yes", "yes"},
      {"exit code 1 even with a version", "echo 2024.03.10; exit 1", std::nullopt},
      {"prints nothing", "true", std::nullopt},
      {"only on standard error", "echo 1.0 >&2", std::nullopt},
      {"invalid UTF-8 replaced", "printf 'v\\377'", "v\xEF\xBF\xBD"},
      {"no input", "read x && echo got || echo none", "none"},
      {"killed by a signal", "kill -9 $$", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own file, tool0, tool1 and so on, so no result can come from
    // an earlier script.
    auto p = script(t.path() / ("tool" + std::to_string(i++)), c.body);
    EXPECT_EQ(hv::ytdlp::tool_version(p), c.want);
  }
  EXPECT_EQ(hv::ytdlp::tool_version(t.path() / "missing"), std::nullopt);
  EXPECT_EQ(hv::ytdlp::tool_version(script(t.path() / "noexec", "echo 1", false)), std::nullopt);
}

TEST(ToolVersion, TimeLimitEndsAHangingTool) {
  TempDir t;
  // The shell writes its own process id, then exec turns that same process into sleep, so the id
  // names the process that hangs. It prints 1 beforehand to show that output already received does
  // not count once the limit of one second passes.
  auto p = script(t.path() / "hang", "echo $$ > '" + (t.path() / "pid").string() + "'; echo 1; exec sleep 60");
  EXPECT_EQ(hv::ytdlp::tool_version(p, std::chrono::milliseconds(1000)), std::nullopt);
  EXPECT_TRUE(pid_file_ended(t.path() / "pid")) << "the tool was left running";
}

TEST(ToolVersion, CachedPerFileUntilItChanges) {
  TempDir t;
  const fs::path count = t.path() / "runs";
  // Each run appends one line to the count file, so a single x after two calls proves that the
  // second answer came from the cache.
  auto p = script(t.path() / "tool", "echo x >> '" + count.string() + "'; echo 2025.01.01");
  EXPECT_EQ(hv::ytdlp::cached_tool_version(p), "2025.01.01");
  EXPECT_EQ(hv::ytdlp::cached_tool_version(p), "2025.01.01");
  std::ifstream in(count);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "x\n");
  // A replaced tool (as after an update) is asked again.
  script(p, "echo 2025.02.02 and more");
  // The new script prints more than a version, and the text is kept whole.
  EXPECT_EQ(hv::ytdlp::cached_tool_version(p), "2025.02.02 and more");
  EXPECT_EQ(hv::ytdlp::cached_tool_version(t.path() / "missing"), std::nullopt);
}
