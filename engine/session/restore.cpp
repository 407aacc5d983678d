/*
 * Brings stored torrents back in two passes. session_restore_torrents first reads the whole store
 * on a pool thread and turns its records into add requests; an unreadable or unusable record
 * throws there, before an add has started. It then spawns one add_one per request and waits for as
 * many results on a channel, where a null error means success. A failed add therefore costs only
 * its own torrent.
 */
#include "engine/session/restore.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/async/channel.h"
#include "engine/async/spawn.h"
#include "engine/errors/error.h"
#include "engine/errors/log.h"
#include "engine/meta/magnet.h"
#include "engine/session/add.h"
#include "engine/session/session.h"
#include "base/utf8/utf8.h"

namespace hv::engine {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "session";
// A stored torrent without its ".torrent" file needs its metadata from
// peers again; the start does not wait for that longer than this.
constexpr auto kMagnetRestoreLimit = std::chrono::seconds(60);

struct AddRequest {
  TorrentAddSource source;
  TorrentAddOptions options;
  bool from_magnet = false;
};

asio::awaitable<void> add_one(std::shared_ptr<TorrentSession> s, AddRequest r, UnboundedSender<ErrorPtr> done) {
  ErrorPtr err;
  try {
    const auto hash = r.options.requested_id;
    if (r.from_magnet) {
      // The limits of several adds overlap, so three torrents without reachable peers hold the
      // start for about 60 s together, not 180 s.
      auto got = co_await with_timeout(kMagnetRestoreLimit, session_add_torrent(s, r.source, r.options));
      if (!got) err = std::make_shared<Error>("timed out resolving the metadata of torrent " + std::to_string(hash.value_or(0)));
    } else {
      co_await session_add_torrent(s, r.source, r.options);
    }
  } catch (...) {
    err = current_error();
  }
  // Sent on success as well: the waiting side counts results, and a missing one would leave it
  // waiting.
  done.send(err);
}
}  // namespace

// The add request of one stored record. Throws Error ("broken path").
AddRequest stored_torrent_to_add(TorrentId id, const StoredTorrent& st) {
  AddRequest r;
  // An empty file counts as a missing one; the magnet built instead carries the stored hash and
  // trackers.
  if (st.torrent_bytes && !st.torrent_bytes->empty()) {
    r.source = TorrentAddSource::bytes(*st.torrent_bytes);
  } else {
    Magnet m;
    m.info_hash = Id20::from_bytes({reinterpret_cast<const char*>(st.torrent.info_hash.data()), st.torrent.info_hash.size()});
    m.trackers.assign(st.torrent.trackers.begin(), st.torrent.trackers.end());
    r.source = TorrentAddSource::link(m.to_string());
    r.from_magnet = true;
  }
  if (!hv::utf8::valid(st.torrent.output_folder)) throw Error("broken path");
  r.options.output_folder = std::filesystem::path(st.torrent.output_folder);
  // An absent selection stays absent, while a stored empty list is passed on as an empty list.
  if (st.torrent.only_files) r.options.only_files = std::vector<std::size_t>(st.torrent.only_files->begin(), st.torrent.only_files->end());
  r.options.paused = st.torrent.is_paused;
  // The torrent's files may already lie in the output folder from an earlier run.
  r.options.allow_overwrite = true;
  r.options.requested_id = id;
  return r;
}

asio::awaitable<void> session_restore_torrents(std::shared_ptr<TorrentSession> s) {
  log::info(kTarget, "will use " + s->store->describe() + " for session persistence");
  auto store = s->store;
  auto list = [store] { return store->list_all(); };
  auto items = co_await BlockingRunner::run_on_pool(list);
  std::vector<AddRequest> requests;
  for (auto& item : items) {
    if (item.error) throw Error(item.error->message(), item.error->cause());
    log::debug(kTarget, "add_torrent", {{"info_hash", info_hash_hex(item.torrent->torrent.info_hash)}});
    requests.push_back(stored_torrent_to_add(item.id, *item.torrent));
  }
  // The adds run side by side; each failure is logged and skipped.
  auto [tx, rx] = unbounded_channel<ErrorPtr>();
  for (auto& r : requests) asio::co_spawn(s->executor, add_one(s, std::move(r), tx), asio::detached);
  // The vector keeps its size although its elements were moved from. The count has to end this
  // loop, since the local tx keeps the channel open.
  for (std::size_t n = 0; n < requests.size(); ++n) {
    auto got = co_await rx.recv();
    if (!got) break;
    if (*got) log::error(kTarget, "error adding torrent to session: " + (*got)->chain());
  }
}

}  // namespace hv::engine
