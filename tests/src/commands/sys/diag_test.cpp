// The secret list, the log tail window, the log source and the report.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/diag/diag.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;
using hv::test::read_bytes;
using hv::test::write_bytes;

namespace fs = std::filesystem;
using namespace hv::diag;

namespace {
// Kind and value must both match exactly; the same value under another kind does not count.
bool has(const std::vector<DiagSecret>& list, const std::string& kind, const std::string& value) {
  for (const auto& s : list)
    if (s.kind == kind && s.value == value) return true;
  return false;
}
}  // namespace

TEST(Diag, SecretListRules) {
  // Values are trimmed before they are judged: "  ab  " is left with two characters, too few to be
  // listed, and " abc " becomes the same entry as "abc".
  diag_register_secret("user", "  ab  ");
  diag_register_secret("user", "abc");
  diag_register_secret("user", " abc ");
  diag_register_secret("device", "abc");
  diag_register_secret("device", "\u00e9\u00e9");  // two characters, four bytes
  ::setenv("COMPUTERNAME", "studio.local", 1);
  // Collecting adds the host name from the environment, so the variable is set first. studio.local
  // goes in whole and also as studio, the part before the dot.
  diag_collect(true, Inputs{});
  auto list = diag_secrets();
  EXPECT_TRUE(has(list, "host", "studio"));
  EXPECT_TRUE(has(list, "host", "studio.local"));
  EXPECT_FALSE(has(list, "user", "ab"));
  EXPECT_FALSE(has(list, "device", "\u00e9\u00e9"));
  int abc = 0;
  for (const auto& s : list) abc += s.value == "abc";
  // One entry for user and one for device: duplicates are dropped within a kind, not across kinds.
  EXPECT_EQ(abc, 2);
  // Far more than the list may hold. Once it is full, new values are dropped and the early ones
  // stay, so abc is still there and receiver 599 is not.
  for (int i = 0; i < 600; ++i) diag_register_secret("device", "receiver " + std::to_string(i));
  list = diag_secrets();
  EXPECT_EQ(list.size(), kMaxSecrets);
  EXPECT_TRUE(has(list, "user", "abc"));
  EXPECT_FALSE(has(list, "device", "receiver 599"));
}

TEST(Diag, LogTailWindow) {
  TempDir dir;
  // 300,000 bytes in lines of 100; the window of 256 KiB starts at 37,856.
  std::string log;
  for (int i = 0; log.size() < 300000; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    // 99 characters and the line feed make 100 bytes, so line feeds stand at 99, 199 and so on.
    line.resize(99, 'x');
    log += line + "\n";
  }
  log.resize(300000);
  write_bytes(dir.path() / "mpv.log", log);
  auto tail = read_log_tail(dir.path() / "mpv.log", "player", 256u << 10);
  ASSERT_TRUE(tail);
  // The window opens in the middle of a line, and that partial line is left out. The next line
  // feed is at 37,899, so the tail starts at 37,900 and has 262,100 bytes, while total still tells
  // the size of the whole file.
  const std::size_t first_lf = log.find('\n', 37856);
  EXPECT_EQ(tail->tail, log.substr(first_lf + 1));
  EXPECT_EQ(tail->total, 300000u);
  EXPECT_EQ(tail->shown, tail->tail.size());

  write_bytes(dir.path() / "small.log", "first line\nsecond \xff\n");
  auto small = read_log_tail(dir.path() / "small.log", "mpv.conf", 256u << 10);
  ASSERT_TRUE(small);
  // A file smaller than the window keeps its first line. The invalid byte becomes U+FFFD, three
  // bytes long, so shown is 22 although the file has 20 bytes.
  EXPECT_EQ(small->tail, "first line\nsecond \xEF\xBF\xBD\n");
  EXPECT_EQ(small->shown, small->tail.size());
  EXPECT_FALSE(read_log_tail(dir.path() / "missing.log", "player", 100));
}

TEST(Diag, LogSourceAndOwnLogPath) {
  TempDir dir;
  auto own = mpv_log_path(dir.path() / "cache");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, dir.path() / "cache" / "logs" / "mpv.log");
  // Asking for the path creates the logs folder, but not the log itself.
  EXPECT_TRUE(fs::is_directory(dir.path() / "cache" / "logs"));
  EXPECT_FALSE(mpv_log_path(std::nullopt, "unknown path"));

  using Opts = std::vector<std::pair<std::string, std::string>>;
  // The last log-file line wins, and its ~ is replaced by the home folder passed in.
  Opts conf{{"log-file", "/a.log"}, {"vo", "gpu"}, {"log-file", "~/logs/b.log"}};
  auto s = log_source(false, conf, "/home/u", own);
  EXPECT_EQ(s.path, fs::path("/home/u/logs/b.log"));
  EXPECT_EQ(s.source, "mpv.conf");
  EXPECT_FALSE(log_source(false, conf, nullptr, own).path);  // the own log is not taken instead
  // With true as first argument the own log is taken even though mpv.conf names another.
  EXPECT_EQ(log_source(true, conf, "/home/u", own).path, *own);
  EXPECT_EQ(log_source(true, conf, "/home/u", own).source, "player");
  // Without a log-file line, or without any mpv.conf, the own log is the answer.
  EXPECT_EQ(log_source(false, Opts{{"vo", "gpu"}}, "/home/u", own).path, *own);
  EXPECT_EQ(log_source(false, std::nullopt, "/home/u", own).path, *own);
}

TEST(Diag, ReportMembersInOrder) {
  TempDir dir;
  Inputs in;
  in.config_dir = dir.path() / "config";
  in.cache_dir = dir.path() / "cache";
  in.portable = true;
  write_bytes(dir.path() / "log", "");
  DiagReport r = diag_collect(true, in);
  EXPECT_EQ(r.arch, "x86_64");
  // rfind with position 0 tests only the start, so any version number may follow.
  EXPECT_EQ(r.ffmpeg.rfind("libavcodec ", 0), 0u);
  EXPECT_FALSE(r.mpv_log);  // the own log does not exist yet
  auto text = hv::json::to_json(r);
  ASSERT_TRUE(text);
  // ordered_json keeps the members as they were written; plain json would sort the keys and hide a
  // wrong order.
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"native", "native_dropped", "capture", "mpv_log", "os", "arch",
                                            "translated", "portable", "installed", "ffmpeg", "secrets", "state"}));
  EXPECT_TRUE(j["portable"].get<bool>());
  EXPECT_TRUE(j["mpv_log"].is_null());
  ASSERT_FALSE(j["secrets"].empty());
  EXPECT_EQ(j["secrets"][0].begin().key(), "kind");
}

TEST(Diag, SaveWritesWholeFile) {
  TempDir dir;
  // The old text is longer than the new one, so a write that did not shorten the file would leave
  // a rest behind.
  write_bytes(dir.path() / "r.txt", "old old old old");
  EXPECT_EQ(diag_save((dir.path() / "r.txt").string(), "new\r\ntext"), std::nullopt);
  EXPECT_EQ(read_bytes(dir.path() / "r.txt"), "new\r\ntext");
  // A missing folder is not created, and the error is the system's text alone, without the path.
  auto err = diag_save((dir.path() / "no" / "r.txt").string(), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "No such file or directory");
}
