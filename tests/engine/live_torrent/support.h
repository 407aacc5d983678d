#pragma once
// Shared pieces of the live-torrent tests: an engine runtime with its
// session core on loopback, child processes (real peers), temp folders and
// waiting helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/async/spawn.h"
#include "engine/errors/error.h"
#include "engine/live_torrent/live_torrent.h"
#include "engine/live_torrent/session_core.h"
#include "engine/managed_torrent/file_stream.h"
#include "engine/managed_torrent/managed_torrent.h"
#include "engine/meta/metainfo.h"
#include "engine/meta/sha1.h"
#include "engine/mse/handshake.h"
#include "engine/mse/random.h"
#include "engine/peer_wire/peer_wire.h"
#include "engine/storage/filesystem.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace hv::engine::test {

using hv::test::Env;
using hv::test::PipedChild;
using hv::test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string peer_script() { return std::string(std::getenv("HV_TEST_SOURCE_DIR")) + "/tests/engine/live_torrent/peer.py"; }

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline PeerAddr loopback(std::uint16_t port) { return PeerAddr(boost::asio::ip::make_address("127.0.0.1"), port); }

// Makes DIR/t.torrent over fresh random data (one file, or a folder of
// files for several sizes); answers the info hash in hex.
inline std::string make_torrent(const fs::path& dir, std::uint32_t piece_len, const std::string& name,
                                const std::vector<std::uint64_t>& sizes) {
  std::vector<std::string> argv{"/usr/bin/python3", peer_script(), "make", dir.string(), std::to_string(piece_len), name};
  for (auto s : sizes) argv.push_back(std::to_string(s));
  PipedChild c(argv);
  return c.line(120s);
}

inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Some process accepts connections on the loopback port.
inline bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds limit = 60s) {
  return wait_for([&] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(loopback(port), ec);
    return !ec;
  }, limit);
}

// A port file written by a peer, read once it exists.
inline std::uint16_t wait_port_file(const fs::path& p, std::chrono::milliseconds limit = 60s) {
  std::uint16_t port = 0;
  wait_for([&] {
    if (!fs::exists(p)) return false;
    port = static_cast<std::uint16_t>(std::stoi(read_all(p)));
    return true;
  }, limit);
  return port;
}

// A torrent made here: files of random bytes (written under `dir` when
// `write`), its info dictionary and metainfo file DIR/t.torrent. One size
// gives a single-file torrent named `name`; several give a folder of files
// f0, f1, ... Answers the file contents.
inline std::vector<std::string> make_local_torrent(const fs::path& dir, const std::string& name,
                                                   const std::vector<std::uint64_t>& sizes, std::uint32_t piece_len,
                                                   bool write, unsigned seed = 1) {
  std::mt19937 g(seed);
  std::vector<std::string> data;
  std::string all;
  for (auto n : sizes) {
    std::string d(n, '\0');
    for (auto& c : d) c = static_cast<char>(g());
    all += d;
    data.push_back(std::move(d));
  }
  std::string pieces;
  for (std::size_t at = 0; at < all.size(); at += piece_len) {
    auto h = sha1(std::string_view(all).substr(at, piece_len));
    pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
  }
  auto str = [](const std::string& x) { return std::to_string(x.size()) + ":" + x; };
  std::string info = "d";
  if (sizes.size() == 1) {
    info += "6:lengthi" + std::to_string(sizes[0]) + "e";
  } else {
    info += "5:filesl";
    for (std::size_t i = 0; i < sizes.size(); ++i)
      info += "d6:lengthi" + std::to_string(sizes[i]) + "e4:pathl" + str("f" + std::to_string(i)) + "ee";
    info += "e";
  }
  info += "4:name" + str(name) + "12:piece lengthi" + std::to_string(piece_len) + "e6:pieces" + str(pieces) + "e";
  std::ofstream(dir / "t.torrent", std::ios::binary) << "d4:info" << info << "e";
  if (write) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      fs::path p = sizes.size() == 1 ? dir / name : dir / name / ("f" + std::to_string(i));
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << data[i];
    }
  }
  return data;
}

// An engine runtime on loopback: an io_context on two threads and a session
// core that torrents link to.
class Engine {
 public:
  Engine() : guard_(io_.get_executor()) {
    core_ = std::make_shared<TorrentSessionCore>();
    core_->executor = io_.get_executor();
    core_->peer_id = wire::generate_peer_id();
    core_->connector = StreamConnector::create(std::nullopt, std::nullopt, true, false);
    core_->allow_loopback_peer_addresses = true;
    core_->client_name = "Halvane test";
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Engine() { stop(); }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    core_->cancel.cancel();
    std::this_thread::sleep_for(100ms);
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  const std::shared_ptr<TorrentSessionCore>& core() const { return core_; }
  boost::asio::io_context& io() { return io_; }

  // A managed torrent over the metainfo file, writing under `out`.
  std::shared_ptr<ManagedTorrent> add(const fs::path& torrent_file, const fs::path& out, bool paused = false,
                                      std::size_t id = 1, ManagedTorrentOptions opts = {},
                                      std::shared_ptr<StorageFactory> storage = nullptr) {
    auto decoded = torrent_file_decode(read_all(torrent_file));
    auto meta = std::make_shared<TorrentMetadata>(std::move(decoded.meta));
    auto shared = std::make_shared<ManagedTorrentShared>();
    shared->id = id;
    shared->info_hash = meta->info_hash;
    shared->output_folder = out;
    shared->options = opts;
    shared->runner = core_->runner;
    shared->storage_factory = storage ? std::move(storage) : std::make_shared<FilesystemStorageFactory>();
    shared->session = core_;
    return ManagedTorrent::create(shared, meta, nullptr, paused);
  }

  // Runs an awaitable on a strand of the engine's context, as the engine
  // runs its own tasks, and waits for it.
  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::milliseconds limit = 120s) {
    auto f = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(a), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::shared_ptr<TorrentSessionCore> core_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// A peer stream that yields the given addresses and stays open.
struct PeerFeed {
  PeerFeed() {
    auto [tx, rx] = unbounded_channel<PeerAddr>();
    this->tx = std::move(tx);
    this->rx = std::move(rx);
  }
  UnboundedSender<PeerAddr> tx;
  std::optional<UnboundedReceiver<PeerAddr>> rx;
};

inline std::optional<PeerAddrStream> peers_of(std::vector<PeerAddr> addrs, UnboundedSender<PeerAddr>* keep = nullptr) {
  auto [tx, rx] = unbounded_channel<PeerAddr>();
  for (auto& a : addrs) tx.send(a);
  if (keep) *keep = std::move(tx);
  return std::optional<PeerAddrStream>(std::move(rx));
}

inline bool wait_finished(ManagedTorrent& t, std::chrono::milliseconds limit = 120s) {
  return wait_for([&] {
    auto s = t.stats();
    return s.state == TorrentStatsState::Live && s.finished;
  }, limit);
}

// The files of the torrent under `a` and `b` (each the folder its file
// paths are relative to) are byte-identical.
inline void expect_same_files(const TorrentMetadata& meta, const fs::path& a, const fs::path& b) {
  for (const auto& f : meta.files) {
    if (f.is_padding()) continue;
    const auto x = read_all(a / f.relative_path()), y = read_all(b / f.relative_path());
    EXPECT_EQ(x.size(), f.length) << f.relative_path();
    EXPECT_TRUE(x == y) << f.relative_path() << ": " << x.size() << " vs " << y.size() << " bytes";
  }
}

// What serve_incoming made of the connections it accepted.
struct IncomingLog {
  std::mutex mu;
  int encrypted = 0, plaintext = 0;
  std::vector<std::string> errors;

  void handed(bool enc) {
    std::lock_guard lk(mu);
    ++(enc ? encrypted : plaintext);
  }
  void failed(std::string e) {
    std::lock_guard lk(mu);
    errors.push_back(std::move(e));
  }
  std::string summary() {
    std::lock_guard lk(mu);
    std::string s = std::to_string(encrypted) + " encrypted, " + std::to_string(plaintext) + " plaintext";
    for (const auto& e : errors) s += "; " + e;
    return s;
  }
};

// One accepted connection: the handshake under `policy`, then to the torrent.
inline boost::asio::awaitable<void> serve_one_incoming(boost::asio::ip::tcp::socket s, std::shared_ptr<ManagedTorrent> t,
                                                       mse::MsePolicy policy, std::shared_ptr<IncomingLog> log) {
  try {
    const PeerAddr remote = s.remote_endpoint();
    const mse::InfoHash list[] = {t->info_hash().bytes};
    const auto table = mse::SkeyTable::build(list);
    auto in = co_await mse::mse_handshake_incoming(s, policy, table, std::chrono::seconds(10), mse::system_random(),
                                                   remote.address().to_string());
    CheckedIncomingConnection c;
    c.addr = remote;
    c.handshake = wire::deserialize_handshake(in.handshake);
    if (c.handshake.info_hash != t->info_hash()) throw Error("handshake for another torrent");
    PeerStream ps(ConnectionKind::Tcp, std::move(s));
    c.io = in.encrypted ? make_encrypted_io(std::move(ps), std::move(*in.ciphers)) : make_plain_io(std::move(ps));
    c.read_ahead = std::move(in.read_ahead);
    co_await t->wait_until_initialized();
    auto live = t->live();
    if (!live) throw Error("torrent not live");
    live->add_incoming_peer(std::move(c));
    if (log) log->handed(in.encrypted);
  } catch (const Error& e) {
    if (log) log->failed(e.chain());
  } catch (const std::exception& e) {
    if (log) log->failed(e.what());
  }
}

// Accepts connections for one torrent as the session's listener does, each
// on its own task, until the acceptor is closed; a failed connection is
// noted in `log` and dropped.
inline boost::asio::awaitable<void> serve_incoming(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<ManagedTorrent> t,
                                                   mse::MsePolicy policy, std::shared_ptr<IncomingLog> log = nullptr) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    boost::asio::co_spawn(ex, serve_one_incoming(std::move(s), t, policy, log), boost::asio::detached);
  }
}

// Where a torrent's file paths start under the folder its data lies in.
inline fs::path data_root(const TorrentMetadata& meta, const fs::path& dir) {
  return meta.single_file ? dir : dir / meta.name;
}

}  // namespace hv::engine::test
