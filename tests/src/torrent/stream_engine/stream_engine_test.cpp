// The stream server over a torrent of the engine whose data is on disk:
// ranges come from the engine's file streams, piece by piece.
#include "src/torrent/stream_engine/stream_engine.h"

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

  // A file index past the last file and an unknown hash are refused.
  EXPECT_NE(curl("", base + hash + "/3", body, out).find(" 503 "), std::string::npos);
  EXPECT_NE(curl("", base + std::string(40, 'f') + "/0", body, out).find(" 503 "), std::string::npos);
  EXPECT_TRUE(t->is_paused());
  server->stop();
}

}  // namespace
}  // namespace hv::engine::test
