#pragma once
// Adding a torrent from a magnet link, a link to a .torrent file or a local
// .torrent file: the session, the metadata (meta store, own announce and a
// listing, or the engine's own resolve), the torrent's folder, and the
// paused add with no file selected.
#include <string>
#include <variant>

#include "src/records/torrent.h"
#include "src/torrent/dirs/dirs.h"

namespace hv::torrent {

class TorrentService;

std::variant<hv::records::TorrentAdded, std::string> resolve_and_add_torrent(TorrentService& service,
                                                                            const TorrentRoots& roots,
                                                                            const std::string& source,
                                                                            const hv::records::SessionPrefs& prefs);

}  // namespace hv::torrent
