#pragma once
// What the interface asks about an opened torrent (status, buffered ranges,
// where a file lies on disk), the prefetch of a file, releasing a torrent,
// and taking a torrent out of the session before its folder changes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/result.h"
#include "src/records/torrent.h"
#include "src/torrent/dirs/dirs.h"

namespace hv::engine {
class ManagedTorrent;
}

namespace hv::torrent {

class TorrentService;

using Fractions = std::vector<std::array<double, 2>>;

// Every byte of the file downloaded; false without metadata or for a
// zero-length file.
bool torrent_file_complete(const engine::ManagedTorrent& t, std::uint64_t index);
// Flag k is bit k of the field, most significant bit first; at most n.
std::vector<std::uint8_t> collect_piece_flags(const std::vector<std::uint8_t>& bits, std::size_t n);

hv::records::TorrentStatus torrent_status(TorrentService& service, const std::string& info_hash, std::uint64_t index);
Fractions torrent_buffered(TorrentService& service, const std::string& info_hash, std::uint64_t index);

struct TorrentLocalFile {
  std::string path;
  bool complete = false;
};
std::optional<TorrentLocalFile> torrent_local_path(TorrentService& service, const TorrentRoots& roots,
                                                   const std::string& info_hash, std::uint64_t index);
std::string write_local_file(const std::optional<TorrentLocalFile>& f);

// None on success, else the select stage's error text.
std::optional<std::string> torrent_prefetch(TorrentService& service, const std::string& info_hash,
                                            std::uint64_t index);
void torrent_release(TorrentService& service, const std::string& info_hash);

// Out of the service's table and the engine session, files closed; bounded
// in time and never failing.
void torrent_leave_session(TorrentService& service, const std::string& info_hash);

// Whether the router maps the session's TCP listen port ("off" when the
// user's port forwarding is off, "no_session" without a listening session).
hv::records::PortStatus torrent_port_status(TorrentService& service, bool on);

// The info hashes of the running session's torrents (their folders must
// not be deleted under them).
std::vector<std::string> running_torrents(TorrentService& service);

}  // namespace hv::torrent
