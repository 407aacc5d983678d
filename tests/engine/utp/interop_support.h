#pragma once
// Our session against python3-libtorrent peers that speak uTP only.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "engine/managed_torrent/managed_torrent.h"
#include "engine/meta/metainfo.h"
#include "engine/session/add.h"
#include "engine/session/ops.h"
#include "engine/session/session.h"
#include "tests/engine/session/net_fixture.h"
#include "tests/engine/session/session_harness.h"
#include "tests/support/spawn.h"

namespace hv::test {

inline std::string lt_utp_script() { return std::string(HV_UTP_TEST_DIR) + "/lt_utp.py"; }

// A libtorrent seeder of fresh random data over uTP only. `prefix` runs it
// elsewhere ("ip netns exec NAME", split into words).
class UtpSeeder {
 public:
  UtpSeeder(std::size_t size, std::size_t piece, const std::string& enc = "enabled",
            std::vector<std::string> prefix = {}, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = std::move(prefix);
    for (const auto& a : std::vector<std::string>{"/usr/bin/python3", lt_utp_script(), "seed", dir_.path().string(),
                                                  std::to_string(size), std::to_string(piece), enc})
      argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<ChildProcess>(argv);
  }
  // The port once it seeds, else 0.
  std::uint16_t wait_port(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!wait_for_file(dir_.path() / "port.txt", limit)) return 0;
    torrent_ = read_all(dir_.path() / "payload.torrent");
    return static_cast<std::uint16_t>(std::stoi(read_all(dir_.path() / "port.txt")));
  }
  const std::string& torrent_bytes() const { return torrent_; }
  std::filesystem::path payload() const { return dir_.path() / "payload.bin"; }
  std::string log() const { return read_all(dir_.path() / "seed.log"); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  std::string torrent_;
};

// Waits until the torrent has every byte; false on error or time-out.
inline bool wait_complete(const std::shared_ptr<engine::ManagedTorrent>& t, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto st = t->stats(); st.state != engine::TorrentStatsState::Error; st = t->stats()) {
    if (st.total_bytes > 0 && st.progress_bytes == st.total_bytes) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Session options that dial over uTP only and listen on `addr` for both.
inline engine::TorrentSessionOptions utp_session_options(const char* addr, engine::ListenMode mode, bool dial_tcp) {
  auto o = loopback_options();
  o.listen = listen_on(addr);
  o.listen->mode = mode;
  o.connect = engine::ConnectOptions{};
  o.connect->enable_tcp = dial_tcp;
  return o;
}

inline engine::TorrentAddOptions from_peer(const std::string& addr, std::uint16_t port) {
  engine::TorrentAddOptions a;
  a.initial_peers = {{boost::asio::ip::make_address(addr), port}};
  return a;
}

struct UtpDownload {
  std::shared_ptr<engine::TorrentSession> session;
  std::shared_ptr<engine::ManagedTorrent> torrent;
};

// A session of our own on 127.0.0.1 that dials over uTP only, downloading
// `torrent` from the peer at 127.0.0.1:`port` into `out`.
inline UtpDownload utp_download(Runtime& rt, const std::filesystem::path& out, const std::string& torrent,
                                std::uint16_t port, mse::MsePolicy encryption = mse::MsePolicy::Disabled) {
  auto o = utp_session_options("127.0.0.1", engine::ListenMode::UtpOnly, false);
  o.encryption = encryption;
  auto s = rt.run(engine::session_new(out, o));
  auto added = rt.run(engine::session_add_torrent(s, engine::TorrentAddSource::bytes(torrent), from_peer("127.0.0.1", port)));
  return {s, added.torrent};
}

// Adds `torrent` over a copy of its data already in the session's folder;
// null unless the check then finds every byte.
inline std::shared_ptr<engine::ManagedTorrent> seed_copy(Runtime& rt, const std::shared_ptr<engine::TorrentSession>& s,
                                                         const std::string& torrent) {
  engine::TorrentAddOptions keep;
  keep.allow_overwrite = true;
  auto added = rt.run(engine::session_add_torrent(s, engine::TorrentAddSource::bytes(torrent), keep));
  if (added.kind != engine::TorrentAddResponse::Kind::Added) return nullptr;
  return wait_complete(added.torrent, std::chrono::seconds(60)) ? added.torrent : nullptr;
}

}  // namespace hv::test

namespace hv::test {

// qbittorrent-nox seeding one torrent with its peer protocol set to uTP
// only, DHT, local discovery, exchange and port mapping off. Its settings
// live in a profile folder of its own.
class QbtSeeder {
 public:
  QbtSeeder(const std::filesystem::path& torrent, const std::filesystem::path& data_dir)
      : port_(free_tcp_udp_port()) {
    const auto conf = profile_.path() / "qBittorrent" / "config";
    std::filesystem::create_directories(conf);
    std::ofstream(conf / "qBittorrent.conf")
        << "[LegalNotice]\nAccepted=true\n\n"
        << "[BitTorrent]\nSession\\BTProtocol=UTP\nSession\\Port=" << port_ << "\n"
        << "Session\\DHTEnabled=false\nSession\\LSDEnabled=false\nSession\\PeXEnabled=false\n"
        << "Session\\Encryption=0\nSession\\QueueingSystemEnabled=false\n"
        << "Session\\DefaultSavePath=" << data_dir.string() << "\n\n"
        << "[Preferences]\nConnection\\UPnP=false\nWebUI\\Address=127.0.0.1\nWebUI\\Port=" << free_port() << "\n"
        << "General\\Locale=en\n";
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"qbittorrent-nox", "--profile=" + profile_.path().string(),
                                 "--save-path=" + data_dir.string(), "--skip-hash-check", torrent.string()},
        ChildOptions{{}, (profile_.path() / "qbt.log").string(), true});
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return read_all(profile_.path() / "qbt.log"); }

 private:
  TempDir profile_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace hv::test
