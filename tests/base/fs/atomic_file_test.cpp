/*
 * Checks whole-file replacement and size-limited reading against a real directory. Each test
 * starts from its own empty directory, goes through write_file_atomic and read_file, whose results
 * test true on failure, and looks at the bytes read back or at the count of directory entries.
 * Removal is the last step, so a failed ASSERT leaves the directory behind.
 */
#include "base/fs/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Needs a running test, since current_test_info() is null outside one. A repeated seed gives the
// same path, hence the removal first.
fs::path fresh_dir() {
  fs::path d = fs::temp_directory_path() / ("hv-fs-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(AtomicFile, ReplacesWholeFileAndLeavesNoTemporaries) {
  fs::path dir = fresh_dir();
  fs::path p = dir / "store.json";
  ASSERT_FALSE(hv::fs::write_file_atomic(p, "first version"));
  ASSERT_FALSE(hv::fs::write_file_atomic(p, "second"));
  std::string back;
  ASSERT_FALSE(hv::fs::read_file(p, back));
  EXPECT_EQ(back, "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
  fs::remove_all(dir);
}

TEST(AtomicFile, FailureKeepsOldContents) {
  fs::path dir = fresh_dir();
  fs::path p = dir / "missing-folder" / "x";
  // The parent folder does not exist, and the write must fail rather than create it.
  EXPECT_TRUE(hv::fs::write_file_atomic(p, "data"));
  fs::path target = dir / "keep";
  ASSERT_FALSE(hv::fs::write_file_atomic(target, "old"));
  fs::create_directory(dir / "blocker");
  // Renaming over a directory fails: the old file elsewhere is untouched and no temp is left.
  EXPECT_TRUE(hv::fs::write_file_atomic(dir / "blocker", "new"));
  std::string back;
  ASSERT_FALSE(hv::fs::read_file(target, back));
  EXPECT_EQ(back, "old");
  // The two entries are keep and blocker.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2);
  fs::remove_all(dir);
}

TEST(AtomicFile, ReadRefusesOversizeAndNonRegular) {
  fs::path dir = fresh_dir();
  ASSERT_FALSE(hv::fs::write_file_atomic(dir / "big", std::string(100, 'x')));
  std::string back;
  // The limit is inclusive: 100 bytes fail at 99 and pass at 100.
  EXPECT_EQ(hv::fs::read_file(dir / "big", back, 99), std::errc::file_too_large);
  EXPECT_FALSE(hv::fs::read_file(dir / "big", back, 100));
  EXPECT_EQ(hv::fs::read_file(dir, back), std::errc::invalid_argument);
  EXPECT_EQ(hv::fs::read_file(dir / "none", back), std::errc::no_such_file_or_directory);
  fs::remove_all(dir);
}

}  // namespace
