/*
 * Runs the filesystem storage against real temporary folders and judges it by what then lies on
 * disk as well as by the errors it raises. The tests build metadata by hand, pass it to init,
 * directly or through the factory, and from then on address files by their index in that metadata.
 * Init has to come first, because reads and writes carry only an index, an offset and bytes, with
 * no path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/session/ops.h"
#include "engine/storage/filesystem.h"
#include "tests/engine/storage/fixture.h"

using namespace hv::engine;
using namespace hv::engine::test;

namespace {

// Lays the files end to end, so lengths 100 and 7 put the third file at offset 107. Piece hashes
// and the files' piece ranges are left unset: the result serves storage calls, not piece checks.
TorrentMetadata meta_of(std::vector<std::pair<std::string, std::uint64_t>> files, bool pad_second = false) {
  TorrentMetadata m;
  std::uint64_t off = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    TorrentFile f;
    std::string p = files[i].first;
    // Splits at each slash: "a/one.bin" gives "a" with s=0, e=1, then "one.bin" with s=2, e=9, and
    // s=10 ends the loop. The <= lets an empty path still yield one empty component.
    for (std::size_t s = 0, e; s <= p.size(); s = e + 1) {
      e = p.find('/', s);
      if (e == std::string::npos) e = p.size();
      f.components.push_back(p.substr(s, e - s));
    }
    f.length = files[i].second;
    f.offset = off;
    f.attrs.padding = pad_second && i == 1;
    off += f.length;
    m.files.push_back(f);
  }
  m.piece_length = 16384;
  m.lengths = TorrentLengths::make(off, 16384);
  return m;
}

}  // namespace

TEST(FilesystemStorage, PaddingTakeSparseFilesAndErrorTexts) {
  TempDir t;
  ManagedTorrentShared shared;
  shared.output_folder = t.path() / "out";
  shared.options.allow_overwrite = true;
  auto meta = meta_of({{"a/one.bin", 100}, {".pad/7", 7}, {"two.bin", 1ull << 33}}, true);
  auto s = FilesystemStorageFactory().create_and_init(shared, meta);
  // Only the torrent's folder is made at init; files come with their first write.
  EXPECT_TRUE(fs::is_directory(t.path() / "out"));
  EXPECT_FALSE(fs::exists(t.path() / "out/a/one.bin"));
  EXPECT_FALSE(fs::exists(t.path() / "out/.pad"));
  std::uint8_t buf[64];
  // Index 1 is the padding entry, which has no file behind it and so answers like a paused
  // torrent. Index 3 lies past the three entries and gets a different error.
  EXPECT_EQ(error_of([&] { s->read_exact_at(1, 0, buf); }), "file is None, torrent was probably paused");
  EXPECT_EQ(error_of([&] { s->read_exact_at(3, 0, buf); }), "no such file");
  // A 64-bit offset far into a sparse 8 GiB file.
  s->set_file_length(2, 1ull << 33);
  // The five bytes end exactly at 2^33, so the size checked below stays as set. An offset cut to
  // 32 bits would land near 4 GiB instead.
  s->write_all_at(2, (1ull << 33) - 5, bytes_of("tail!"));
  struct stat st;
  ASSERT_EQ(::stat((t.path() / "out/two.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 1ull << 33);
  // st_blocks counts units of 512 bytes, so this bounds the space really allocated to 1 MiB and
  // shows that the rest is a hole.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
  // Twenty bytes at 80 make the file 100 long. Reading 50 from there would need 130 and fails,
  // while an empty read at the same offset passes.
  s->write_all_at(0, 80, bytes_of("0123456789abcdefghij"));
  EXPECT_EQ(error_of([&] { s->read_exact_at(0, 80, std::span<std::uint8_t>(buf, 50)); }), "eof");
  s->read_exact_at(0, 80, std::span<std::uint8_t>(buf, 0));
  // Two parts: joined within 16 KiB, refused beyond.
  std::string p1(10000, 'x'), p2(6384, 'y'), p3(7000, 'z');
  // 10000 + 6384 is exactly 16384, the largest pair accepted; 10000 + 7000 is over it. The size
  // check afterwards shows that the refused pair did not lengthen the file.
  s->write_two_part_at(0, 0, bytes_of(p1), bytes_of(p2));
  EXPECT_EQ(read_file(t.path() / "out/a/one.bin"), p1 + p2);
  EXPECT_EQ(error_of([&] { s->write_two_part_at(0, 0, bytes_of(p1), bytes_of(p3)); }), "buf too small");
  EXPECT_EQ(read_file(t.path() / "out/a/one.bin").size(), 16384u);
  s->set_file_length(0, 100);
  EXPECT_EQ(fs::file_size(t.path() / "out/a/one.bin"), 100u);
  // take: the new object serves the same handles, the old one refuses.
  auto taken = s->take();
  EXPECT_EQ(error_of([&] { s->write_all_at(0, 0, bytes_of("x")); }), "file is None, torrent was probably paused");
  EXPECT_EQ(error_of([&] { s->set_file_length(0, 1); }), "file is None, torrent was probably paused");
  taken->write_all_at(0, 0, bytes_of("new"));
  EXPECT_EQ(read_file(t.path() / "out/a/one.bin").substr(0, 3), "new");
  // Folders: not a folder, not empty (kept without error), empty (removed).
  EXPECT_EQ(error_of([&] { taken->remove_dir_if_empty("nope"); }),
            "cannot remove dir: " + (t.path() / "out/nope").string() + " is not a directory");
  taken->remove_dir_if_empty("a");
  EXPECT_TRUE(fs::exists(t.path() / "out/a"));
  // The file has to go first, since the folder is removed only when empty.
  taken->remove_file(0, "a/one.bin");
  taken->remove_dir_if_empty("a");
  EXPECT_FALSE(fs::exists(t.path() / "out/a"));
  // Neither a parent step nor an absolute path may lead a removal out of the output folder.
  EXPECT_THROW(taken->remove_file(0, "../escape"), Error);
  EXPECT_THROW(taken->remove_dir_if_empty("/tmp"), Error);
}

TEST(FilesystemStorage, NoOverwriteRefusesAnExistingFileAndKeepsNothing) {
  TempDir t;
  ManagedTorrentShared shared;
  shared.output_folder = t.path();
  write_file(t.path() / "b.bin", "already here");
  auto meta = meta_of({{"a.bin", 10}, {"b.bin", 10}});
  FilesystemStorage s(t.path());
  // The clash is with the second file, so the zero count and the absent a.bin show that the first
  // leaves no trace either.
  EXPECT_EQ(error_of([&] { s.init(shared, meta); }),
            "error creating a new file (because allow_overwrite = false) " + (t.path() / "b.bin").string());
  EXPECT_EQ(s.file_count(), 0u);
  EXPECT_FALSE(fs::exists(t.path() / "a.bin"));
  EXPECT_EQ(read_file(t.path() / "b.bin"), "already here");
  // Overwrite allowed: existing contents stay.
  shared.options.allow_overwrite = true;
  // Removing a path that does not exist is no error, so this also holds when the file is absent as
  // expected.
  fs::remove(t.path() / "a.bin");
  s.init(shared, meta);
  EXPECT_EQ(read_file(t.path() / "b.bin"), "already here");
}

TEST(FilesystemStorage, ManyFilesOpenOnlyWhatIsUsedWithinTheTableLimit) {
  TempDir t;
  ManagedTorrentShared shared;
  shared.output_folder = t.path() / "many";
  shared.options.allow_overwrite = true;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  // Spreads the files over ten folders by the last digit: index 15 becomes d5/f15.
  for (int i = 0; i < 2000; ++i) files.emplace_back("d" + std::to_string(i % 10) + "/f" + std::to_string(i), 10);
  auto registry = std::make_shared<OpenFileRegistry>(8);
  FilesystemStorage s(shared.output_folder, registry);
  s.init(shared, meta_of(files));
  EXPECT_TRUE(fs::is_empty(shared.output_folder));
  // A read of a file never written fails and makes nothing.
  std::uint8_t buf[4];
  EXPECT_THROW(s.read_exact_at(5, 0, buf), Error);
  EXPECT_FALSE(fs::exists(shared.output_folder / "d5/f5"));
  // Indexes 0, 7, 14 up to 693 are all different, so 100 files are written through a table of 8.
  // Index 5 is not among them.
  for (std::size_t i = 0; i < 100; ++i) s.write_all_at(i * 7, 0, bytes_of("data"));
  std::size_t open = 0;
  for (std::size_t i = 0; i < 2000; ++i) open += s.is_open(i);
  EXPECT_LE(open, 8u);
  // A closed file opens again and keeps what was written.
  s.read_exact_at(0, 0, buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "data");
  std::size_t made = 0;
  // The walk also visits the folders, so only regular files are counted.
  for (auto it = fs::recursive_directory_iterator(shared.output_folder); it != fs::recursive_directory_iterator(); ++it)
    made += it->is_regular_file();
  EXPECT_EQ(made, 100u);
}

// The engine's own storage names files on disk as the reader says, and the
// deletion of the torrent finds them there.
TEST(FilesystemStorage, OddNamesLandUnderTheirNamesOnDisk) {
  TempDir t;
  ManagedTorrentShared shared;
  shared.output_folder = t.path() / "out";
  shared.options.allow_overwrite = true;
  // 264 bytes, above the 255 that common Linux file systems allow for one name.
  const std::string long_name = std::string(260, 'y') + "." + std::string(3, 'z');
  auto meta = meta_of({{"a\x1b/" + long_name, 10}, {"b\u2067.bin", 10}});
  auto s = FilesystemStorageFactory().create_and_init(shared, meta);
  s->write_all_at(0, 0, bytes_of("0123456789"));
  s->write_all_at(1, 0, bytes_of("abcdefghij"));
  // The escape character and the direction mark each become one underscore, and the long name is
  // looked up through disk_name.
  EXPECT_EQ(read_file(t.path() / "out/a_" / disk_name(long_name)), "0123456789");
  EXPECT_EQ(read_file(t.path() / "out/b_.bin"), "abcdefghij");
  // Deletion gets the metadata with the raw names, so an empty folder afterwards proves that it
  // maps them to disk just as the writes did.
  session_delete_torrent_files(meta, *s);
  EXPECT_TRUE(fs::is_empty(t.path() / "out"));
}
