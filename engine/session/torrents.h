#pragma once
// What the session reads of its torrents.
#include <memory>

#include "engine/meta/id20.h"

namespace hv::engine {

class ManagedTorrent;
struct TorrentSession;

Id20 session_torrent_info_hash(const ManagedTorrent& t);
// The first torrent of the table with that info hash, under the read lock.
std::shared_ptr<ManagedTorrent> session_torrent_by_hash(const TorrentSession& s, const Id20& info_hash);

}  // namespace hv::engine
