// The torrent service against real peers on loopback: opentracker and a
// python3-libtorrent seeder. Adding a magnet, serving its file over the
// stream server while it downloads, status and buffered ranges, the session
// reused and replaced, and the store clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <nlohmann/json.hpp>

#include "engine/meta/magnet.h"

#include "engine/meta/id20.h"
#include "engine/managed_torrent/managed_torrent.h"
#include "engine/meta/metainfo.h"
#include "engine/session/session.h"
#include "src/media/util/torrent_progress.h"
#include "src/torrent/announce/announce.h"
#include "src/torrent/service/add.h"
#include "src/torrent/service/service.h"
#include "src/torrent/service/status.h"
#include "tests/engine/session/net_fixture.h"
#include "tests/engine/session/session_harness.h"
#include "tests/support/spawn.h"

namespace fs = std::filesystem;
using namespace hv::torrent;
using hv::records::SessionPrefs;
using hv::test::command_output;
using hv::test::OpenTracker;
using hv::test::TempDir;
using hv::test::TrackedSeeder;

namespace {

std::string magnet_of(const std::string& hex, const std::string& tracker) {
  return "magnet:?xt=urn:btih:" + hex + "&dn=payload.bin&tr=" + hv::engine::percent_encode_query(tracker);
}

struct Swarm {
  std::uint16_t tracker_port = hv::test::free_tcp_udp_port();
  std::string tracker_url = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
  TrackedSeeder seeder;
  OpenTracker tracker;
  Swarm(std::size_t size, std::size_t piece, std::vector<std::string> extra = {})
      : seeder(size, piece, {tracker_url}, std::move(extra)), tracker({seeder.info_hash()}, tracker_port) {}
  std::string hex() const { return hv::engine::id20_fmt_hex(seeder.info_hash()); }
  // Starts the seeder and waits until the tracker hands it out.
  bool start() {
    if (!tracker.ready() || !seeder.start()) return false;
    for (int i = 0; i < 300; ++i) {
      for (auto& p : announce_all_trackers(magnet_of(hex(), tracker_url), hex(), 1, {}))
        if (p.port() == seeder.port()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  hv::test::Runtime rt{3};
  TempDir cache;
  std::shared_ptr<TorrentService> service;
  TorrentRoots roots;

  void SetUp() override {
    ServiceSettings s;
    s.loopback_only = true;
    service = std::make_shared<TorrentService>(rt.io().get_executor(), s);
    auto r = torrent_roots_load(hv::app_dir::DirResult{cache.path(), {}});
    ASSERT_TRUE(r) << r.error();
    roots = *r;
  }
  void TearDown() override { stop_torrent_session(*service); }

  hv::records::TorrentAdded add(const std::string& source, const SessionPrefs& prefs = {}) {
    auto r = resolve_and_add_torrent(*service, roots, source, prefs);
    if (auto* e = std::get_if<std::string>(&r)) {
      ADD_FAILURE() << "add failed: " << *e;
      return {};
    }
    return std::get<hv::records::TorrentAdded>(r);
  }
  // The state once the initial check is over.
  std::string settled(const std::string& hash) {
    std::string st;
    for (int i = 0; i < 300; ++i) {
      st = torrent_status(*service, hash, 0).state;
      if (st != "initializing") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return st;
  }
  std::shared_ptr<hv::engine::TorrentSession> session() {
    std::lock_guard lk(service->mu);
    return service->state.session;
  }
};

TEST_F(ServiceTest, MagnetIsAddedPausedThenServedWhileItDownloads) {
  Swarm swarm(3 * 1024 * 1024 + 1234, 65536);
  ASSERT_TRUE(swarm.start());
  const auto added = add(magnet_of(swarm.hex(), swarm.tracker_url));
  ASSERT_EQ(added.info_hash, swarm.hex());
  EXPECT_EQ(added.name, "payload.bin");
  ASSERT_EQ(added.files.size(), 1u);
  EXPECT_EQ(added.files[0].path, "payload.bin");
  EXPECT_EQ(added.files[0].size, 3u * 1024 * 1024 + 1234);
  EXPECT_EQ(added.trackers, std::vector<std::string>{swarm.tracker_url});
  const std::string url = added.files[0].url;
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_NE(url.find("/t/" + swarm.hex() + "/0/payload.bin"), std::string::npos) << url;

  // Nothing downloads until a file is opened.
  EXPECT_EQ(settled(added.info_hash), "paused");
  auto st = torrent_status(*service, added.info_hash, 0);
  EXPECT_EQ(st.file_done, 0u);
  EXPECT_EQ(st.file_size, added.files[0].size);
  EXPECT_TRUE(torrent_buffered(*service, added.info_hash, 0).empty());
  EXPECT_TRUE(fs::exists(torrent_meta_path(roots.default_dir, added.info_hash)));
  const fs::path folder = roots.default_dir / ("payload.bin [" + added.info_hash + "]");
  EXPECT_TRUE(fs::is_directory(folder));

  // A range in the middle, then the whole file.
  const std::string payload = hv::test::read_all(swarm.seeder.payload());
  const fs::path out = cache.path() / "body";
  std::string head = command_output("curl -s -m 120 -o '" + out.string() + "' -D - -H 'Range: bytes=2000000-2099999' '" + url + "'");
  EXPECT_NE(head.find(" 206 "), std::string::npos) << head;
  EXPECT_EQ(hv::test::read_all(out), payload.substr(2000000, 100000));
  head = command_output("curl -s -m 120 -o '" + out.string() + "' -D - '" + url + "'");
  EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
  EXPECT_TRUE(hv::test::read_all(out) == payload);

  st = torrent_status(*service, added.info_hash, 0);
  EXPECT_EQ(st.state, "live");
  EXPECT_EQ(st.file_done, payload.size());
  EXPECT_EQ(st.total_done, payload.size());
  auto ranges = torrent_buffered(*service, added.info_hash, 0);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0][0], 0.0);
  EXPECT_EQ(ranges[0][1], 1.0);
  auto local = torrent_local_path(*service, roots, added.info_hash, 0);
  ASSERT_TRUE(local);
  EXPECT_EQ(fs::path(local->path), folder / "payload.bin");
  EXPECT_TRUE(local->complete);
  // Upper case finds it for the buffered ranges and the path, not for the status.
  std::string upper = added.info_hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(torrent_status(*service, upper, 0).state, "gone");
  EXPECT_EQ(torrent_buffered(*service, upper, 0).size(), 1u);

  torrent_release(*service, added.info_hash);
  EXPECT_EQ(torrent_status(*service, added.info_hash, 0).state, "paused");
  // A complete file is served without starting the torrent again.
  head = command_output("curl -s -m 60 -o /dev/null -D - -r 0-9 '" + url + "'");
  EXPECT_NE(head.find(" 206 "), std::string::npos) << head;
  EXPECT_EQ(torrent_status(*service, added.info_hash, 0).state, "paused");
  // An index past the last file is refused before anything is selected.
  EXPECT_EQ(torrent_prefetch(*service, added.info_hash, 5), "invalid file");
  EXPECT_EQ(torrent_prefetch(*service, upper, 0), "unknown torrent");

  // A second add of the same magnet: same answer, same session, no announce.
  auto s1 = session();
  auto again = add(magnet_of(swarm.hex(), swarm.tracker_url));
  EXPECT_EQ(again.info_hash, added.info_hash);
  EXPECT_EQ(again.files[0].url, url);
  EXPECT_EQ(session(), s1);
}

// With seeding on, a finished torrent opened again after a restart is
// shared while it plays from disk: a libtorrent leecher that dials us gets
// the whole file.
TEST_F(ServiceTest, FinishedTorrentOpenedAfterARestartIsSharedWhileSeeding) {
  Swarm swarm(1024 * 1024 + 4321, 65536);
  ASSERT_TRUE(swarm.start());
  SessionPrefs prefs;
  prefs.seeding = true;
  const auto added = add(magnet_of(swarm.hex(), swarm.tracker_url), prefs);
  ASSERT_EQ(added.files.size(), 1u);
  const std::string payload = hv::test::read_all(swarm.seeder.payload());
  const fs::path out = cache.path() / "body";
  command_output("curl -s -m 120 -o '" + out.string() + "' '" + added.files[0].url + "'");
  ASSERT_TRUE(hv::test::read_all(out) == payload);

  // A new session restores it paused; opening its finished file starts it.
  stop_torrent_session(*service);
  const auto again = add(magnet_of(swarm.hex(), swarm.tracker_url), prefs);
  ASSERT_EQ(again.info_hash, added.info_hash);
  EXPECT_EQ(settled(added.info_hash), "paused");
  auto local = torrent_local_path(*service, roots, added.info_hash, 0);
  ASSERT_TRUE(local && local->complete);
  EXPECT_EQ(torrent_prefetch(*service, added.info_hash, 0), std::nullopt);
  EXPECT_EQ(torrent_status(*service, added.info_hash, 0).state, "live");

  // The seeder leaves: whatever the leecher gets is ours.
  swarm.seeder.stop();
  TempDir leech;
  fs::copy_file(torrent_meta_path(roots.default_dir, added.info_hash), leech.path() / "t.torrent");
  hv::test::ChildProcess client({"/usr/bin/python3", std::string(HV_SESSION_TEST_DIR) + "/lt_leech.py",
                                 leech.path().string(), (leech.path() / "t.torrent").string(),
                                 std::to_string(session()->listen_addr->port())});
  ASSERT_TRUE(hv::test::wait_for_file(leech.path() / "done.txt", std::chrono::seconds(90)))
      << hv::test::read_all(leech.path() / "leech.log");
  EXPECT_TRUE(hv::test::read_all(leech.path() / "payload.bin") == payload);
  std::shared_ptr<hv::engine::ManagedTorrent> t;
  {
    std::lock_guard lk(service->mu);
    t = service->state.torrents.at(added.info_hash).handle;
  }
  ASSERT_TRUE(t->stats().live);
  EXPECT_GE(t->stats().live->counters.uploaded_bytes, payload.size());
}

// A magnet's own file list ("so") is the torrent's first selection, the
// indices it does not have dropped.
TEST_F(ServiceTest, MagnetSelectionAndPeersAreTaken) {
  Swarm swarm(256 * 1024, 16384);
  ASSERT_TRUE(swarm.start());
  const std::string link = "magnet:?xt=urn:btih:" + swarm.hex() + "&so=0,4&x.pe=127.0.0.1:" +
                           std::to_string(swarm.seeder.port());
  const auto added = add(link);
  ASSERT_EQ(added.files.size(), 1u);
  std::shared_ptr<hv::engine::ManagedTorrent> t;
  std::set<std::uint64_t> selected;
  {
    std::lock_guard lk(service->mu);
    t = service->state.torrents.at(added.info_hash).handle;
    selected = service->state.torrents.at(added.info_hash).selected;
  }
  EXPECT_EQ(t->only_files(), (std::vector<std::size_t>{0}));
  EXPECT_EQ(selected, (std::set<std::uint64_t>{0}));
}

TEST_F(ServiceTest, RangeIntoMissingPiecesOfASlowSeeder) {
  // 4 MiB at 256 KiB/s: the end is asked for long before it would arrive.
  Swarm swarm(4 * 1024 * 1024, 65536, {"--rate=262144"});
  ASSERT_TRUE(swarm.start());
  // Known metadata: the magnet is added from the meta store.
  fs::create_directories(roots.default_dir / ".meta");
  std::ofstream(torrent_meta_path(roots.default_dir, swarm.hex()), std::ios::binary) << swarm.seeder.torrent_bytes();
  const auto added = add(magnet_of(swarm.hex(), swarm.tracker_url));
  ASSERT_EQ(added.files.size(), 1u);
  EXPECT_EQ(settled(added.info_hash), "paused");
  const std::string payload = hv::test::read_all(swarm.seeder.payload());
  const fs::path out = cache.path() / "tail";
  std::string head = command_output("curl -s -m 120 -o '" + out.string() + "' -D - -r 4000000-4100000 '" + added.files[0].url + "'");
  EXPECT_NE(head.find(" 206 "), std::string::npos) << head;
  EXPECT_EQ(hv::test::read_all(out), payload.substr(4000000, 100001));
  auto st = torrent_status(*service, added.info_hash, 0);
  EXPECT_EQ(st.state, "live");
  EXPECT_LT(st.file_done, payload.size()) << "the whole file came before the range";
  auto ranges = torrent_buffered(*service, added.info_hash, 0);
  ASSERT_FALSE(ranges.empty());
  EXPECT_GT(ranges.back()[1], 0.95);
  EXPECT_GT(ranges.back()[0], 0.0) << "the pieces from the start came first";
}

TEST_F(ServiceTest, StreamingTheWholeFileFetchesEachBlockOnce) {
  // Read through the stream server from start to end, as a player does, while
  // the seeder is paced: the seeder sends the file once.
  const std::size_t size = 24u << 20;
  Swarm swarm(size, 1u << 20, {"--rate=6000000"});
  ASSERT_TRUE(swarm.start());
  const auto added = add(magnet_of(swarm.hex(), swarm.tracker_url));
  ASSERT_EQ(added.files.size(), 1u);
  const fs::path out = cache.path() / "whole";
  std::string head = command_output("curl -s -m 200 -o '" + out.string() + "' -D - '" + added.files[0].url + "'");
  EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
  EXPECT_TRUE(hv::test::read_all(out) == hv::test::read_all(swarm.seeder.payload()));
  // The seeder's own count settles once what was in flight has arrived.
  std::uint64_t sent = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sent = swarm.seeder.uploaded();
  }
  EXPECT_LE(sent, size + size / 50) << "the seeder sent " << double(sent) / double(size) << " times the file over "
                                     << swarm.seeder.connections_seen() << " connection(s)";
}

TEST_F(ServiceTest, PreferenceChangesStopTheSessionAndTheNextAddFitsThem) {
  EXPECT_FALSE(torrent_set_seeding(*service, true)) << "no session yet";
  Swarm swarm(300000, 16384);
  ASSERT_TRUE(swarm.start());
  SessionPrefs prefs;
  prefs.proxy = "";
  const auto added = add(magnet_of(swarm.hex(), swarm.tracker_url), prefs);
  auto first = session();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->disable_upload);

  EXPECT_FALSE(torrent_set_seeding(*service, false));
  EXPECT_FALSE(torrent_set_proxy(*service, ""));
  EXPECT_FALSE(torrent_set_encryption(*service, hv::records::EncryptionMode::On));
  EXPECT_FALSE(torrent_set_route(*service, hv::records::Route{}));
  EXPECT_TRUE(torrent_set_seeding(*service, true));
  EXPECT_FALSE(session());
  EXPECT_EQ(torrent_status(*service, added.info_hash, 0).state, "gone");
  EXPECT_FALSE(torrent_set_seeding(*service, true)) << "already stopped";

  prefs.seeding = true;
  auto again = add(magnet_of(swarm.hex(), swarm.tracker_url), prefs);
  EXPECT_EQ(again.info_hash, added.info_hash);
  auto second = session();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->disable_upload);
  // The torrent came back from the store of the first session, paused.
  EXPECT_EQ(settled(again.info_hash), "paused");

  // A route to an interface that does not exist fails and keeps the session.
  prefs.route = {hv::records::Route::Kind::Iface, "no-such-if0"};
  auto r = resolve_and_add_torrent(*service, roots, magnet_of(swarm.hex(), swarm.tracker_url), prefs);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "route_missing:no-such-if0");
  EXPECT_EQ(session(), second);
  // A proxy with a trailing blank counts as a change.
  EXPECT_TRUE(torrent_set_proxy(*service, " "));
}

TEST_F(ServiceTest, ProxyThatCannotBeUsedFailsWithoutItsCredentials) {
  SessionPrefs prefs;
  prefs.proxy = "http://user:s3cret@127.0.0.1:9";
  auto r = resolve_and_add_torrent(*service, roots, "magnet:?xt=urn:btih:" + std::string(40, 'a'), prefs);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  const auto& e = std::get<std::string>(r);
  EXPECT_EQ(e.rfind("torrent session failed: ", 0), 0u) << e;
  EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
  EXPECT_FALSE(session());

  // A proxy nobody answers fails the add at once, not as a time-out later.
  const auto closed = std::to_string(hv::test::free_tcp_udp_port());
  prefs.proxy = "socks5://user:s3cret@127.0.0.1:" + closed;
  r = resolve_and_add_torrent(*service, roots, "magnet:?xt=urn:btih:" + std::string(40, 'a'), prefs);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r),
            "torrent session failed: cannot reach the proxy socks5://user:***@127.0.0.1:" + closed + ": Connection refused");
  EXPECT_FALSE(session());
}

TEST_F(ServiceTest, LinkToATorrentFileGetsAFolderOfItsOwn) {
  Swarm swarm(200000, 16384);
  ASSERT_TRUE(swarm.start());
  TempDir www;
  {
    std::ofstream(www.path() / "x.torrent", std::ios::binary) << swarm.seeder.torrent_bytes();
  }
  const auto port = hv::test::free_tcp_udp_port();
  hv::test::ChildProcess http({"/usr/bin/python3", "-m", "http.server", "-b", "127.0.0.1", "-d", www.path().string(),
                               std::to_string(port)});
  ASSERT_TRUE(hv::test::wait_for_listener(port));
  auto added = add("  http://127.0.0.1:" + std::to_string(port) + "/x.torrent\n");
  ASSERT_EQ(added.info_hash, swarm.hex());
  EXPECT_TRUE(fs::is_directory(roots.default_dir / ("payload.bin [" + added.info_hash + "]")));
  EXPECT_FALSE(fs::exists(roots.default_dir / "payload.bin"));
  EXPECT_TRUE(fs::exists(torrent_meta_path(roots.default_dir, added.info_hash)));
}

// An add from a .torrent file that the session cannot take answers with the
// file's own failure (here the store cannot be written), not as if the path
// were a link, and leaves no folder for it.
TEST_F(ServiceTest, FailedAddFromATorrentFileGivesItsOwnErrorAndNoFolder) {
  TempDir src;
  auto torrent_file = [&](const std::string& name) {
    const std::string info = "d6:lengthi1000e4:name" + std::to_string(name.size()) + ":" + name +
                             "12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "e";
    const fs::path p = src.path() / (name + ".torrent");
    std::ofstream(p, std::ios::binary) << hv::engine::torrent_file_build(info, {});
    return p;
  };
  // A torrent made for BitTorrent v2 only is a torrent, of a kind not supported.
  {
    const std::string info = "d9:file treed1:xd0:d6:lengthi1000e11:pieces root32:" + std::string(32, 'r') +
                             "eee12:meta versioni2e4:name1:x12:piece lengthi16384ee";
    const fs::path p = src.path() / "v2.torrent";
    std::ofstream(p, std::ios::binary) << hv::engine::torrent_file_build(info, {});
    auto r = resolve_and_add_torrent(*service, roots, p.string(), {});
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), hv::engine::kV2OnlyTorrent);
  }
  const auto first = add(torrent_file("first.bin").string());
  ASSERT_FALSE(first.info_hash.empty());
  // The store's file becomes a folder: writing it fails from now on.
  const fs::path db = roots.default_dir / ".session" / "session.json";
  ASSERT_TRUE(fs::exists(db));
  fs::remove(db);
  fs::create_directories(db / "blocked");
  const auto before = std::distance(fs::directory_iterator(roots.default_dir), fs::directory_iterator());
  auto r = resolve_and_add_torrent(*service, roots, torrent_file("second.bin").string(), {});
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  const std::string& e = std::get<std::string>(r);
  EXPECT_EQ(e.find("unsupported URL"), std::string::npos) << e;
  EXPECT_NE(e.find("persistence file"), std::string::npos) << e;
  EXPECT_EQ(std::distance(fs::directory_iterator(roots.default_dir), fs::directory_iterator()), before);
  for (const auto& entry : fs::directory_iterator(roots.default_dir))
    EXPECT_EQ(entry.path().filename().string().find("second"), std::string::npos) << entry.path();
  fs::remove_all(db);
}

// Files of one torrent selected at once, as a page asks for two episodes
// together: every one of them stays selected, whatever order the calls
// meet the torrent in.
TEST_F(ServiceTest, FilesSelectedAtOnceAllStaySelected) {
  TempDir src;
  constexpr int files = 16;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string list;
    for (int i = 0; i < files; ++i) {
      const std::string episode = "E" + std::to_string(i) + ".mkv";
      list += "d6:lengthi16384e4:pathl" + std::to_string(episode.size()) + ":" + episode + "ee";
    }
    const std::string name = "Show" + std::to_string(round);
    const std::string info = "d5:filesl" + list + "e4:name" + std::to_string(name.size()) + ":" + name +
                             "12:piece lengthi16384e6:pieces" + std::to_string(files * 20) + ":" +
                             std::string(files * 20, 'h') + "e";
    const fs::path file = src.path() / (name + ".torrent");
    std::ofstream(file, std::ios::binary) << hv::engine::torrent_file_build(info, {});
    const auto added = add(file.string());
    ASSERT_EQ(added.files.size(), static_cast<std::size_t>(files));

    std::atomic<int> waiting{files};
    std::vector<std::optional<std::string>> errors(files);
    std::vector<std::thread> calls;
    for (int i = 0; i < files; ++i)
      calls.emplace_back([&, i] {
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        errors[i] = torrent_prefetch(*service, added.info_hash, static_cast<std::uint64_t>(i));
      });
    for (auto& c : calls) c.join();
    for (int i = 0; i < files; ++i) EXPECT_EQ(errors[i], std::nullopt) << "file " << i;
    std::shared_ptr<hv::engine::ManagedTorrent> t;
    {
      std::lock_guard lk(service->mu);
      t = service->state.torrents.at(added.info_hash).handle;
    }
    const auto only = t->only_files();
    ASSERT_TRUE(only);
    EXPECT_EQ(only->size(), static_cast<std::size_t>(files)) << "the torrent took an older, smaller selection last";
  }
}

TEST(ServiceParts, PruneSessionStore) {
  TempDir d;
  const std::string gone(40, 'a'), kept(40, 'b');
  fs::create_directories(d.path() / "data");
  for (auto h : {gone, kept}) {
    std::ofstream(d.path() / (h + ".torrent")) << "x";
    std::ofstream(d.path() / (h + ".bitv")) << "x";
  }
  const std::string doc = R"({"version":1,"torrents":{"1":{"info_hash":")" + gone + R"(","output_folder":")" +
                          (d.path() / "missing").string() + R"("},"2":{"info_hash":")" + kept +
                          R"(","output_folder":")" + (d.path() / "data").string() + R"(","z":[1,2]},"3":{"x":1}}})";
  std::ofstream(d.path() / "session.json") << doc;
  hv::test::StderrCapture err;
  prune_session_store(d.path());
  auto text = err.text();
  EXPECT_NE(text.find("[torrent] dropped 1 torrent(s) from the session store: the data is gone"), std::string::npos)
      << text;
  auto j = nlohmann::json::parse(hv::test::read_all(d.path() / "session.json"));
  EXPECT_FALSE(j["torrents"].contains("1"));
  EXPECT_EQ(j["torrents"]["2"]["z"], nlohmann::json::array({1, 2}));
  EXPECT_TRUE(j["torrents"].contains("3"));
  EXPECT_FALSE(fs::exists(d.path() / (gone + ".torrent")));
  EXPECT_FALSE(fs::exists(d.path() / (gone + ".bitv")));
  EXPECT_TRUE(fs::exists(d.path() / (kept + ".bitv")));
  EXPECT_FALSE(fs::exists(d.path() / "session.json.pruning"));

  // Nothing removed: the file stays as written; not JSON: left alone.
  const auto before = hv::test::read_all(d.path() / "session.json");
  prune_session_store(d.path());
  EXPECT_EQ(hv::test::read_all(d.path() / "session.json"), before);
  std::ofstream(d.path() / "session.json") << "{not json";
  prune_session_store(d.path());
  EXPECT_NE(err.text().find("[torrent] the session store did not parse; leaving it alone"), std::string::npos);
  EXPECT_EQ(hv::test::read_all(d.path() / "session.json"), "{not json");
}

TEST(ServiceParts, ListenPortProbeUsesTheSessionsFamily) {
  const auto p = probe_listen_port();
  ASSERT_GE(p, 42800);
  ASSERT_LT(p, 42900);
  // Taken on [::] (dual stack), the port is not offered again.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::v6());
  a.set_option(boost::asio::ip::v6_only(false));
  a.bind({boost::asio::ip::address_v6::any(), p});
  EXPECT_NE(probe_listen_port(), p);
}

TEST(ServiceParts, BufferedFractions) {
  using F = std::vector<std::uint8_t>;
  auto r = hv::media::buffered_fractions(F{0, 1, 1, 0, 1}, 100, 150, 300);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_DOUBLE_EQ(r[0].first, 0.0);
  EXPECT_DOUBLE_EQ(r[0].second, 0.5);
  EXPECT_DOUBLE_EQ(r[1].first, 0.8333333333333334);
  EXPECT_DOUBLE_EQ(r[1].second, 1.0);
  EXPECT_TRUE(hv::media::buffered_fractions(F{1}, 0, 0, 10).empty());
  EXPECT_TRUE(hv::media::buffered_fractions(F{1}, 10, 0, 0).empty());
  EXPECT_TRUE(hv::media::buffered_fractions(F{0, 0}, 10, 0, 20).empty());
  EXPECT_EQ(collect_piece_flags({0xA0}, 3), (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(collect_piece_flags({0xFF}, 0), std::vector<std::uint8_t>{});
}

TEST(ServiceParts, OurOwnAddressLeavesTheResolve) {
  using boost::asio::ip::make_address;
  auto ep = [](const char* ip, std::uint16_t port) { return boost::asio::ip::tcp::endpoint(make_address(ip), port); };
  const PeerAddrs answered{ep("127.0.0.1", 42800), ep("127.0.0.1", 6881), ep("192.168.1.5", 42800),
                           ep("10.0.0.9", 42800), ep("127.0.0.2", 42800), ep("10.0.0.9", 42801)};
  EXPECT_EQ(drop_own_address(answered, 42800, {make_address("192.168.1.5")}),
            (PeerAddrs{ep("127.0.0.1", 6881), ep("10.0.0.9", 42800), ep("10.0.0.9", 42801)}));
  EXPECT_EQ(drop_own_address(answered, 0, {}), answered) << "no listen port: nothing is ours";
}

TEST(ServiceParts, AnnounceTexts) {
  const std::string hash(20, '\x12');
  const std::string id = announce_peer_id(0xFFFF123456789abcull);
  EXPECT_EQ(id, "-qN0000-123456789abc");
  const std::string q = "?info_hash=" + std::string("%12%12%12%12%12%12%12%12%12%12%12%12%12%12%12%12%12%12%12%12") +
                        "&peer_id=-qN0000-123456789abc&event=started&port=6881"
                        "&uploaded=0&downloaded=0&left=1&compact=1&no_peer_id=1&numwant=200";
  EXPECT_EQ(announce_url("http://t/a", hash, id, 6881), "http://t/a" + q);
  EXPECT_EQ(announce_url("http://t/a?k=v", hash, id, 6881), "http://t/a" + q + "&k=v");
  EXPECT_EQ(announce_url("http://t/a?", hash, id, 6881), "http://t/a" + q + "&");

  std::string twelve = "\x7f\x00\x00\x01\x1a\xe1\x0a\x00\x00\x02\x00\x00";
  twelve = std::string("\x7f\x00\x00\x01\x1a\xe1\x0a\x00\x00\x02\x00\x00", 12);
  auto peers = announce_reply_peers("d8:intervali60e5:peers12:" + twelve + "e");
  ASSERT_EQ(peers.size(), 1u) << "port 0 skipped";
  EXPECT_EQ(peers[0].address().to_string(), "127.0.0.1");
  EXPECT_EQ(peers[0].port(), 6881);
  EXPECT_TRUE(announce_reply_peers("d5:peers0:e").empty());
  EXPECT_TRUE(announce_reply_peers("d5:peers5:abcdee").empty());
  EXPECT_TRUE(announce_reply_peers("d5:peers12:short").empty());
  EXPECT_EQ(announce_reply_peers("d5:peers+6:" + twelve.substr(0, 6) + "e").size(), 1u);

  using E = boost::asio::ip::tcp::endpoint;
  E a(boost::asio::ip::make_address("10.0.0.1"), 1), b(boost::asio::ip::make_address("10.0.0.2"), 1);
  EXPECT_EQ(collect_peer_addrs({{a, b}, {b, a}, {a}}), (PeerAddrs{a, b}));
  EXPECT_EQ(redact_proxy("cannot reach socks5://bob:pw@h:1", "socks5://bob:pw@h:1"), "cannot reach socks5://***@h:1");
}

TEST(ServiceParts, AnnounceAsksOnlyHttpTrackersAndGathersTheirPeers) {
  Swarm swarm(100000, 16384);
  ASSERT_TRUE(swarm.start()) << "the seeder never showed up in the announce answers";
  const std::string m = magnet_of(swarm.hex(), swarm.tracker_url) + "&tr=udp%3A%2F%2F127.0.0.1%3A9";
  bool seen = false;
  for (auto& p : announce_all_trackers(m, swarm.hex(), 40000, {})) seen = seen || p.port() == swarm.seeder.port();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(announce_all_trackers("magnet:?xt=urn:btih:" + swarm.hex() + "&tr=udp%3A%2F%2F127.0.0.1%3A9",
                                    swarm.hex(), 1, {})
                  .empty());
  AnnounceRoute unusable;
  unusable.interface_unusable = true;
  EXPECT_TRUE(announce_all_trackers(magnet_of(swarm.hex(), swarm.tracker_url), swarm.hex(), 1, unusable).empty());
}

}  // namespace
