// Finding a torrent's file on disk from its cached .torrent file and the
// download roots alone, with the "[poster]" lines that say why not.
#include "src/torrent/offline_file/offline_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/meta/metainfo.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace fs = std::filesystem;
using hv::torrent::torrent_offline_file;

namespace {

std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

const std::string kPieces = "6:pieces20:" + std::string(20, 'x');

// One piece of 16 KiB covers every fixture below.
std::string single_torrent(const std::string& name, std::size_t length) {
  return "d4:infod6:lengthi" + std::to_string(length) + "e4:name" + bstr(name) + "12:piece lengthi16384e" + kPieces +
         "ee";
}

using FileSpec = std::pair<std::vector<std::string>, std::size_t>;
std::string multi_torrent(const std::string& name, const std::vector<FileSpec>& files) {
  std::string list = "l";
  for (const auto& [parts, length] : files) {
    list += "d6:lengthi" + std::to_string(length) + "e4:pathl";
    for (const auto& p : parts) list += bstr(p);
    list += "ee";
  }
  list += "e";
  return "d4:infod5:files" + list + "4:name" + bstr(name) + "12:piece lengthi16384e" + kPieces + "ee";
}

std::string hash_of(const std::string& torrent) {
  return hv::engine::id20_fmt_hex(hv::engine::torrent_file_decode(torrent).meta.info_hash);
}

void write(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'z');
}

class OfflineFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_.path = base_ / "cache";
    def_ = base_ / "cache" / "torrents";
    fs::create_directories(def_);
  }

  void keep_meta(const std::string& hash, const std::string& bytes) {
    fs::create_directories(def_ / ".meta");
    std::ofstream(def_ / ".meta" / (hash + ".torrent"), std::ios::binary) << bytes;
  }

  // The answer ("null" or the path) and the log lines of one call.
  std::pair<std::string, std::string> ask(const std::string& hash, std::uint64_t index) {
    ::testing::internal::CaptureStderr();
    auto f = torrent_offline_file(cache_, hash, index);
    std::string log = ::testing::internal::GetCapturedStderr();
    if (!f) return {"null", log};
    EXPECT_TRUE(f->complete);
    return {f->path, log};
  }

  TempDir temp_;
  const fs::path& base_ = temp_.path();
  fs::path def_;
  hv::app_dir::DirResult cache_;
};

TEST_F(OfflineFileTest, Cases) {
  const std::string film = single_torrent("Film.mkv", 100);
  const std::string H = hash_of(film);
  const std::string show = multi_torrent("Show", {{{"S01", "e1.mkv"}, 10}, {{"S01", "e2.mkv"}, 20}});
  const std::string S = hash_of(show);
  // A backslash is an ordinary byte of a file name here.
  const std::string odd = single_torrent("a\\b.mkv", 7);
  const std::string O = hash_of(odd);
  const std::string missing = single_torrent("Missing.mkv", 5);
  const std::string M = hash_of(missing);
  const std::string sized = single_torrent("Sized.mkv", 100);
  const std::string Z = hash_of(sized);
  const std::string dir = single_torrent("Dir.mkv", 100);
  const std::string D = hash_of(dir);
  const std::string G = std::string(40, 'e');  // its meta file is not a torrent
  const std::string N = std::string(40, 'd');  // no meta file
  const std::string U = std::string(40, 'c');  // a path that climbs out
  const std::string escape = multi_torrent("Up", {{{"..", "x.mkv"}, 10}});
  // Looked for where the storage puts such names.
  const std::string long_name = std::string(300, 'x') + ".mkv";
  const std::string odd_names = multi_torrent("Odd", {{{"S\n1", "e\x1b.mkv"}, 10}, {{long_name}, 20}});
  const std::string W = hash_of(odd_names);

  const fs::path other = base_ / "other";  // seen before, no longer active
  const fs::path active = base_ / "active";
  fs::create_directories(other);
  fs::create_directories(active);
  std::ofstream(def_ / ".roots.json") << R"({"root":")" << active.string() << R"(","seen":[")" << other.string()
                                      << R"("]})";

  for (auto& [h, bytes] : std::vector<std::pair<std::string, std::string>>{
           {H, film}, {S, show}, {O, odd}, {M, missing}, {Z, sized}, {D, dir}, {U, escape}, {W, odd_names}})
    keep_meta(h, bytes);
  keep_meta(G, "d4:infod4:name3:abce");

  // Found in a root that is not the active one, and in the default folder.
  write(other / ("Film.mkv [" + H + "]") / "Film.mkv", 100);
  write(def_ / S / "S01" / "e1.mkv", 10);
  write(def_ / S / "S01" / "e2.mkv", 20);
  write(active / ("a b.mkv [" + O + "]") / "a\\b.mkv", 7);
  write(active / ("Sized.mkv [" + Z + "]") / "Sized.mkv", 99);
  fs::create_directories(active / ("Dir.mkv [" + D + "]") / "Dir.mkv");
  write(def_ / "x.mkv", 10);
  write(def_ / W / "S_1" / "e_.mkv", 10);
  write(def_ / W / hv::engine::disk_name(long_name), 20);
  write(base_ / "cache" / "x.mkv", 10);

  std::string upper = H;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string fallback = (active / ("Missing.mkv [" + M + "]") / "Missing.mkv").string();
  const std::string short_file = (active / ("Sized.mkv [" + Z + "]") / "Sized.mkv").string();
  const std::string dir_file = (active / ("Dir.mkv [" + D + "]") / "Dir.mkv").string();

  struct Case {
    const char* name;
    std::string hash;
    std::uint64_t index;
    std::string answer;
    std::string log;  // its start; empty: nothing logged
  } cases[] = {
      {"39 digits", H.substr(1), 0, "null", ""},
      {"not hex", "g" + H.substr(1), 0, "null", ""},
      {"found in a second root", H, 0, (other / ("Film.mkv [" + H + "]") / "Film.mkv").string(), ""},
      {"upper-case hash", upper, 0, (other / ("Film.mkv [" + H + "]") / "Film.mkv").string(), ""},
      {"file of a folder torrent", S, 1, (def_ / S / "S01" / "e2.mkv").string(), ""},
      {"index out of range", S, 2, "null", ""},
      {"backslash in a name", O, 0, (active / ("a b.mkv [" + O + "]") / "a\\b.mkv").string(), ""},
      {"control characters in names", W, 0, (def_ / W / "S_1" / "e_.mkv").string(), ""},
      {"a name too long for a folder entry", W, 1, (def_ / W / hv::engine::disk_name(long_name)).string(), ""},
      {"missing meta", N, 0, "null", "[poster] no cached metadata for " + N + ": No such file or directory\n"},
      {"unreadable meta", G, 0, "null", "[poster] cached metadata for " + G + " unreadable: "},
      {"\"..\" in a path", U, 0, "null", "[poster] cached metadata for " + U + " unreadable: "},
      {"missing file, fallback folder", M, 0, "null", "[poster] " + M + "/0: no file at " + fallback + "\n"},
      {"wrong size", Z, 0, "null",
       "[poster] " + Z + "/0: " + short_file + " is 99 bytes, torrent says 100\n"},
      {"a folder where the file should be", D, 0, "null", "[poster] " + D + "/0: no file at " + dir_file + "\n"},
  };
  for (const auto& c : cases) {
    auto [answer, log] = ask(c.hash, c.index);
    EXPECT_EQ(answer, c.answer) << c.name;
    if (c.log.empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_EQ(log.rfind(c.log, 0), 0u) << c.name << ": " << log;
      EXPECT_EQ(log.find('\n'), log.size() - 1) << c.name << ": one line: " << log;
    }
  }
}

TEST_F(OfflineFileTest, NoCacheFolderAnswersNull) {
  hv::app_dir::DirResult none;
  none.error = "no cache folder";
  EXPECT_EQ(torrent_offline_file(none, std::string(40, 'a'), 0), std::nullopt);
}

}  // namespace
