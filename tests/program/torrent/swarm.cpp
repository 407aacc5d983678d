/*
 * Sets up a torrent download on loopback: the constructor starts a tracker and a seeder, then
 * polls until the tracker lists the seeder's port. The other methods forward to the seeder or use
 * the hash and tracker address stored then. The two free functions inspect files on disk, such as
 * a bitfield still being written.
 */
#include "tests/program/torrent/swarm.h"

#include <fstream>

#include "engine/meta/id20.h"
#include "engine/meta/magnet.h"
#include "src/torrent/announce/announce.h"
#include "tests/engine/session/net_fixture.h"

namespace hv::test {

std::optional<std::filesystem::path> find_file_ending(const std::filesystem::path& under, const std::string& suffix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A missing folder or a failed step sets `ec` and ends the walk as not found, so tests can poll
  // early.
  for (auto it = fs::recursive_directory_iterator(under, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().string().ends_with(suffix)) return it->path();
  return std::nullopt;
}

std::size_t bitfield_ones(const std::filesystem::path& bitv) {
  std::ifstream f(bitv, std::ios::binary);
  std::size_t n = 0;
  // Without the unsigned cast a signed 0x80 would widen to 0xFFFFFF80 and count 25 ones, not 1. An
  // unopened file counts 0.
  for (char c; f.get(c);) n += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned char>(c)));
  return n;
}

struct FileSwarm::Parts {
  std::unique_ptr<TrackedSeeder> seeder;
  std::unique_ptr<OpenTracker> tracker;
};

FileSwarm::FileSwarm(const std::filesystem::path& file, std::size_t rate) : parts_(std::make_unique<Parts>()) {
  // The port comes first because the torrent embeds the tracker's address, while the tracker needs
  // the torrent's hash.
  const std::uint16_t port = free_tcp_udp_port();
  tracker_url_ = "http://127.0.0.1:" + std::to_string(port) + "/announce";
  parts_->seeder = std::make_unique<TrackedSeeder>(
      0, 65536, std::vector<std::string>{tracker_url_},
      std::vector<std::string>{"--file=" + file.string(), "--name=" + file.filename().string(),
                               "--rate=" + std::to_string(rate)});
  hash_ = engine::id20_fmt_hex(parts_->seeder->info_hash());
  parts_->tracker = std::make_unique<OpenTracker>(std::vector<engine::Id20>{parts_->seeder->info_hash()}, port);
  if (!parts_->tracker->ready() || !parts_->seeder->start()) return;
  // Up to 600 tries with 100 ms pauses, at least 60 s before ready() stays false.
  for (int i = 0; i < 600 && !ready_; ++i) {
    for (auto& p : hv::torrent::announce_all_trackers(magnet(), hash_, 1, {}))
      if (p.port() == parts_->seeder->port()) ready_ = true;
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Defined here, where Parts is complete, as unique_ptr needs to delete it.
FileSwarm::~FileSwarm() = default;

void FileSwarm::stop_seeder() { parts_->seeder->stop(); }
bool FileSwarm::restart_seeder() { return parts_->seeder->start_again(); }
std::uint64_t FileSwarm::uploaded() const { return parts_->seeder->uploaded(); }

const std::string& FileSwarm::torrent_bytes() const { return parts_->seeder->torrent_bytes(); }

std::string FileSwarm::magnet() const {
  return "magnet:?xt=urn:btih:" + hash_ + "&dn=clip&tr=" + engine::percent_encode_query(tracker_url_);
}

}  // namespace hv::test
