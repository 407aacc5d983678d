// Whole downloads over encrypted connections on loopback: from seeders that
// require encryption (python3-libtorrent, aria2c), the plaintext fallback
// and the Forced refusal against a peer that will not encrypt, and aria2c
// requiring encryption dialling us and downloading from us.
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/engine/live_torrent/support.h"

namespace hv::engine::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using mse::MsePolicy;

const std::vector<std::uint64_t> kSizes = {200000, 3, 16384 * 5 + 11};
constexpr std::uint32_t kPiece = 32768;

std::shared_ptr<const TorrentMetadata> meta_of(const fs::path& f) {
  return std::make_shared<TorrentMetadata>(torrent_file_decode(read_all(f)).meta);
}

const char* policy_name(MsePolicy p) {
  return p == MsePolicy::Forced ? "Forced" : p == MsePolicy::Preferred ? "Preferred" : "Disabled";
}

// A libtorrent seeder of a fresh torrent under `dir`, its encryption set by
// `mode` ("forced" or "disabled").
struct LtSeeder {
  LtSeeder(const fs::path& dir, const std::string& mode)
      : hash(make_torrent(dir, kPiece, "multi", kSizes)),
        child({"/usr/bin/python3", peer_script(), "seed", dir.string()}, Env{{"HV_LT_ENCRYPTION", mode}}),
        port(wait_port_file(dir / "port.txt")) {}
  std::string hash;
  PipedChild child;
  std::uint16_t port;
};

// Our engine under `policy` downloads the torrent of `dir` from 127.0.0.1:port.
void download_from(const fs::path& dir, std::uint16_t port, MsePolicy policy) {
  SCOPED_TRACE(policy_name(policy));
  const auto meta = meta_of(dir / "t.torrent");
  const fs::path out = dir / (std::string("out-") + policy_name(policy));
  fs::create_directories(out);
  Engine engine;
  engine.core()->mse_policy = policy;
  auto t = engine.add(dir / "t.torrent", out);
  UnboundedSender<PeerAddr> keep;
  t->start(peers_of({loopback(port)}, &keep), false);
  ASSERT_TRUE(wait_finished(*t)) << t->state_name();
  expect_same_files(*meta, data_root(*meta, dir), out);
}

TEST(Encrypted, DownloadsFromLibtorrentRequiringEncryption) {
  TempDir dir;
  LtSeeder seeder(dir.path(), "forced");
  ASSERT_EQ(seeder.hash.size(), 40u);
  ASSERT_NE(seeder.port, 0);
  for (MsePolicy p : {MsePolicy::Forced, MsePolicy::Preferred}) download_from(dir.path(), seeder.port, p);
}

TEST(Encrypted, PreferredFallsBackToPlaintextAndForcedDropsAPeerRefusingEncryption) {
  TempDir dir;
  LtSeeder seeder(dir.path(), "disabled");
  ASSERT_NE(seeder.port, 0);
  download_from(dir.path(), seeder.port, MsePolicy::Preferred);

  // Forced: every attempt ends with the peer dropped, and nothing arrives.
  Engine engine;
  engine.core()->mse_policy = MsePolicy::Forced;
  fs::create_directories(dir.path() / "forced");
  auto t = engine.add(dir.path() / "t.torrent", dir.path() / "forced");
  UnboundedSender<PeerAddr> keep;
  t->start(peers_of({loopback(seeder.port)}, &keep), false);
  auto counts = [&] {
    std::pair<std::uint64_t, std::uint64_t> attempts_errors{0, 0};
    if (auto live = t->live())
      live->peers().for_each([&](PeerEntry& e) {
        attempts_errors.first += e.counters->outgoing_attempts;
        attempts_errors.second += e.counters->errors;
      });
    return attempts_errors;
  };
  ASSERT_TRUE(wait_for([&] { return counts().second >= 1; }, 60s)) << t->state_name();
  const auto [attempts, errors] = counts();
  EXPECT_GE(attempts, 1u);
  EXPECT_GE(attempts, errors);
  const auto s = t->stats();
  EXPECT_EQ(s.progress_bytes, 0u);
  EXPECT_FALSE(s.finished);
  ASSERT_TRUE(s.live);
  EXPECT_EQ(s.live->counters.received_bytes, 0u);
}

// aria2c seeding with encryption required: `port` is where it listens.
PipedChild aria2_seeder(const fs::path& dir, std::uint16_t port) {
  return PipedChild({"/usr/bin/aria2c", "--bt-require-crypto=true", "--seed-ratio=0.0", "--check-integrity=true",
                "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                "--listen-port=" + std::to_string(port), "--quiet=true", "--dir=" + dir.string(),
                (dir / "t.torrent").string()});
}

TEST(Encrypted, DownloadsFromAria2RequiringEncryption) {
  TempDir dir;
  ASSERT_EQ(make_torrent(dir.path(), kPiece, "multi", kSizes).size(), 40u);
  const auto port = free_port();
  PipedChild seeder = aria2_seeder(dir.path(), port);
  ASSERT_TRUE(seeder.started());
  // aria2c listens once it has checked its data.
  ASSERT_TRUE(wait_for_listener(port));
  download_from(dir.path(), port, MsePolicy::Forced);
}

std::string percent_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t n = 0; n + 1 < hex.size(); n += 2) out += "%" + hex.substr(n, 2);
  return out;
}

// Tells the tracker on `tracker` that a seeder of `hash` listens on
// 127.0.0.1:port; its reply, "" when it did not answer.
std::string announce(std::uint16_t tracker, const std::string& hash, std::uint16_t port) {
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(loopback(tracker));
    const std::string query = "GET /announce?info_hash=" + percent_bytes(hash) +
                              "&peer_id=-HV0001-000000000000&port=" + std::to_string(port) +
                              "&uploaded=0&downloaded=0&left=0&compact=1&event=started HTTP/1.0\r\n"
                              "Host: 127.0.0.1\r\n\r\n";
    asio::write(s, asio::buffer(query));
    std::string reply;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(reply), ec);
    return reply;
  } catch (const std::exception&) {
    return {};
  }
}

// aria2c, requiring encryption, learns our address from a loopback
// opentracker, dials us, and downloads everything over encrypted
// connections that our Forced responder accepted.
TEST(Encrypted, Aria2RequiringEncryptionDownloadsFromUs) {
  TempDir dir;
  const std::string hash = make_torrent(dir.path(), kPiece, "multi", kSizes);
  ASSERT_EQ(hash.size(), 40u);
  const auto meta = meta_of(dir.path() / "t.torrent");
  Engine engine;
  ManagedTorrentOptions opts;
  opts.allow_overwrite = true;
  auto t = engine.add(dir.path() / "t.torrent", data_root(*meta, dir.path()), false, 1, opts);
  t->start(std::nullopt, false);
  ASSERT_TRUE(wait_finished(*t, 60s)) << t->state_name();
  tcp::acceptor acceptor(engine.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto log = std::make_shared<IncomingLog>();
  asio::co_spawn(engine.io(), serve_incoming(acceptor, t, MsePolicy::Forced, log), asio::detached);

  // opentracker serves only the hashes it is given; started as root it
  // drops to an unprivileged user, who must be able to read the list.
  std::ofstream(dir.path() / "whitelist") << hash << "\n";
  fs::permissions(dir.path(), fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(dir.path() / "whitelist", fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  const auto tracker = free_port();
  PipedChild opentracker({"/usr/bin/opentracker", "-i", "127.0.0.1", "-p", std::to_string(tracker), "-P",
                     std::to_string(free_port()), "-w", (dir.path() / "whitelist").string()});
  ASSERT_TRUE(opentracker.started());
  ASSERT_TRUE(wait_for([&] { return announce(tracker, hash, acceptor.local_endpoint().port()).find("peers") !=
                                    std::string::npos; }, 30s));

  fs::create_directories(dir.path() / "fetch");
  PipedChild aria({"/usr/bin/aria2c", "--bt-require-crypto=true", "--seed-time=0", "--enable-dht=false",
              "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
              "--bt-tracker=http://127.0.0.1:" + std::to_string(tracker) + "/announce",
              "--listen-port=" + std::to_string(free_port()), "--quiet=true",
              "--dir=" + (dir.path() / "fetch").string(), (dir.path() / "t.torrent").string()});
  ASSERT_TRUE(aria.started());
  const auto root = data_root(*meta, dir.path() / "fetch");
  auto complete = [&] {
    if (fs::exists(dir.path() / "fetch" / (meta->name + ".aria2"))) return false;
    for (const auto& f : meta->files) {
      std::error_code ec;
      if (fs::file_size(root / f.relative_path(), ec) != f.length || ec) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_for(complete, 90s)) << log->summary();
  expect_same_files(*meta, data_root(*meta, dir.path()), root);
  {
    std::lock_guard lk(log->mu);
    EXPECT_GE(log->encrypted, 1);
    EXPECT_EQ(log->plaintext, 0);
  }
  EXPECT_GT(t->stats().uploaded_bytes, 0u);
  asio::post(engine.io(), [&] { acceptor.close(); });
  engine.stop();
}

}  // namespace
}  // namespace hv::engine::test
