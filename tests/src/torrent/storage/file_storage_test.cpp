#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "engine/errors/error.h"
#include "engine/session/ops.h"
#include "src/torrent/storage/file_storage.h"
#include "tests/engine/storage/fixture.h"

using namespace hv;
using namespace hv::engine::test;
using engine::Error;

namespace {
engine::TorrentMetadata meta_of(std::size_t n, std::uint64_t len, bool pad_last = false) {
  engine::TorrentMetadata m;
  std::uint64_t off = 0;
  for (std::size_t i = 0; i < n; ++i) {
    engine::TorrentFile f;
    f.components = {"d", "f" + std::to_string(i)};
    f.length = len;
    f.offset = off;
    f.attrs.padding = pad_last && i + 1 == n;
    off += len;
    m.files.push_back(f);
  }
  m.piece_length = 16384;
  m.lengths = engine::TorrentLengths::make(off, 16384);
  return m;
}

// A storage of `n` files of 10 bytes under a fresh folder, with a registry
// of 64 handles of its own.
struct SmallFiles {
  explicit SmallFiles(std::size_t n) {
    shared.output_folder = t.path();
    shared.options.allow_overwrite = true;
    s = factory.create_and_init(shared, meta_of(n, 10));
  }
  torrent::TorrentFileStorage& storage() { return static_cast<torrent::TorrentFileStorage&>(*s); }
  TempDir t;
  std::shared_ptr<engine::OpenFileRegistry> registry = std::make_shared<engine::OpenFileRegistry>(64);
  torrent::TorrentFileStorageFactory factory{registry};
  engine::ManagedTorrentShared shared;
  std::unique_ptr<engine::TorrentStorage> s;
};
}  // namespace

TEST(TorrentFileStorage, The65thOpenFileClosesTheOldestIdleOne) {
  SmallFiles files(70);
  auto& t = files.t;
  auto& registry = files.registry;
  auto& s = files.s;
  auto& fs = files.storage();
  // Not created at init: a file is made by its first write.
  EXPECT_FALSE(fs::exists(t.path() / "d"));
  EXPECT_TRUE(fs::is_directory(t.path()));
  EXPECT_FALSE(fs.is_open(0));
  std::uint8_t buf[4];
  for (std::size_t i = 0; i < 64; ++i) s->write_all_at(i, 0, bytes_of("abcd"));
  for (std::size_t i = 0; i < 64; ++i) EXPECT_TRUE(fs.is_open(i)) << i;
  s->write_all_at(64, 0, bytes_of("abcd"));
  EXPECT_FALSE(fs.is_open(0));
  EXPECT_TRUE(fs.is_open(1));
  EXPECT_TRUE(fs.is_open(64));
  // Using the closed file again reopens it at the back; the next oldest goes.
  s->read_exact_at(0, 0, buf);
  EXPECT_EQ(std::string(buf, buf + 4), "abcd");
  EXPECT_TRUE(fs.is_open(0));
  EXPECT_FALSE(fs.is_open(1));
  EXPECT_EQ(registry->queued(), 64u);
  EXPECT_TRUE(fs::exists(t.path() / "d/f64"));
  EXPECT_FALSE(fs::exists(t.path() / "d/f69"));
}

// Reads that fail after their file was opened (past the end of a short
// file, as a check of a fresh torrent does) still count against the limit:
// at most 64 handles stay open however many files were read.
TEST(TorrentFileStorage, FailedReadsKeepTheTableWithinItsLimit) {
  SmallFiles files(300);
  auto& t = files.t;
  auto& registry = files.registry;
  auto& s = files.s;
  auto& fs = files.storage();
  fs::create_directories(t.path() / "d");
  for (std::size_t i = 0; i < 300; ++i) std::ofstream(t.path() / "d" / ("f" + std::to_string(i)));
  std::uint8_t buf[4];
  for (std::size_t i = 0; i < 300; ++i) EXPECT_NE(error_of([&] { s->read_exact_at(i, 0, buf); }), "(no error)");
  std::size_t open = 0;
  for (std::size_t i = 0; i < 300; ++i) open += fs.is_open(i) ? 1 : 0;
  EXPECT_EQ(open, 64u);
  EXPECT_EQ(registry->queued(), 64u);
  // A missing file read is refused without leaving anything open.
  fs::remove(t.path() / "d" / "f0");
  EXPECT_EQ(error_of([&] { s->read_exact_at(0, 0, buf); }), "error opening \"" + (t.path() / "d/f0").string() + "\"");
  EXPECT_FALSE(fs::exists(t.path() / "d" / "f0"));
}

TEST(TorrentFileStorage, TakeTypeIdsAndErrorTexts) {
  TempDir t;
  torrent::TorrentFileStorageFactory factory(std::make_shared<engine::OpenFileRegistry>(64));
  EXPECT_TRUE(factory.is_type_id(engine::FilesystemStorageFactory::kTypeId));
  EXPECT_TRUE(factory.is_type_id(factory.type_id()));
  EXPECT_FALSE(factory.type_id() == engine::FilesystemStorageFactory::kTypeId);
  engine::ManagedTorrentShared shared;
  shared.output_folder = t.path();
  shared.options.allow_overwrite = true;
  auto s = factory.create_and_init(shared, meta_of(3, 1 << 20, true));
  std::uint8_t buf[8];
  EXPECT_EQ(error_of([&] { s->read_exact_at(2, 0, buf); }), "bug: this torrent entry is padding and has no file");
  EXPECT_EQ(error_of([&] { s->read_exact_at(3, 0, buf); }), "no such file");
  // A file never written is not there yet.
  EXPECT_EQ(error_of([&] { s->read_exact_at(0, 0, buf); }), "error opening \"" + (t.path() / "d/f0").string() + "\"");
  s->write_all_at(0, 0, bytes_of("ab"));
  EXPECT_EQ(error_of([&] { s->read_exact_at(0, 0, buf); }), "error accessing \"" + (t.path() / "d/f0").string() + "\"");
  // Sparse: a length far beyond the written bytes takes no space.
  s->set_file_length(1, 1ull << 32);
  s->write_all_at(1, (1ull << 32) - 4, bytes_of("end!"));
  struct stat st;
  ASSERT_EQ(::stat((t.path() / "d/f1").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 1ull << 32);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
  auto taken = s->take();
  EXPECT_EQ(error_of([&] { s->write_all_at(0, 0, bytes_of("x")); }), "this storage has been taken over");
  taken->write_all_at(0, 0, bytes_of("new"));
  taken->read_exact_at(0, 0, std::span<std::uint8_t>(buf, 3));
  EXPECT_EQ(std::string(buf, buf + 3), "new");
  // A folder that still holds something is left alone without an error.
  taken->remove_dir_if_empty("d");
  EXPECT_TRUE(fs::exists(t.path() / "d"));
  EXPECT_EQ(error_of([&] { taken->remove_dir_if_empty("d/f0"); }),
            "cannot remove dir: \"" + (t.path() / "d/f0").string() + "\" is not a directory");
  // Opening fails cleanly and is retried on the next call.
  fs::remove(t.path() / "d/f0");
  auto fresh = factory.create(shared);
  EXPECT_EQ(error_of([&] { fresh->init(shared, meta_of(1, 5)); fs::remove(t.path() / "d/f0"); fresh->read_exact_at(0, 0, buf); }),
            "error opening \"" + (t.path() / "d/f0").string() + "\"");
  // Without overwrite: refused on the first existing file, earlier list kept.
  shared.options.allow_overwrite = false;
  EXPECT_EQ(error_of([&] { fresh->init(shared, meta_of(2, 5)); }),
            "error creating a new file (allow_overwrite = false) \"" + (t.path() / "d/f1").string() + "\"");
  EXPECT_EQ(error_of([&] { fresh->read_exact_at(1, 0, buf); }), "no such file");
}

// Names a folder entry cannot hold (too long) or should not show (control
// and bidirectional characters) have one name on disk: writing, reading and
// deleting the torrent all find the file there.
TEST(TorrentFileStorage, OddNamesHaveOneNameOnDisk) {
  TempDir t;
  torrent::TorrentFileStorageFactory factory(std::make_shared<engine::OpenFileRegistry>(64));
  engine::ManagedTorrentShared shared;
  shared.output_folder = t.path() / "T";
  shared.options.allow_overwrite = true;
  const std::string long_name = std::string(300, 'x') + ".mkv";
  struct Case {
    std::vector<std::string> components;
    std::string on_disk;
  } cases[] = {
      {{"S\n01", "e\x1b"
                 "1.mkv"},
       "S_01/e_1.mkv"},
      {{"rtl\u202Egnp.exe"}, "rtl_gnp.exe"},
      {{"tab\tdel\x7f\r"}, "tab_del__"},
      {{"L", long_name}, "L/" + engine::disk_name(long_name)},
  };
  engine::TorrentMetadata m;
  for (const auto& c : cases) {
    engine::TorrentFile f;
    f.components = c.components;
    f.length = 10;
    f.offset = 10 * m.files.size();
    m.files.push_back(f);
  }
  m.piece_length = 16384;
  m.lengths = engine::TorrentLengths::make(10 * m.files.size(), 16384);
  auto s = factory.create_and_init(shared, m);
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    s->write_all_at(i, 0, bytes_of("0123456789"));
    EXPECT_EQ(read_file(shared.output_folder / cases[i].on_disk), "0123456789") << cases[i].on_disk;
  }
  EXPECT_EQ(engine::disk_name(long_name).size(), 255u);
  engine::session_delete_torrent_files(m, *s);
  EXPECT_TRUE(fs::is_empty(shared.output_folder));
}
