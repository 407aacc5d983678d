// A seeder that chokes us in the middle of a piece: the requests it dropped
// are asked for again after its Unchoke, and a stream read over the pieces
// completes. Once with a scripted seeder that chokes on cue, once with a
// python3-libtorrent seeder whose single upload slot goes round its peers.
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/engine/live_torrent/support.h"

namespace hv::engine::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string read_whole(Engine& e, FileStream& s, std::size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    std::vector<std::uint8_t> buf(n - out.size());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto got = e.run(s.read(buf), std::max(left, std::chrono::milliseconds(1)));
    if (got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), got);
  }
  return out;
}

std::vector<std::uint8_t> frame(std::uint8_t id, const std::string& payload = {}) {
  std::vector<std::uint8_t> b(5);
  wire::write_be32(b.data(), static_cast<std::uint32_t>(payload.size() + 1));
  b[4] = id;
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// A plaintext seeder of `data` on loopback. It serves one request, then
// chokes, drops every request until it unchokes 300 ms later, and does so
// `chokes` times; after that it serves everything.
class ChokingSeeder {
 public:
  ChokingSeeder(std::string data, std::uint32_t piece_len, Id20 info_hash, int chokes)
      : data_(std::move(data)), piece_len_(piece_len), hash_(info_hash), chokes_left_(chokes),
        acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      try {
        serve();
      } catch (const std::exception&) {
      }
    });
  }
  ~ChokingSeeder() {
    boost::system::error_code ec;
    acc_.close(ec);
    if (sock_) sock_->shutdown(tcp::socket::shutdown_both, ec);
    thread_.join();
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }
  int chokes_sent() const { return chokes_sent_; }
  int dropped() const { return dropped_; }

 private:
  void send(const std::vector<std::uint8_t>& b) { asio::write(*sock_, asio::buffer(b)); }

  void serve() {
    sock_.emplace(acc_.accept());
    std::vector<std::uint8_t> hs(68);
    asio::read(*sock_, asio::buffer(hs));
    auto ours = wire::serialize_handshake(hash_, wire::generate_peer_id(), 0);
    asio::write(*sock_, asio::buffer(ours.data(), ours.size()));
    const std::size_t pieces = (data_.size() + piece_len_ - 1) / piece_len_;
    std::string bits((pieces + 7) / 8, '\0');
    for (std::size_t i = 0; i < pieces; ++i) bits[i / 8] |= char(0x80 >> (i % 8));
    send(frame(5, bits));
    send(frame(1));
    bool choked = false;
    int served_since_unchoke = 0;
    std::chrono::steady_clock::time_point unchoke_at;
    sock_->non_blocking(false);
    for (;;) {
      if (choked && std::chrono::steady_clock::now() >= unchoke_at) {
        send(frame(1));
        choked = false;
        served_since_unchoke = 0;
      }
      // Waits at most until the unchoke is due.
      if (choked) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(unchoke_at - std::chrono::steady_clock::now());
        pollfd p{sock_->native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) == 0) continue;
      }
      std::uint8_t len[4];
      asio::read(*sock_, asio::buffer(len));
      std::vector<std::uint8_t> body(be32(len));
      if (!body.empty()) asio::read(*sock_, asio::buffer(body));
      if (body.empty() || body[0] != 6 || body.size() != 13) continue;
      const std::uint32_t index = be32(&body[1]), begin = be32(&body[5]), length = be32(&body[9]);
      if (choked) {
        ++dropped_;
        continue;
      }
      std::string payload(8, '\0');
      wire::write_be32(reinterpret_cast<std::uint8_t*>(payload.data()), index);
      wire::write_be32(reinterpret_cast<std::uint8_t*>(payload.data()) + 4, begin);
      payload += data_.substr(std::size_t(index) * piece_len_ + begin, length);
      send(frame(7, payload));
      ++served_since_unchoke;
      if (chokes_left_ > 0 && served_since_unchoke == 1) {
        --chokes_left_;
        ++chokes_sent_;
        send(frame(0));
        choked = true;
        unchoke_at = std::chrono::steady_clock::now() + 300ms;
      }
    }
  }

  std::string data_;
  std::uint32_t piece_len_;
  Id20 hash_;
  int chokes_left_;
  std::atomic<int> chokes_sent_{0}, dropped_{0};
  asio::io_context io_;
  tcp::acceptor acc_;
  std::optional<tcp::socket> sock_;
  std::thread thread_;
};

TEST(Choke, ScriptedSeederChokesMidPieceAndTheReadCompletes) {
  TempDir dir;
  const std::uint32_t plen = 65536;  // four chunks a piece
  auto data = make_local_torrent(dir.path(), "movie.bin", {plen * 6}, plen, false);
  auto meta = torrent_file_decode(read_all(dir.path() / "t.torrent")).meta;
  ChokingSeeder seeder(data[0], plen, meta.info_hash, 3);
  Engine engine;
  engine.core()->mse_policy = mse::MsePolicy::Disabled;
  fs::create_directories(dir.path() / "out");
  auto t = engine.add(dir.path() / "t.torrent", dir.path() / "out");
  t->start(std::nullopt, true);
  engine.run(t->wait_until_initialized());
  auto s = FileStream::create(t, 0);
  s->seek(SeekFrom::Start, plen * 2 + 100);  // the playhead inside piece 2
  UnboundedSender<PeerAddr> keep;
  t->start(peers_of({loopback(seeder.port())}, &keep), false);
  const std::string got = read_whole(engine, *s, data[0].size() - (plen * 2 + 100), 60s);
  EXPECT_TRUE(got == data[0].substr(plen * 2 + 100)) << got.size() << " bytes read";
  EXPECT_TRUE(wait_finished(*t, 60s));
  EXPECT_EQ(seeder.chokes_sent(), 3);
  EXPECT_GT(seeder.dropped(), 0);
}

// Three downloaders share a seeder with one upload slot (and the optimistic
// one libtorrent adds) that it hands round:
// each is choked and unchoked in turn, and each reads the whole file.
TEST(Choke, LibtorrentSeederWithOneUploadSlot) {
  TempDir dir;
  const std::uint64_t size = 3ull << 20;
  ASSERT_EQ(make_torrent(dir.path(), 32768, "movie.bin", {size}).size(), 40u);
  const std::string truth = read_all(dir.path() / "movie.bin");
  PipedChild seeder({"/usr/bin/python3", peer_script(), "seed", dir.path().string()}, {{"HV_LT_UPLOAD_SLOTS", "1"}});
  const auto port = wait_port_file(dir.path() / "port.txt");
  ASSERT_NE(port, 0);
  struct Side {
    Engine engine;
    std::shared_ptr<ManagedTorrent> t;
    std::shared_ptr<FileStream> s;
    UnboundedSender<PeerAddr> keep;
    std::string got;
  };
  std::vector<std::unique_ptr<Side>> sides;
  for (int i = 0; i < 3; ++i) {
    auto side = std::make_unique<Side>();
    const fs::path out = dir.path() / ("out" + std::to_string(i));
    fs::create_directories(out);
    ManagedTorrentOptions opts;
    opts.download_rate = 512 << 10;  // slow enough to be choked in the middle
    side->t = side->engine.add(dir.path() / "t.torrent", out, false, 1, opts);
    side->t->start(std::nullopt, true);
    side->engine.run(side->t->wait_until_initialized());
    side->s = FileStream::create(side->t, 0);
    side->t->start(peers_of({loopback(port)}, &side->keep), false);
    sides.push_back(std::move(side));
  }
  std::vector<std::thread> readers;
  for (auto& side : sides)
    readers.emplace_back([&, p = side.get()] { p->got = read_whole(p->engine, *p->s, size, 150s); });
  for (auto& r : readers) r.join();
  for (auto& side : sides) EXPECT_TRUE(side->got == truth) << side->got.size() << " bytes read";
  // The seeder did choke interested peers while they were downloading.
  auto chokes = [&] {
    const std::string n = read_all(dir.path() / "chokes.txt");
    return n.empty() ? 0 : std::stoi(n);
  };
  EXPECT_TRUE(wait_for([&] { return chokes() >= 2; }, 10s)) << chokes() << " chokes";
}

}  // namespace
}  // namespace hv::engine::test
