// Our connection and metadata fetch against real seeders on loopback, directly
// and through a SOCKS5 proxy with and without a password.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/meta/metainfo.h"
#include "engine/peer_info_reader/peer_info_reader.h"
#include "tests/engine/peer_wire/peer_support.h"
#include "tests/support/spawn.h"

using namespace hv::engine;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kPayload = 200000;
constexpr std::size_t kPieceLen = 32768;

struct Seeder {
  hv::test::TempDir dir;
  std::unique_ptr<hv::test::ChildProcess> proc;
  std::uint16_t port = 0;
  TorrentFileDecoded torrent;
};

std::string seed_script() { return std::string(HV_PEER_TEST_DIR) + "/lt_seed.py"; }

TorrentFileDecoded load_torrent(const Seeder& s) {
  return torrent_file_decode(hv::test::read_all(s.dir.path() / "payload.torrent"));
}

std::unique_ptr<Seeder> start_libtorrent() {
  auto s = std::make_unique<Seeder>();
  s->proc = std::make_unique<hv::test::ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", seed_script(), s->dir.path().string(), std::to_string(kPayload), std::to_string(kPieceLen)});
  const auto port_file = s->dir.path() / "port.txt";
  for (int i = 0; i < 600 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->port = static_cast<std::uint16_t>(std::stoi(hv::test::read_all(port_file)));
  s->torrent = load_torrent(*s);
  return s;
}

std::unique_ptr<Seeder> start_aria2() {
  auto s = std::make_unique<Seeder>();
  hv::test::ChildProcess make({"/usr/bin/python3", seed_script(), s->dir.path().string(), std::to_string(kPayload),
                               std::to_string(kPieceLen), "make"});
  for (int i = 0; i < 600 && !std::filesystem::exists(s->dir.path() / "payload.torrent"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s->port = hv::test::free_port();
  s->proc = std::make_unique<hv::test::ChildProcess>(std::vector<std::string>{
      "aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
      "--seed-ratio=0.0", "--bt-seed-unverified=true", "--disable-ipv6=true", "--listen-port=" + std::to_string(s->port),
      "--dir=" + s->dir.path().string(), "--quiet=true", (s->dir.path() / "payload.torrent").string()});
  EXPECT_TRUE(hv::test::wait_for_listener(s->port));
  s->torrent = load_torrent(*s);
  return s;
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Asks for piece 0 once unchoked and checks it against the torrent's hash.
class OnePieceHandler final : public PeerConnectionHandler {
 public:
  OnePieceHandler(const TorrentMetadata& meta, UnboundedSender<WriterRequest> tx) : meta_(meta), tx_(std::move(tx)) {
    piece_.assign(meta.piece_length, 0);
  }
  void on_peer_handshake(const wire::Handshake& h, ConnectionKind kind) override {
    extended_bit = h.supports_extended();
    kind_ = kind;
  }
  bool wants_bitfield_sent() override { return false; }
  void write_bitfield(std::vector<std::uint8_t>&, std::size_t) override {}
  void on_peer_extended_handshake(const wire::ExtendedHandshake& h) override {
    extended_handshake = true;
    metadata_size = h.metadata_size.value_or(0);
  }
  asio::awaitable<void> on_message(const wire::Message& m) override {
    if (auto* b = std::get_if<wire::Bitfield>(&m)) {
      bitfield_bytes = b->bits.size();
      tx_.send(WriterRequest::msg(wire::Interested{}));
    } else if (std::holds_alternative<wire::Unchoke>(m) && !requested_) {
      requested_ = true;
      for (std::uint32_t off = 0; off < meta_.piece_length; off += 16384)
        tx_.send(WriterRequest::msg(wire::Request{0, off, 16384}));
    } else if (auto* p = std::get_if<wire::Piece>(&m)) {
      if (p->index != 0 || p->begin + p->data.size() > piece_.size()) throw Error("unexpected piece");
      p->data.copy_to(piece_.data() + p->begin);
      got_ += p->data.size();
      if (got_ == meta_.piece_length) {
        const std::string_view bytes(reinterpret_cast<const char*>(piece_.data()), piece_.size());
        piece_verified = meta_.compare_hash(0, sha1(bytes)) == HashCompare::Match;
        tx_.send(WriterRequest::disconnect());
      }
    }
    co_return;
  }
  void read_chunk_for_upload(const ChunkInfo&, std::span<std::uint8_t>) override { throw Error("no uploads"); }

  bool extended_bit = false, extended_handshake = false, piece_verified = false;
  std::size_t bitfield_bytes = 0;
  std::uint32_t metadata_size = 0;
  ConnectionKind kind_ = ConnectionKind::Utp;

 private:
  const TorrentMetadata& meta_;
  UnboundedSender<WriterRequest> tx_;
  std::vector<std::uint8_t> piece_;
  std::size_t got_ = 0;
  bool requested_ = false;
};

void expect_one_piece(const Seeder& s) {
  auto [tx, rx] = unbounded_channel<WriterRequest>();
  auto handler = std::make_shared<OnePieceHandler>(s.torrent.meta, tx);
  BroadcastSender<std::uint32_t> have(4);
  PeerConnection pc{handler, loopback(s.port), s.torrent.meta.info_hash, wire::generate_peer_id(), {},
                    hv::mse::MsePolicy::Disabled, nullptr, StreamConnector::create(std::nullopt, std::nullopt, true, false)};
  EngineError end = hv::test::run_io(peer_connection_manage_outgoing(pc, std::move(rx), have.subscribe()));
  EXPECT_EQ(end.kind(), EngineErrorKind::Disconnect) << end.chain();
  EXPECT_TRUE(handler->extended_bit);
  EXPECT_TRUE(handler->extended_handshake);
  EXPECT_EQ(handler->metadata_size, s.torrent.meta.info_bytes.size());
  EXPECT_EQ(handler->bitfield_bytes, (s.torrent.meta.lengths.total_pieces() + 7) / 8);
  EXPECT_TRUE(handler->piece_verified);
  EXPECT_EQ(handler->kind_, ConnectionKind::Tcp);
}

void expect_metadata(const Seeder& s, std::optional<SocksProxyConfig> proxy) {
  const bool via_proxy = proxy.has_value();
  auto connector = StreamConnector::create(std::move(proxy), std::nullopt, true, false);
  auto got = hv::test::run_io(read_metainfo_from_peer(loopback(s.port), wire::generate_peer_id(),
                                                      s.torrent.meta.info_hash, std::nullopt, nullptr, connector));
  EXPECT_EQ(got.info.info_bytes, s.torrent.meta.info_bytes);
  EXPECT_EQ(got.info.info_hash, s.torrent.meta.info_hash);
  EXPECT_EQ(got.info.name, "payload.bin");
  EXPECT_EQ(connector->counters(via_proxy ? StreamConnector::kSocks : StreamConnector::kTcp, false).successes, 1u);
}

struct Socks {
  std::unique_ptr<hv::test::ChildProcess> proc;
  std::uint16_t port = 0;
};

Socks start_socks(const char* user, const char* pass) {
  Socks s;
  s.port = hv::test::free_port();
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(s.port)};
  if (user) argv.insert(argv.end(), {"-u", user, "-P", pass});
  s.proc = std::make_unique<hv::test::ChildProcess>(argv);
  EXPECT_TRUE(hv::test::wait_for_listener(s.port));
  return s;
}

class Interop : public ::testing::TestWithParam<const char*> {
 protected:
  std::unique_ptr<Seeder> start() { return std::string(GetParam()) == "libtorrent" ? start_libtorrent() : start_aria2(); }
};

}  // namespace

TEST_P(Interop, HandshakesBitfieldAndOneVerifiedPiece) {
  auto s = start();
  expect_one_piece(*s);
}

TEST_P(Interop, MetadataDirectAndThroughSocks5) {
  auto s = start();
  expect_metadata(*s, std::nullopt);

  auto open = start_socks(nullptr, nullptr);
  expect_metadata(*s, socks_proxy_config_parse("socks5://127.0.0.1:" + std::to_string(open.port)));

  // Credentials travel percent-decoded.
  auto guarded = start_socks("hv user", "p@ss:w/rd");
  const std::string url = "socks5://hv%20user:p%40ss%3Aw%2Frd@127.0.0.1:" + std::to_string(guarded.port);
  expect_metadata(*s, socks_proxy_config_parse(url));

  // A wrong password fails as a proxy error that does not show it.
  auto connector = StreamConnector::create(
      socks_proxy_config_parse("socks5://hv%20user:wrong-secret@127.0.0.1:" + std::to_string(guarded.port)),
      std::nullopt, true, false);
  try {
    hv::test::run_io(read_metainfo_from_peer(loopback(s->port), wire::generate_peer_id(), s->torrent.meta.info_hash,
                                             std::nullopt, nullptr, connector));
    ADD_FAILURE() << "fetch through a proxy with a wrong password succeeded";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::SocksConnect);
    EXPECT_EQ(e.chain().find("wrong-secret"), std::string::npos) << e.chain();
    EXPECT_EQ(e.message(), "error connecting through proxy: proxy refused the user name and password");
  }
}

INSTANTIATE_TEST_SUITE_P(Seeders, Interop, ::testing::Values("libtorrent", "aria2"));

// An upload-limited seeder, with the fetch on a pool of four threads: the
// fetch ends as soon as the info is in.
TEST(InteropRateLimited, MetadataFromASlowSeederOnAPool) {
  auto s = std::make_unique<Seeder>();
  s->proc = std::make_unique<hv::test::ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", seed_script(), s->dir.path().string(), std::to_string(kPayload), std::to_string(kPieceLen),
      "rate=20000"});
  const auto port_file = s->dir.path() / "port.txt";
  for (int i = 0; i < 600 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->port = static_cast<std::uint16_t>(std::stoi(hv::test::read_all(port_file)));
  s->torrent = load_torrent(*s);
  auto connector = StreamConnector::create(std::nullopt, std::nullopt, true, false);
  MetadataFetchOptions o;
  o.mse_policy = hv::mse::MsePolicy::Preferred;
  o.total_timeout = std::chrono::seconds(20);
  static auto* pool = new asio::thread_pool(4);  // outlives its detached work
  for (int round = 0; round < 10; ++round) {
    auto got = asio::co_spawn(pool->get_executor(),
                              read_metainfo_from_peer(loopback(s->port), wire::generate_peer_id(),
                                                      s->torrent.meta.info_hash, std::nullopt, nullptr, connector, o),
                              asio::use_future)
                   .get();
    EXPECT_EQ(got.info.info_bytes, s->torrent.meta.info_bytes);
  }
}
