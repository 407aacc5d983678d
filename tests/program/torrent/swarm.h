#pragma once
// A rate-limited seeder of one file behind opentracker on loopback, kept
// apart from the program harness: the engine's test helpers stay out of the
// program test.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace hv::test {

// The first file under `under` whose path ends with `suffix`.
std::optional<std::filesystem::path> find_file_ending(const std::filesystem::path& under, const std::string& suffix);
// How many pieces a have-bitfield file claims.
std::size_t bitfield_ones(const std::filesystem::path& bitv);

class FileSwarm {
 public:
  // Seeds `file` (a file or a folder), under its own name, at `rate` bytes
  // per second; ready() once the tracker hands the seeder out.
  FileSwarm(const std::filesystem::path& file, std::size_t rate);
  ~FileSwarm();
  // The seeder leaves; it comes back on its own port.
  void stop_seeder();
  bool restart_seeder();
  // The payload bytes the seeder has sent.
  std::uint64_t uploaded() const;
  bool ready() const { return ready_; }
  const std::string& info_hash() const { return hash_; }
  const std::string& tracker_url() const { return tracker_url_; }
  std::string magnet() const;
  const std::string& torrent_bytes() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::string hash_, tracker_url_;
  bool ready_ = false;
};

}  // namespace hv::test
