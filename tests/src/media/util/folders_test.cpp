/*
 * Exercises the folder helpers on real trees in a temporary directory: measuring size, pruning
 * torrent files, clearing the cache and probing for write access. File sizes are chosen so that a
 * wrong total shows which file was counted by mistake. Symbolic links lead to an outside folder
 * whose contents must be neither counted nor deleted.
 */
#include "src/media/util/folders.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

using hv::test::TempDir;

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first, so a test can describe a tree by its files alone.
void write(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

}  // namespace

TEST(DirSize, CountsFilesNotLinks) {
  TempDir t;
  write(t.path() / "a/one", 10);
  write(t.path() / "a/b/two", 20);
  write(t.path() / "outside/big", 1000);
  fs::create_symlink(t.path() / "outside", t.path() / "a/link_dir");
  fs::create_symlink(t.path() / "outside/big", t.path() / "a/link_file");
  // Only 10 + 20 bytes count; following either link would add 1000.
  EXPECT_EQ(hv::media::dir_size(t.path() / "a"), 30u);
  EXPECT_EQ(hv::media::dir_size(t.path() / "a/one"), 10u);
  // A link given as the starting path is not followed either, and a missing path yields zero
  // instead of an error.
  EXPECT_EQ(hv::media::dir_size(t.path() / "a/link_dir"), 0u);
  EXPECT_EQ(hv::media::dir_size(t.path() / "missing"), 0u);
}

TEST(PruneTorrentFolder, DeletesNamedFilesAndEmptiedFolders) {
  TempDir t;
  fs::path f = t.path() / "torrent";
  write(f / "a.srt", 5);
  write(f / "s1/a.srt", 7);
  write(f / "s2/a.srt", 3);
  write(f / "s2/keep.mkv", 11);
  write(t.path() / "outside/a.srt", 100);
  fs::create_symlink(t.path() / "outside", f / "link");
  fs::create_symlink(t.path() / "outside/a.srt", f / "s2/lnk");
  std::uint64_t freed = 1;  // the counter belongs to the caller and is added to
  ASSERT_FALSE(hv::media::prune_torrent_folder(f, {"a.srt"}, freed));
  // The caller's 1 plus the three deleted files gives 16. The 100-byte file behind the link would
  // show up here if it were reached.
  EXPECT_EQ(freed, 1u + 5 + 7 + 3);
  EXPECT_TRUE(fs::exists(f));
  EXPECT_FALSE(fs::exists(f / "a.srt"));
  EXPECT_FALSE(fs::exists(f / "s1"));  // emptied, so removed
  EXPECT_TRUE(fs::exists(f / "s2/keep.mkv"));
  EXPECT_FALSE(fs::exists(f / "s2/a.srt"));
  EXPECT_TRUE(fs::exists(t.path() / "outside/a.srt"));  // links are not followed

  std::uint64_t none = 0;
  // A missing folder is reported as a failure, while an empty name list succeeds and deletes
  // nothing.
  EXPECT_TRUE(hv::media::prune_torrent_folder(t.path() / "missing", {"a.srt"}, none));
  EXPECT_FALSE(hv::media::prune_torrent_folder(f, {}, none));
  EXPECT_TRUE(fs::exists(f / "s2/keep.mkv"));
}

TEST(ClearTorrentCache, KeepsDotFoldersUnmanagedAndOtherRootsLooseFiles) {
  TempDir t;
  fs::path first = t.path() / "first", second = t.path() / "second";
  const std::string hash(40, 'a');
  write(first / ".session/s", 1);
  write(first / ".meta/m", 1);
  write(first / ".roots.json", 5);
  write(first / "Movie/f.mkv", 100);
  write(first / "loose.bin", 10);
  write(first / "unmanaged/x", 50);
  write(second / ("Show [" + hash + "]/e.mkv"), 200);
  write(second / "Other/o", 30);
  write(second / "loose2.bin", 20);
  write(t.path() / "outside/keep", 1000);
  fs::create_symlink(t.path() / "outside", second / ("Link [" + hash + "]"));

  hv::media::TorrentCacheRoots roots;
  roots.first = first;
  // The last root does not exist; clearing must still handle the other two.
  roots.roots = {first, second, t.path() / "missing"};
  roots.same_path = [](const fs::path& a, const fs::path& b) { return fs::equivalent(a, b); };
  // In the first root everything but "unmanaged" is managed; elsewhere the name must contain the
  // 40-character hash.
  roots.is_managed = [&](const fs::path& p) {
    std::string name = p.filename().string();
    if (p.parent_path() == first) return name != "unmanaged";
    return name.find(hash) != std::string::npos;
  };
  // Counts Movie, loose.bin and the Show folder, 310 bytes. Loose files are cleared in the first
  // root only, and its dot entries stay.
  EXPECT_EQ(hv::media::clear_torrent_cache_files(roots), 100u + 10 + 200);
  EXPECT_TRUE(fs::exists(first / ".session/s"));
  EXPECT_TRUE(fs::exists(first / ".meta/m"));
  EXPECT_TRUE(fs::exists(first / ".roots.json"));
  EXPECT_FALSE(fs::exists(first / "Movie"));
  EXPECT_FALSE(fs::exists(first / "loose.bin"));
  EXPECT_TRUE(fs::exists(first / "unmanaged/x"));
  EXPECT_FALSE(fs::exists(second / ("Show [" + hash + "]")));
  EXPECT_TRUE(fs::exists(second / "Other/o"));
  EXPECT_TRUE(fs::exists(second / "loose2.bin"));
  // A managed-looking link is removed as a link; what it points at stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(second / ("Link [" + hash + "]"))));
  EXPECT_TRUE(fs::exists(t.path() / "outside/keep"));
}

TEST(FolderWriteProbe, WritableAndNot) {
  TempDir t;
  // The probe creates the missing folders itself and leaves no test file behind.
  EXPECT_TRUE(hv::media::folder_write_probe(t.path() / "new/.update"));
  EXPECT_TRUE(fs::is_empty(t.path() / "new/.update"));

  write(t.path() / "file", 1);
  // A regular file stands where a parent folder is needed, so the path cannot be created.
  EXPECT_FALSE(hv::media::folder_write_probe(t.path() / "file/sub"));

  if (::geteuid() != 0) {  // permissions do not bind root
    fs::create_directory(t.path() / "ro");
    // The owner may list and enter the folder but not create anything in it.
    fs::permissions(t.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(hv::media::folder_write_probe(t.path() / "ro"));
    EXPECT_TRUE(fs::is_empty(t.path() / "ro"));
  }
}
