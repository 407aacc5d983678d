#pragma once
// Real peers for the session tests: opentracker on 127.0.0.1 and a
// python3-libtorrent seeder that finds peers only through its trackers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/meta/id20.h"
#include "engine/meta/metainfo.h"
#include "tests/engine/peer_wire/peer_support.h"
#include "tests/support/spawn.h"

namespace hv::test {

// A port free for TCP and UDP at once on 127.0.0.1.
inline std::uint16_t free_tcp_udp_port() {
  namespace asio = boost::asio;
  for (;;) {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    boost::system::error_code ec;
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4());
    u.bind({asio::ip::make_address("127.0.0.1"), a.local_endpoint().port()}, ec);
    if (!ec) return a.local_endpoint().port();
  }
}

// Leaves a pending error on a UDP socket (bound to [::] or 0.0.0.0) that its
// next receive reports: the socket is connected to a closed loopback port
// and sends there, and the ICMP answer comes back as "connection refused".
// Then the socket is disconnected again, so it hears everyone as before.
inline void provoke_receive_error(int fd) {
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  const std::uint16_t closed = free_tcp_udp_port();
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (self.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(closed);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a->sin6_addr);
    to_len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(closed);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_len = sizeof *a;
  }
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len);
  ::send(fd, "x", 1, 0);
}
inline void disconnect_udp(int fd) {
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  ::connect(fd, &unspec, sizeof unspec);
}

// The UDP sockets of this process bound to `port`.
inline std::vector<int> udp_fds_on_port(std::uint16_t port) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int type = 0;
    socklen_t tl = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    const std::uint16_t p = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (p == port) out.push_back(fd);
  }
  return out;
}

inline bool wait_for_file(const std::filesystem::path& p, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(p)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// opentracker serving only the whitelisted hashes, HTTP and UDP on one port.
// Debian's build chroots into its folder (mode 755) and reads the whitelist
// from inside it.
class OpenTracker {
 public:
  explicit OpenTracker(const std::vector<engine::Id20>& hashes, std::uint16_t port = 0)
      : port_(port ? port : free_tcp_udp_port()) {
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    {
      std::ofstream w(dir_.path() / "whitelist");
      for (auto& h : hashes) w << engine::id20_fmt_hex(h) << "\n";
    }
    const auto p = std::to_string(port_);
    proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "opentracker", "-i", "127.0.0.1", "-p", p, "-P", p, "-w", "whitelist", "-d", dir_.path().string()});
    ready_ = proc_->started() && wait_for_listener(port_, std::chrono::seconds(30));
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }
  std::string udp_url() const { return "udp://127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
};

inline std::string tracked_seed_script() {
  return std::string(HV_SESSION_TEST_DIR) + "/lt_seed_tracked.py";
}

// A payload and its torrent naming `trackers`; start() seeds it.
class TrackedSeeder {
 public:
  // `extra`: the script's --file=, --name= and --rate= options.
  TrackedSeeder(std::size_t size, std::size_t piece_len, std::vector<std::string> trackers,
                std::vector<std::string> extra = {})
      : size_(size), piece_len_(piece_len), trackers_(std::move(trackers)), extra_(std::move(extra)) {
    auto argv = args();
    argv.push_back("--make");
    ChildProcess make(argv);
    wait_for_file(dir_.path() / "payload.torrent");
    // The file is written in one go; let the writer finish and exit.
    for (int i = 0; i < 100; ++i) {
      bytes_ = read_all(dir_.path() / "payload.torrent");
      try {
        torrent_ = engine::torrent_file_decode(bytes_);
        break;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  bool start() {
    proc_ = std::make_unique<ChildProcess>(args());
    if (!wait_for_file(dir_.path() / "port.txt")) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(read_all(dir_.path() / "port.txt")));
    return true;
  }
  // Ends the seeder; start_again() brings it back on the port it had.
  void stop() {
    proc_.reset();
    std::filesystem::remove(dir_.path() / "port.txt");
  }
  bool start_again() {
    extra_.push_back("--port=" + std::to_string(port_));
    return start();
  }
  const engine::Id20& info_hash() const { return torrent_.meta.info_hash; }
  const engine::TorrentFileDecoded& torrent() const { return torrent_; }
  const std::string& torrent_bytes() const { return bytes_; }
  std::uint16_t port() const { return port_; }
  std::filesystem::path payload() const { return dir_.path() / "payload.bin"; }
  // The payload bytes it has sent so far, from its own statistics (0 until
  // it has written them).
  std::uint64_t uploaded() const {
    std::ifstream f(dir_.path() / "uploaded.txt");
    std::uint64_t n = 0;
    f >> n;
    return n;
  }
  // How many peer connections it has had.
  std::size_t connections_seen() const {
    std::ifstream f(dir_.path() / "uploaded.txt");
    std::uint64_t n = 0;
    std::size_t c = 0;
    f >> n >> c;
    return c;
  }

 private:
  std::vector<std::string> args() const {
    std::vector<std::string> a{"/usr/bin/python3", tracked_seed_script(), dir_.path().string(), std::to_string(size_),
                               std::to_string(piece_len_)};
    a.insert(a.end(), trackers_.begin(), trackers_.end());
    a.insert(a.end(), extra_.begin(), extra_.end());
    return a;
  }
  TempDir dir_;
  std::size_t size_, piece_len_;
  std::vector<std::string> trackers_;
  std::vector<std::string> extra_;
  std::string bytes_;
  engine::TorrentFileDecoded torrent_;
  std::unique_ptr<ChildProcess> proc_;
  std::uint16_t port_ = 0;
};

}  // namespace hv::test
