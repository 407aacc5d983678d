// Download roots, torrent folder names and the folder commands on fixture
// roots, some of which hold symbolic links that must never be followed.
#include "src/torrent/dirs/dirs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs/atomic_file.h"
#include "src/torrent/dirs/folder_commands.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace fs = std::filesystem;
using namespace hv::torrent;

namespace {

const std::string H1 = "1111111111111111111111111111111111111111";
const std::string H2 = "2222222222222222222222222222222222222222";
const std::string HA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A one-file torrent with the given name and raw announce parts.
std::string torrent_bytes(const std::string& name, const std::string& trackers = "") {
  std::string info = "d6:lengthi100e4:name" + bstr(name) + "12:piece lengthi16384e6:pieces20:" +
                     std::string(20, 'x') + "e";
  return "d" + trackers + "4:info" + info + "e";
}

void write(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'z');
}

class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_.path = base_ / "cache";
    def_ = base_ / "cache" / "torrents";
  }
  void record(const std::string& json) {
    fs::create_directories(def_);
    std::ofstream(def_ / ".roots.json") << json;
  }
  TorrentRoots roots() {
    auto r = torrent_roots_load(cache_);
    EXPECT_TRUE(r) << r.error();
    return *r;
  }
  TempDir temp_;
  const fs::path& base_ = temp_.path();
  fs::path def_;
  hv::app_dir::DirResult cache_;
};

TEST_F(DirsTest, RootsFromTheRecord) {
  auto r = roots();
  EXPECT_EQ(r.active_root, def_);
  EXPECT_EQ(r.search_roots, std::vector<fs::path>{def_});
  EXPECT_TRUE(fs::is_directory(def_));

  fs::create_directories(base_ / "old");
  const std::string gone = (base_ / "gone").string();
  record("{\"root\":\"" + gone + "\",\"seen\":[\"" + (base_ / "old").string() + "\",\"" + (base_ / "old/").string() +
         "\",\"" + def_.string() + "/\",\"" + gone + "\"]}");
  r = roots();
  EXPECT_EQ(r.active_root, fs::path(gone));
  ASSERT_EQ(r.search_roots.size(), 2u);
  EXPECT_EQ(r.search_roots[0], base_ / "old");
  EXPECT_TRUE(same_path_text(r.search_roots[1], def_));

  record("{\"root\": null, \"seen\": []} trailing");
  r = roots();
  EXPECT_EQ(r.active_root, def_);

  hv::app_dir::DirResult broken;
  broken.error = "unknown path";
  EXPECT_EQ(torrent_roots_load(broken).error(), "unknown path");
}

TEST_F(DirsTest, SetDirKeepsSeenSortedAndUnique) {
  const auto picked = [](const fs::path&) { return true; };
  ASSERT_FALSE(torrent_set_dir(cache_, (base_ / "b").string(), picked));
  ASSERT_FALSE(torrent_set_dir(cache_, (base_ / "a").string(), picked));
  ASSERT_FALSE(torrent_set_dir(cache_, (base_ / "b").string(), picked));
  std::string text;
  ASSERT_FALSE(hv::fs::read_file(def_ / ".roots.json", text));
  EXPECT_EQ(text, "{\"root\":\"" + (base_ / "b").string() + "\",\"seen\":[\"" + (base_ / "a").string() + "\"]}");
  auto info = torrent_dir_info(cache_);
  EXPECT_EQ(info->folder, (base_ / "b").string());
  EXPECT_FALSE(info->is_default);
  ASSERT_FALSE(torrent_set_dir(cache_, def_.string(), nullptr));
  ASSERT_FALSE(hv::fs::read_file(def_ / ".roots.json", text));
  EXPECT_EQ(text, "{\"root\":null,\"seen\":[\"" + (base_ / "a").string() + "\",\"" + (base_ / "b").string() + "\"]}");
  EXPECT_TRUE(torrent_dir_info(cache_)->is_default);
}

// A root is a folder the user picked or one the record holds; a page that
// names another gets nothing made and nothing recorded.
TEST_F(DirsTest, SetDirTakesOnlyAPickedOrRecordedFolder) {
  const fs::path picked_dir = base_ / "picked";
  const auto picked = [&](const fs::path& p) { return p == picked_dir; };
  record("{\"root\":\"" + (base_ / "old").string() + "\",\"seen\":[\"" + (base_ / "older").string() + "\"]}");
  std::string before;
  ASSERT_FALSE(hv::fs::read_file(def_ / ".roots.json", before));
  const std::string refused = "not a folder chosen in the folder dialog";
  const struct {
    std::string path, error;
  } cases[] = {
      {"/", refused},
      {"/proc/self", refused},
      {(base_ / "never-chosen").string(), refused},
      {(picked_dir / "inside").string(), refused},
      {"made/by/page", "not an absolute path: made/by/page"},
      {(picked_dir / ".." / "escape").string(), "not an absolute path: " + (picked_dir / ".." / "escape").string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(torrent_set_dir(cache_, c.path, picked).value_or("accepted"), c.error) << c.path;
    std::string text;
    ASSERT_FALSE(hv::fs::read_file(def_ / ".roots.json", text));
    EXPECT_EQ(text, before) << c.path;
  }
  EXPECT_FALSE(fs::exists(base_ / "never-chosen"));
  EXPECT_FALSE(fs::exists(base_ / "escape"));
  // The recorded roots, the default folder and the picked one are taken.
  for (const fs::path& p : {base_ / "older", def_, base_ / "old", picked_dir})
    EXPECT_EQ(torrent_set_dir(cache_, p.string(), picked).value_or("accepted"), "accepted") << p;
  EXPECT_EQ(torrent_dir_info(cache_)->folder, picked_dir.string());
}

TEST(TorrentFolderName, Sanitising) {
  const std::string h = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  const std::string l = "abcdef0123456789abcdef0123456789abcdef01";
  struct Case {
    std::optional<std::string> name;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, l},
      {"CON", "CON_ [" + l + "]"},
      {"Aux.part1", "Aux_.part1 [" + l + "]"},
      {"COM10", "COM10 [" + l + "]"},
      {"...", l},
      {".hidden", "hidden [" + l + "]"},
      {". .session", "session [" + l + "]"},
      {"<>:?", l},
      {"a:b*c", "a b c [" + l + "]"},
      {"  a   b  ", "a b [" + l + "]"},
      {"a . .", "a . [" + l + "]"},
      {"x\ty\x7f", "x y\x7f [" + l + "]"},
      {std::string(100, 'n'), std::string(80, 'n') + " [" + l + "]"},
      {"caf\xC3\xA9\xE2\x80\x83time", "caf\xC3\xA9 time [" + l + "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(torrent_folder_name(h, c.name), c.want) << c.name.value_or("<none>");

  // 80 four-byte characters would pass 255 bytes: the name is cut at a
  // character so that the whole folder name fits.
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "\xF0\x9F\x8E\xAC";
  std::string got = torrent_folder_name(h, wide);
  EXPECT_LE(got.size(), 255u);
  EXPECT_TRUE(got.ends_with(" [" + l + "]"));
  std::string stem = got.substr(0, got.size() - 43);
  EXPECT_EQ(stem.size() % 4, 0u);
  EXPECT_GT(stem.size(), 200u);
  const fs::path probe = fs::temp_directory_path() / got;
  ASSERT_TRUE(fs::create_directory(probe));
  fs::remove(probe);
}

TEST(TorrentFolderName, HashFromName) {
  const std::string l = "abcdef0123456789abcdef0123456789abcdef01";
  const std::string u = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  struct Case {
    std::string folder;
    std::optional<std::string> hash;
  };
  const Case cases[] = {
      {l, l},
      {u, l},
      {"Movie [" + u + "]", l},
      {" [" + l + "]", l},
      {"[" + l + "]", std::nullopt},
      {"Movie[" + l + "]", std::nullopt},
      {"Movie [" + l + "] x", std::nullopt},
      {"Movie [" + l.substr(1) + "]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(info_hash_from_folder_name(c.folder), c.hash) << c.folder;
}

TEST_F(DirsTest, ManagedFoldersAndLookup) {
  const fs::path other = base_ / "other";
  fs::create_directories(other / ("Show [" + std::string(40, 'A') + "]"));
  fs::create_directories(other / "mine");
  fs::create_directories(def_ / "mine");
  fs::create_directories(def_ / HA);
  record("{\"root\":\"" + other.string() + "\",\"seen\":[]}");
  auto r = roots();
  EXPECT_TRUE(torrent_path_is_managed(r, def_ / "mine"));
  EXPECT_FALSE(torrent_path_is_managed(r, other / "mine"));
  EXPECT_TRUE(torrent_path_is_managed(r, other / ("x [" + H1 + "]")));
  EXPECT_FALSE(torrent_path_is_managed(r, base_ / H1));
  // The active root is searched first.
  EXPECT_EQ(find_torrent_folder(r.search_roots, HA), other / ("Show [" + std::string(40, 'A') + "]"));
  EXPECT_EQ(torrent_folder_path(r, H1, std::string("New")), other / ("New [" + H1 + "]"));
  EXPECT_EQ(torrent_meta_path(def_, H1), def_ / ".meta" / (H1 + ".torrent"));
}

TEST_F(DirsTest, StoredTorrentsAndTrackers) {
  EXPECT_EQ(store_downloaded_torrent(cache_, "not bencode").error(), "not_torrent");
  EXPECT_FALSE(fs::exists(def_ / ".meta"));
  auto bytes = torrent_bytes("  hello  ");
  auto stored = store_downloaded_torrent(cache_, bytes);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->info_hash.size(), 40u);
  EXPECT_EQ(stored->name, "hello");
  std::string kept;
  ASSERT_FALSE(hv::fs::read_file(torrent_meta_path(def_, stored->info_hash), kept));
  EXPECT_EQ(kept, bytes);
  // A .torrent may carry a passkey: this user's alone.
  EXPECT_EQ(fs::status(torrent_meta_path(def_, stored->info_hash)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(def_ / ".meta").permissions() & fs::perms::all, fs::perms::owner_all);

  std::string list = "13:announce-listll" + bstr("HTTP://a/x") + bstr("udp://b:1") + bstr("udp://b:1") + "el" +
                     bstr("ws://c") + "ee";
  EXPECT_EQ(torrent_file_trackers(torrent_bytes("t", list)), std::vector<std::string>{"udp://b:1"});
  std::string seven = "13:announce-listl";
  std::vector<std::string> want;
  for (int i = 0; i < 7; ++i) {
    std::string u = "http://t" + std::to_string(i) + "/a";
    seven += "l" + bstr(u) + "e";
    if (i < 6) want.push_back(u);
  }
  EXPECT_EQ(torrent_file_trackers(torrent_bytes("t", seven + "e")), want);
  EXPECT_EQ(torrent_file_trackers(torrent_bytes("t", "8:announce" + bstr(" https://one/ "))),
            std::vector<std::string>{"https://one/"});
  EXPECT_TRUE(torrent_file_trackers("junk").empty());
}

// Roots with links: a torrent folder holding a link to a folder outside,
// and a second root reached through a link.
class FolderCommandsTest : public DirsTest {
 protected:
  void SetUp() override {
    DirsTest::SetUp();
    outside_ = base_ / "outside";
    write(outside_ / "keep.mkv", 1000);
    real_other_ = base_ / "real_other";
    fs::create_directories(real_other_);
    other_ = base_ / "other";
    fs::create_directory_symlink(real_other_, other_);
    t1_ = def_ / ("One [" + H1 + "]");
    write(t1_ / "a" / "ep.mkv", 300);
    write(t1_ / "b" / "ep.mkv", 200);
    write(t1_ / "notes.txt", 10);
    fs::create_directory_symlink(outside_, t1_ / "link");
    t2_ = other_ / H2;
    write(t2_ / "f.bin", 50);
    write(def_ / "loose" / "x", 5);
    write(def_ / ".meta" / (H1 + ".torrent"), 1);
    write(def_ / ".session" / "session.json", 1);
    record("{\"root\":null,\"seen\":[\"" + other_.string() + "\"]}");
  }
  fs::path outside_, real_other_, other_, t1_, t2_;
  std::vector<std::string> left_;
  LeaveSession leave_ = [this](const std::string& h) { left_.push_back(h); };
};

TEST_F(FolderCommandsTest, ListAndForgetFiles) {
  auto list = torrent_list_entries(cache_);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].folder, t1_.filename().string());
  EXPECT_EQ((*list)[0].size, 510u);  // the link's target does not count
  EXPECT_EQ((*list)[0].info_hash, H1);
  EXPECT_EQ((*list)[0].name, "One");  // the meta file is no torrent
  EXPECT_EQ((*list)[1].info_hash, H2);
  EXPECT_EQ((*list)[1].name, std::nullopt);
  EXPECT_EQ((*list)[2].folder, "loose");
  EXPECT_EQ((*list)[2].info_hash, std::nullopt);

  EXPECT_EQ(torrent_forget_files(cache_, t1_.string(), {}, leave_).value(), 0u);
  EXPECT_TRUE(left_.empty());
  EXPECT_EQ(torrent_forget_files(cache_, (t1_ / ".." / t1_.filename()).string(), {"ep.mkv"}, leave_).error(),
            "bad folder");
  EXPECT_EQ(torrent_forget_files(cache_, (real_other_ / "nope").string(), {"ep.mkv"}, leave_).error(),
            "not a torrent folder");
  auto freed = torrent_forget_files(cache_, t1_.string(), {"ep.mkv", "keep.mkv"}, leave_);
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(*freed, 500u);
  EXPECT_EQ(left_, std::vector<std::string>{H1});
  EXPECT_FALSE(fs::exists(t1_ / "a"));
  EXPECT_TRUE(fs::exists(t1_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(outside_ / "keep.mkv"));
}

TEST_F(FolderCommandsTest, ForgetDeletesWithoutFollowingLinks) {
  fs::create_directories(real_other_ / "mine");
  EXPECT_EQ(torrent_forget(cache_, (real_other_ / "mine").string(), leave_).error(), "not a torrent folder");
  EXPECT_EQ(torrent_forget(cache_, (def_ / "x" / ".." / "loose").string(), leave_).error(), "bad folder");

  auto size = torrent_forget(cache_, t1_.string(), leave_);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, 510u);
  EXPECT_FALSE(fs::exists(t1_));
  EXPECT_FALSE(fs::exists(def_ / ".meta" / (H1 + ".torrent")));
  EXPECT_TRUE(fs::exists(outside_ / "keep.mkv"));
  EXPECT_EQ(left_, std::vector<std::string>{H1});

  // A folder of the default folder without a hash: nobody leaves.
  left_.clear();
  EXPECT_EQ(torrent_forget(cache_, (def_ / "loose").string(), leave_).value(), 5u);
  EXPECT_TRUE(left_.empty());

  // A torrent folder that is itself a link: the link goes, its target stays.
  fs::create_directory_symlink(outside_, def_ / H2);
  EXPECT_EQ(torrent_forget_files(cache_, (def_ / H2).string(), {"keep.mkv"}, leave_).error(),
            "not a torrent folder");
  EXPECT_TRUE(fs::exists(outside_ / "keep.mkv"));
  ASSERT_TRUE(torrent_forget(cache_, (def_ / H2).string(), leave_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(def_ / H2)));
  EXPECT_TRUE(fs::exists(outside_ / "keep.mkv"));
}

TEST_F(FolderCommandsTest, Relocate) {
  EXPECT_EQ(torrent_relocate(cache_, "xyz", H2, leave_), "bad hash");
  EXPECT_EQ(torrent_relocate(cache_, H1, std::string(40, 'g'), leave_), "bad hash");
  std::string upper = H1;
  EXPECT_EQ(torrent_relocate(cache_, H1, upper, leave_), std::nullopt);
  EXPECT_EQ(torrent_relocate(cache_, HA, H2, leave_), "nothing to move");
  EXPECT_EQ(torrent_relocate(cache_, H1, H2, leave_), "target exists");
  EXPECT_TRUE(left_.empty());
  const std::string h3 = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  EXPECT_EQ(torrent_relocate(cache_, H1, h3, leave_), std::nullopt);
  EXPECT_TRUE(fs::exists(def_ / "abcdef0123456789abcdef0123456789abcdef01" / "a" / "ep.mkv"));
  EXPECT_FALSE(fs::exists(t1_));
  EXPECT_FALSE(fs::exists(def_ / ".meta" / (H1 + ".torrent")));
  EXPECT_EQ(left_, std::vector<std::string>{H1});
}

TEST_F(FolderCommandsTest, ClearCacheSparesRunningTorrentsAndLinks) {
  const auto roots_before = roots().search_roots;
  auto freed = torrent_clear_cache(cache_, {H1});
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(*freed, 50u + 5u);
  EXPECT_TRUE(fs::exists(t1_ / "a" / "ep.mkv"));  // running: kept whole
  EXPECT_FALSE(fs::exists(t2_));
  EXPECT_FALSE(fs::exists(def_ / "loose"));
  EXPECT_TRUE(fs::exists(def_ / ".meta" / (H1 + ".torrent")));
  EXPECT_TRUE(fs::exists(def_ / ".session" / "session.json"));
  EXPECT_TRUE(fs::exists(outside_ / "keep.mkv"));
  EXPECT_TRUE(fs::is_symlink(other_));
  // The roots record stays: the chosen folder is still the chosen one.
  EXPECT_TRUE(fs::exists(def_ / ".roots.json"));
  EXPECT_EQ(roots().search_roots, roots_before);

  ASSERT_TRUE(torrent_clear_cache(cache_, {}));
  EXPECT_FALSE(fs::exists(t1_));
  EXPECT_TRUE(fs::exists(outside_ / "keep.mkv"));
}

}  // namespace
