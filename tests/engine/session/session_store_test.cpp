#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "engine/session_persistence/json_store.h"
#include "base/fs/atomic_file.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace fs = std::filesystem;
using namespace hv::engine;

namespace {

InfoHashBytes hash_of(std::uint8_t seed) {
  InfoHashBytes h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed + i * 7);
  return h;
}

TorrentRecordSource record(std::uint8_t seed, bool paused = false,
                           std::optional<std::vector<std::uint64_t>> only = std::nullopt,
                           std::optional<std::string> bytes = std::nullopt) {
  TorrentRecordSource r;
  r.torrent.info_hash = hash_of(seed);
  r.torrent.trackers = {"http://127.0.0.1:1/announce", "udp://127.0.0.1:2"};
  r.torrent.output_folder = "/data/t" + std::to_string(seed);
  r.torrent.only_files = std::move(only);
  r.torrent.is_paused = paused;
  r.torrent_bytes = std::move(bytes);
  return r;
}

std::string slurp(const fs::path& p) {
  std::string s;
  EXPECT_FALSE(hv::fs::read_file(p, s));
  return s;
}

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return "(no error)";
}

}  // namespace

TEST(SessionStore, ExactFileForm) {
  std::map<TorrentId, SerializedTorrent> db;
  SerializedTorrent t;
  t.info_hash = hash_of(1);
  t.output_folder = "C:\\Video \"x\"";
  db[3] = t;
  EXPECT_EQ(serialize_session_db(db),
            "{\"torrents\":{\"3\":{\"info_hash\":\"" + info_hash_hex(hash_of(1)) +
                "\",\"trackers\":[],\"output_folder\":\"C:\\\\Video \\\"x\\\"\",\"only_files\":null,"
                "\"is_paused\":false}}}");
  t.only_files = std::vector<std::uint64_t>{0, 2};
  t.is_paused = true;
  t.trackers = {"udp://a"};
  db[3] = t;
  auto back = parse_session_db(serialize_session_db(db));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[3], t);
  EXPECT_EQ(serialize_session_db({}), "{\"torrents\":{}}");
}

TEST(SessionStore, ReaderAcceptsAndRejects) {
  const std::string h = "\"info_hash\":\"" + info_hash_hex(hash_of(2)) + "\"";
  const std::string rest = ",\"trackers\":[],\"output_folder\":\"/x\"";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"torrents\":{\"7\":{" + h + rest + ",\"is_paused\":true}}}", true},  // only_files absent
      {"{\"torrents\":{\"7\":{" + h + rest + ",\"only_files\":[1],\"is_paused\":false}}}", true},
      {"{\"torrents\":{}}", true},
      {"{\"torrents\":{\"7\":{" + h + rest + "}}}", false},  // no is_paused
      {"{\"torrents\":{\"7\":{" + h + "," + h + rest + ",\"is_paused\":true}}}", false},  // repeated
      {"{\"torrents\":{\"x\":{" + h + rest + ",\"is_paused\":true}}}", false},  // bad id
      {"{\"torrents\":{\"7\":{\"info_hash\":\"00\"" + rest + ",\"is_paused\":true}}}", false},
      {"{\"torrents\":{\"7\":{" + h + rest + ",\"only_files\":[-1],\"is_paused\":true}}}", false},
      {"{\"torrents\":{\"99999999999999999999\":{" + h + rest + ",\"is_paused\":true}}}", false},
      {"{}", false},
      {"[]", false},
      {"{\"torrents\":{\"7\":{" + h, false},  // cut short
      {"", false},
  };
  for (const auto& c : cases) {
    bool ok = true;
    try {
      parse_session_db(c.text);
    } catch (const Error&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

TEST(SessionStore, OperationsAndFiles) {
  TempDir dir;
  auto folder = dir.path() / "a" / ".session";
  auto s = JsonSessionPersistenceStore::open(folder);
  EXPECT_EQ(s->next_id(), 0u);
  EXPECT_TRUE(s->list_all().empty());
  EXPECT_FALSE(fs::exists(folder / "session.json"));  // opening writes nothing
  EXPECT_EQ(s->describe(), "JSON database: \"" + folder.string() + "\"");

  s->store(0, record(1, false, std::nullopt, std::string("d4:infod0:ee")));
  s->store(4, record(2, true, std::vector<std::uint64_t>{1}));
  s->store(9, record(3));
  EXPECT_EQ(s->next_id(), 10u);
  EXPECT_EQ(slurp(s->torrent_file(hash_of(1))), "d4:infod0:ee");
  // Records and .torrent files carry tracker passkeys.
  for (const fs::path& f : {folder / "session.json", s->torrent_file(hash_of(1))})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
  EXPECT_FALSE(fs::exists(s->torrent_file(hash_of(2))));

  // update never writes the .torrent file
  s->update(4, record(2, false, std::vector<std::uint64_t>{0, 1}, std::string("zzz")));
  EXPECT_FALSE(fs::exists(s->torrent_file(hash_of(2))));
  auto got = s->get(4);
  EXPECT_FALSE(got.torrent_bytes);
  EXPECT_FALSE(got.torrent.is_paused);
  EXPECT_EQ(got.torrent.only_files, (std::vector<std::uint64_t>{0, 1}));

  auto other = record(5);
  other.filesystem_storage = false;
  EXPECT_EQ(error_text([&] { s->store(20, other); }),
            "storages other than FilesystemStorageFactory are not supported");
  EXPECT_EQ(error_text([&] { s->get(20); }), "no torrent found");

  std::string before = slurp(folder / "session.json");
  EXPECT_EQ(error_text([&] { s->remove(5); }), "error deleting: didn't find torrent id=5");
  EXPECT_EQ(slurp(folder / "session.json"), before);

  write(s->bitv_file(hash_of(1)), "\xff");
  s->remove(0);
  EXPECT_FALSE(fs::exists(s->torrent_file(hash_of(1))));
  EXPECT_FALSE(fs::exists(s->bitv_file(hash_of(1))));

  // A fresh open sees the same records.
  auto again = JsonSessionPersistenceStore::open(folder);
  auto all = again->list_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, 4u);
  EXPECT_EQ(all[0].torrent->torrent, got.torrent);
  EXPECT_EQ(all[1].id, 9u);
  EXPECT_EQ(again->next_id(), 10u);
}

TEST(SessionStore, UnwritablePathFailsFlushUntilRemoved) {
  TempDir dir;
  auto s = JsonSessionPersistenceStore::open(dir.path());
  s->store(1, record(1));
  std::string before = slurp(dir.path() / "session.json");
  auto bad = record(2);
  bad.torrent.output_folder = "/x/\xed\xa0\x80";  // an unpaired surrogate
  EXPECT_EQ(error_text([&] { s->store(2, bad); }), "error serializing: path contains invalid UTF-8 characters");
  EXPECT_EQ(slurp(dir.path() / "session.json"), before);
  EXPECT_EQ(error_text([&] { s->update(1, record(1, true)); }).rfind("error serializing", 0), 0u);
  s->remove(2);
  EXPECT_TRUE(parse_session_db(slurp(dir.path() / "session.json")).at(1).is_paused);
  EXPECT_FALSE(fs::exists(dir.path() / "session.json.tmp"));

  // The flush's own steps: its temporary file beside the database, then the
  // rename over it. Each failure names its step and leaves the database.
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
    std::string error;
  } cases[] = {
      {"temporary file cannot be made",
       [&] { fs::create_directories(dir.path() / "session.json.tmp" / "x"); },
       [&] { fs::remove_all(dir.path() / "session.json.tmp"); },
       "error opening \"" + (dir.path() / "session.json.tmp").string() + "\": "},
      {"database cannot be replaced",
       [&] {
         fs::rename(dir.path() / "session.json", dir.path() / "kept.json");
         fs::create_directories(dir.path() / "session.json" / "x");
       },
       [&] {
         fs::remove_all(dir.path() / "session.json");
         fs::rename(dir.path() / "kept.json", dir.path() / "session.json");
       },
       "error renaming persistence file: "},
  };
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_EQ(error_text([&] { s->update(1, record(1, false)); }).rfind(c.error, 0), 0u)
        << c.name << ": " << error_text([&] { s->update(1, record(1, false)); });
    c.mend();
    EXPECT_TRUE(parse_session_db(slurp(dir.path() / "session.json")).at(1).is_paused) << c.name;
  }
  s->update(1, record(1, false));
  EXPECT_FALSE(parse_session_db(slurp(dir.path() / "session.json")).at(1).is_paused);
}

TEST(SessionStore, OpenFailuresAndCorruptFileKept) {
  TempDir dir;
  write(dir.path() / "file", "x");
  EXPECT_EQ(error_text([&] { JsonSessionPersistenceStore::open(dir.path() / "file" / "sub"); })
                .rfind("couldn't create directory \"" + (dir.path() / "file" / "sub").string() + "\" for session storage", 0),
            0u);

  fs::create_directories(dir.path() / "dirdb" / "session.json");
  EXPECT_EQ(error_text([&] { JsonSessionPersistenceStore::open(dir.path() / "dirdb"); })
                .rfind("error opening session file ", 0),
            0u);

  auto folder = dir.path() / "s";
  fs::create_directories(folder);
  write(folder / "session.json", "{\"torrents\":{\"1\":{\"info_");
  auto s = JsonSessionPersistenceStore::open(folder);
  EXPECT_EQ(s->next_id(), 0u);
  EXPECT_FALSE(fs::exists(folder / "session.json"));
  int kept = 0;
  for (auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("session.json.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(slurp(e.path()), "{\"torrents\":{\"1\":{\"info_");
    }
  EXPECT_EQ(kept, 1);
}

// A writer killed at any moment leaves a store that opens with its records.
TEST(SessionStore, KilledWriterLeavesReadableStore) {
  TempDir dir;
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = JsonSessionPersistenceStore::open(dir.path());
      for (std::uint64_t i = 0;; ++i) {
        s->store(i % 50, record(static_cast<std::uint8_t>(i), i % 2, std::nullopt, std::string(4000, 'x')));
        if (i % 7 == 0) {
          try {
            s->remove((i + 13) % 50);
          } catch (...) {
          }
        }
      }
    }
    usleep(2000 + rng() % 30000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    auto s = JsonSessionPersistenceStore::open(dir.path());
    for (auto& e : fs::directory_iterator(dir.path()))
      ASSERT_NE(e.path().filename().string().rfind("session.json.corrupt-", 0), 0u) << "round " << round;
    for (auto& item : s->list_all()) ASSERT_FALSE(item.error);
  }
}
