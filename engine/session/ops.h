#pragma once
// Operations on the torrents of a running session: pausing and resuming,
// re-storing a torrent's record, looking torrents up, removing one, and
// stopping the whole session.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "engine/managed_torrent/api.h"
#include "engine/meta/id20.h"
#include "engine/session/peer_sources.h"
#include "engine/session_persistence/json_store.h"

namespace hv::engine {

class ManagedTorrent;
class TorrentStorage;
struct TorrentMetadata;
struct TorrentSession;

// What a tracker is told about the torrent with that hash; zeroes and no
// state when the session or the torrent is gone.
TrackerStats session_tracker_stats(const std::shared_ptr<TorrentSession>& s, const Id20& info_hash);

// The stored record of a torrent (its selection, folder, trackers, paused flag).
TorrentRecordSource session_torrent_record(const ManagedTorrent& t, bool paused);

using TorrentIdOrHash = std::variant<TorrentId, Id20>;
// 40 characters are a hex info hash, anything else a decimal id (a leading
// "+" allowed). Throws Error.
TorrentIdOrHash torrent_id_or_hash_parse(std::string_view text);
std::shared_ptr<ManagedTorrent> session_torrent_lookup(const TorrentSession& s, const TorrentIdOrHash& which);
// One entry per torrent of the table, in its order, without stats.
std::vector<TorrentListEntry> api_torrent_list(const TorrentSession& s);

// Fresh peer sources, then the torrent started; the record re-stored.
// Throws the start's error ("session is dead, cannot start torrent").
void session_unpause(const std::shared_ptr<TorrentSession>& s, const std::shared_ptr<ManagedTorrent>& t);
// Throws the torrent's error ("torrent is already paused", ...).
boost::asio::awaitable<void> session_pause(std::shared_ptr<TorrentSession> s, std::shared_ptr<ManagedTorrent> t);
// Rewrites the torrent's stored record; a failure is only logged.
boost::asio::awaitable<void> session_persist_torrent(std::shared_ptr<TorrentSession> s, std::shared_ptr<ManagedTorrent> t);

// Pauses every torrent, cancels the session's tasks and waits for them to
// let go of the session's sockets (bounded); pending stream reads fail.
boost::asio::awaitable<void> session_stop(std::shared_ptr<TorrentSession> s);

// Removes the torrent with that hash: out of the table, paused, out of the
// store, files closed (and deleted with `delete_files`). Throws Error ("no
// such torrent in db", "torrent with id N did not exist").
boost::asio::awaitable<void> session_delete(std::shared_ptr<TorrentSession> s, Id20 info_hash, bool delete_files);

// Every non-padding file removed, then the emptied folders, innermost
// first; failures are logged and the walk goes on.
void session_delete_torrent_files(const TorrentMetadata& meta, TorrentStorage& storage);

}  // namespace hv::engine
