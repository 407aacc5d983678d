// The stream server over a torrent of the engine whose data is on disk:
// ranges come from the engine's file streams, piece by piece.
#include "src/torrent/stream_engine/stream_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include "engine/storage/open_files.h"
#include "src/torrent/storage/file_storage.h"
#include "tests/engine/live_torrent/support.h"
#include "tests/support/spawn.h"

namespace hv::engine::test {
namespace {

std::string curl(const std::string& args, const std::string& url, std::string& body, const fs::path& out) {
  fs::remove(out);
  std::string cmd = "curl -s -m 60 -o '" + out.string() + "' -D - " + args + " '" + url + "'";
  std::string head = hv::test::command_output(cmd);
  body = read_all(out);
  return head;
}

TEST(StreamEngine, ServesRangesOfAPausedTorrent) {
  TempDir dir;
  Engine engine;
  auto data = make_local_torrent(dir.path(), "t", {16000, 200000, 0}, 16384, true);
  ManagedTorrentOptions o;
  o.allow_overwrite = true;
  auto t = engine.add(dir.path() / "t.torrent", dir.path() / "t", false, 1, o);
  t->start(std::nullopt, true);
  const std::string hash = id20_fmt_hex(t->metadata()->info_hash);

  auto source = std::make_shared<hv::torrent::ManagedTorrentSource>(
      [&](std::string_view h) { return h == hash ? t : nullptr; });
  auto server = hv::torrent::StreamServer::bind(engine.io().get_executor(), source);
  server->start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port()) + "/t/";
  const fs::path out = dir.path() / "body";

  std::string body;
  std::string head = curl("-H 'Range: bytes=10000-'", base + hash + "/1/f1.mkv", body, out);
  EXPECT_NE(head.find(" 206 "), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Range: bytes 10000-199999/200000"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: video/x-matroska"), std::string::npos) << head;
  EXPECT_EQ(body, data[1].substr(10000));

  head = curl("", base + hash + "/0", body, out);
  EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
  EXPECT_EQ(body, data[0]);

  head = curl("", base + hash + "/2", body, out);
  EXPECT_NE(head.find("Content-Length: 0"), std::string::npos) << head;

  // A file index past the last file and an unknown hash are not found.
  EXPECT_NE(curl("", base + hash + "/3", body, out).find(" 404 "), std::string::npos);
  EXPECT_NE(curl("", base + std::string(40, 'f') + "/0", body, out).find(" 404 "), std::string::npos);
  EXPECT_TRUE(t->is_paused());
  server->stop();
}

// With the service's own storage, verified bytes are handed out as spans of
// the file on disk; where a piece is missing the reader says so, and the
// server still serves every range right.
TEST(StreamEngine, VerifiedBytesGoStraightFromTheFile) {
  TempDir dir;
  Engine engine;
  auto data = make_local_torrent(dir.path(), "t", {16000, 200000, 0}, 16384, true);
  // Piece 5 (torrent bytes 81920-98303) is damaged on disk: file 1 from 65920.
  {
    std::fstream f(dir.path() / "t" / "f1", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(70000);
    f.write("damaged", 7);
  }
  ManagedTorrentOptions o;
  o.allow_overwrite = true;
  auto storage = std::make_shared<hv::torrent::TorrentFileStorageFactory>(
      std::make_shared<hv::engine::OpenFileRegistry>(64));
  auto t = engine.add(dir.path() / "t.torrent", dir.path() / "t", false, 1, o, storage);
  t->start(std::nullopt, true);
  ASSERT_FALSE(engine.run(hv::torrent::torrent_wait_initialized(t)));

  auto disk = hv::torrent::torrent_disk_file(*t, 1);
  ASSERT_TRUE(disk);
  hv::torrent::EngineFileReader reader(FileStream::create(t, 1), disk);
  auto read_span = [](const hv::torrent::FileSpan& s) {
    std::string out(s.length, '\0');
    EXPECT_EQ(::pread(s.fd, out.data(), out.size(), static_cast<off_t>(s.offset)), static_cast<ssize_t>(out.size()));
    return out;
  };
  auto span = reader.file_span(1 << 20);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->offset, 0u);
  EXPECT_EQ(span->length, 65920u);
  EXPECT_EQ(read_span(*span), data[1].substr(0, 65920));
  EXPECT_FALSE(reader.file_span(1 << 20));  // the damaged piece is not verified
  // Past it, spans again, no longer than asked.
  reader.seek(82304);
  span = reader.file_span(1000);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->offset, 82304u);
  EXPECT_EQ(span->length, 1000u);
  EXPECT_EQ(read_span(*span), data[1].substr(82304, 1000));

  auto source = std::make_shared<hv::torrent::ManagedTorrentSource>(
      [&](std::string_view h) { return h == id20_fmt_hex(t->metadata()->info_hash) ? t : nullptr; });
  auto server = hv::torrent::StreamServer::bind(engine.io().get_executor(), source);
  server->start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/t/" +
                          id20_fmt_hex(t->metadata()->info_hash) + "/1/f1.mkv";
  const fs::path out = dir.path() / "body";
  std::string body;
  std::string head = curl("-H 'Range: bytes=100-65919'", url, body, out);
  EXPECT_NE(head.find(" 206 "), std::string::npos) << head;
  EXPECT_EQ(body, data[1].substr(100, 65820));
  head = curl("-H 'Range: bytes=82304-'", url, body, out);
  EXPECT_NE(head.find(" 206 "), std::string::npos) << head;
  EXPECT_EQ(body, data[1].substr(82304));
  server->stop();
}

}  // namespace
}  // namespace hv::engine::test
