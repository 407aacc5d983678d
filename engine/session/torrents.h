#pragma once
// What the session reads of its torrents.
#include <memory>

#include "engine/meta/id20.h"

namespace hv::engine {

class ManagedTorrent;
struct TorrentSession;

Id20 session_torrent_info_hash(const ManagedTorrent& t);

}  // namespace hv::engine
