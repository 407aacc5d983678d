/*
 * Turns the session's lookup answer into results for API callers: a missing torrent becomes a 404
 * in one shared helper that the stats and haves calls go through.
 */
#include "engine/managed_torrent/api.h"

#include "base/utf8/utf8.h"

namespace hv::engine {

std::shared_ptr<ManagedTorrent> api_torrent_handle(std::shared_ptr<ManagedTorrent> found, const std::string& ref) {
  if (!found) throw ApiError(404, "torrent not found " + ref);
  return found;
}

TorrentStats api_torrent_stats(std::shared_ptr<ManagedTorrent> found, const std::string& ref) {
  return api_torrent_handle(std::move(found), ref)->stats();
}

std::pair<std::vector<std::uint8_t>, std::uint32_t> api_torrent_haves(std::shared_ptr<ManagedTorrent> found,
                                                                     const std::string& ref) {
  auto t = api_torrent_handle(std::move(found), ref);
  try {
    return t->with_chunk_tracker([](const ChunkTracker& c) {
      return std::make_pair(c.have_pieces().bytes(), c.lengths().total_pieces());
    });
  } catch (const ApiError&) {
    // ApiError derives from Error, so this handler has to come first; otherwise its own status
    // would be replaced by the 412 below.
    throw;
  } catch (const Error&) {
    throw ApiError(412, "torrent is not live");
  }
}

TorrentListEntry torrent_list_entry(const ManagedTorrent& t) {
  TorrentListEntry e;
  e.id = t.id();
  e.info_hash = id20_fmt_hex(t.info_hash());
  e.name = t.name();
  e.output_folder = hv::utf8::lossy(t.shared()->output_folder.native());
  // While the metadata is unresolved, total_pieces keeps its default of 0.
  if (auto m = t.metadata()) e.total_pieces = m->lengths.total_pieces();
  return e;
}

}  // namespace hv::engine
