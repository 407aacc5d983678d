/*
 * Operations on the session's torrents: lookup, listing, pause and resume, deletion and the final
 * stop. They share the torrents map and keep torrents_mu just long enough to find or copy what
 * they need, so pausing, disk work and waiting happen without it. Store updates and file removal
 * run on the blocking pool, and most of their failures are logged so that the operation can go on.
 * Callers persist a torrent after changing its state, as session_pause does, because the record is
 * built from the state at that moment.
 */
#include "engine/session/ops.h"

#include <algorithm>
#include <charconv>

#include "engine/async/blocking.h"
#include "engine/bitv/bitv.h"
#include "engine/async/spawn.h"
#include "engine/errors/error.h"
#include "engine/errors/log.h"
#include "engine/managed_torrent/managed_torrent.h"
#include "engine/session/session.h"
#include "engine/storage/storage.h"

namespace hv::engine {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "session";
// How long a stop waits for the session's tasks to let go.
constexpr auto kStopJoinLimit = std::chrono::seconds(5);
}  // namespace

// Accepts a null session and then answers with default stats, which the callback made in
// session_unpause relies on once the session is gone. The match is copied out, so stats() runs
// without the map lock.
TrackerStats session_tracker_stats(const std::shared_ptr<TorrentSession>& s, const Id20& info_hash) {
  std::shared_ptr<ManagedTorrent> t;
  if (s) {
    std::shared_lock lk(s->torrents_mu);
    for (const auto& [id, m] : s->torrents)
      if (m->info_hash() == info_hash) {
        t = m;
        break;
      }
  }
  if (!t) {
    log::trace(kTarget, "can't find torrent in the session, using default stats", {{"info_hash", id20_fmt_hex(info_hash)}});
    return {};
  }
  const auto st = t->stats();
  TrackerStats r{st.uploaded_bytes, st.progress_bytes, st.total_bytes, TrackerTorrentState::None};
  switch (st.state) {
    case TorrentStatsState::Initializing:
    case TorrentStatsState::InitializingPaused: r.state = TrackerTorrentState::Initializing; break;
    case TorrentStatsState::Live: r.state = TrackerTorrentState::Live; break;
    case TorrentStatsState::Paused: r.state = TrackerTorrentState::Paused; break;
    case TorrentStatsState::Error: r.state = TrackerTorrentState::None; break;
  }
  return r;
}

// Builds the stored form of a torrent. `paused` comes from the caller, and only_files stays unset
// when the torrent has no selection, which differs from an empty one.
TorrentRecordSource session_torrent_record(const ManagedTorrent& t, bool paused) {
  TorrentRecordSource r;
  r.torrent.info_hash = t.info_hash().bytes;
  r.torrent.trackers = t.shared()->trackers;
  r.torrent.output_folder = t.shared()->output_folder.string();
  if (auto of = t.only_files()) r.torrent.only_files = std::vector<std::uint64_t>(of->begin(), of->end());
  r.torrent.is_paused = paused;
  return r;
}

TorrentIdOrHash torrent_id_or_hash_parse(std::string_view text) {
  // Length alone decides: 40 characters are read as a hash even if all are digits, and never fall
  // back to an id.
  if (text.size() == 40) {
    auto h = Id20::from_hex(text);
    if (!h) throw Error("invalid info hash: " + std::string(text));
    return *h;
  }
  std::string_view digits = text;
  // from_chars does not take a leading plus, so one is removed: "+7" gives 7, while "++7" fails.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  TorrentId id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The end check refuses trailing text: "7a" parses 7 but stops before the "a". A number too
  // large for TorrentId is reported through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    throw Error("invalid torrent id: " + std::string(text));
  return id;
}

// The entries are built under the shared lock, so torrent_list_entry must not lock torrents_mu for
// writing.
std::vector<TorrentListEntry> api_torrent_list(const TorrentSession& s) {
  std::shared_lock lk(s.torrents_mu);
  std::vector<TorrentListEntry> out;
  out.reserve(s.torrents.size());
  for (const auto& [id, t] : s.torrents) out.push_back(torrent_list_entry(*t));
  return out;
}

// An id is a direct map lookup and a hash a scan over the torrents. Null means not found; nothing
// is thrown.
std::shared_ptr<ManagedTorrent> session_torrent_lookup(const TorrentSession& s, const TorrentIdOrHash& which) {
  std::shared_lock lk(s.torrents_mu);
  if (auto* id = std::get_if<TorrentId>(&which)) {
    auto it = s.torrents.find(*id);
    return it == s.torrents.end() ? nullptr : it->second;
  }
  const auto& h = std::get<Id20>(which);
  for (const auto& [id, t] : s.torrents)
    if (t->info_hash() == h) return t;
  return nullptr;
}

// Rebuilds the peer sources from the inputs kept at the torrent's start and starts it with them.
// Without kept inputs the defaults apply.
void session_unpause(const std::shared_ptr<TorrentSession>& s, const std::shared_ptr<ManagedTorrent>& t) {
  TorrentStartInputs in;
  {
    std::shared_lock lk(s->torrents_mu);
    if (auto it = s->start_inputs.find(t->id()); it != s->start_inputs.end()) in = it->second;
  }
  bool is_private = false;
  try {
    is_private = t->is_private();
  } catch (const std::exception&) {
  }
  PeerSourceRequest r{t->info_hash(), {t->shared()->trackers.begin(), t->shared()->trackers.end()}, true,
                      in.forced_interval, in.initial_peers, is_private};
  // The stats callback can outlive the session, so it holds a weak pointer and its own copy of the
  // hash; a strong one would keep the session alive through its own peer sources.
  std::weak_ptr<TorrentSession> weak = s;
  const auto hash = t->info_hash();
  auto peers = session_peer_sources(s, std::move(r), [weak, hash] { return session_tracker_stats(weak.lock(), hash); });
  t->start(std::move(peers), false);
}

asio::awaitable<void> session_persist_torrent(std::shared_ptr<TorrentSession> s, std::shared_ptr<ManagedTorrent> t) {
  if (!s->store) co_return;
  auto store = s->store;
  const auto id = t->id();
  // The record is complete before the job goes to the pool, so the worker writes a snapshot and
  // does not touch the torrent.
  auto rec = session_torrent_record(*t, t->is_paused());
  auto job = [store, id, rec] { store->update(id, rec); };
  try {
    co_await BlockingRunner::run_on_pool(job);
  } catch (const Error& e) {
    log::warn(kTarget, "error updating metadata", {{"storage", store->describe()}, {"error", e.chain()}});
  } catch (const std::exception& e) {
    log::warn(kTarget, "error updating metadata", {{"storage", store->describe()}, {"error", e.what()}});
  }
}

asio::awaitable<void> session_pause(std::shared_ptr<TorrentSession> s, std::shared_ptr<ManagedTorrent> t) {
  // Must come before the persist step, which reads is_paused() for the record.
  t->pause();
  co_await session_persist_torrent(s, t);
}

// Shuts down in order: pause the torrents, cancel the session token, wait for the tasks, then wait
// for the bitfield writes. The task wait and the writes share one deadline.
asio::awaitable<void> session_stop(std::shared_ptr<TorrentSession> s) {
  std::vector<std::shared_ptr<ManagedTorrent>> all;
  {
    std::shared_lock lk(s->torrents_mu);
    for (const auto& [id, t] : s->torrents) all.push_back(t);
  }
  for (const auto& t : all) {
    try {
      t->pause();
    } catch (const Error& e) {
      log::debug(kTarget, "error pausing torrent: " + e.chain());
    }
    // The torrent leaves its state for good: its files close, and reads of
    // open streams wake up and fail instead of waiting forever.
    t->take_for_delete();
  }
  s->cancel.cancel();
  const auto end = std::chrono::steady_clock::now() + kStopJoinLimit;
  auto tasks = s->tasks;
  while (tasks->running.load() > 0) {
    // The notification is taken before the count is read again, so a task that finishes between
    // the two steps is not missed.
    auto n = tasks->done.notified();
    if (tasks->running.load() == 0) break;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      log::warn(kTarget, "session tasks still running after stop", {{"tasks", std::to_string(tasks->running.load())}});
      break;
    }
    co_await with_timeout(left, n.wait());
  }
  // The paused torrents queued their have-bitfields: a quit right after
  // this must not lose the pieces verified since the last flush.
  if (!co_await bitv_flushes_settled(std::max<std::chrono::steady_clock::duration>(
          end - std::chrono::steady_clock::now(), std::chrono::seconds(1))))
    log::warn(kTarget, "have-bitfields still being written after stop");
}

// Takes the torrent out of the map first, so lookups stop finding it, then stops it, drops its
// stored record and, if asked, removes its files.
asio::awaitable<void> session_delete(std::shared_ptr<TorrentSession> s, Id20 info_hash, bool delete_files) {
  std::shared_ptr<ManagedTorrent> t;
  TorrentId id = 0;
  {
    std::shared_lock lk(s->torrents_mu);
    for (const auto& [tid, m] : s->torrents)
      if (m->info_hash() == info_hash) {
        t = m;
        id = tid;
        break;
      }
  }
  if (!t) throw Error("no such torrent in db");
  {
    std::unique_lock lk(s->torrents_mu);
    auto it = s->torrents.find(id);
    // The lock was released after the search, so another delete may have come first. Comparing the
    // pointer also catches a different torrent under the same id.
    if (it == s->torrents.end() || it->second != t) throw Error("torrent with id " + std::to_string(id) + " did not exist");
    s->torrents.erase(it);
    s->start_inputs.erase(id);
  }
  try {
    t->pause();
  } catch (const Error& e) {
    log::debug(kTarget, "error pausing torrent before deletion: " + e.chain());
  }
  // Fetched before the torrent gives up its state in the next call; file removal needs both the
  // metadata and the storage.
  auto meta = t->metadata();
  auto storage = t->take_for_delete();
  if (s->store) {
    auto store = s->store;
    auto job = [store, id] { store->remove(id); };
    try {
      co_await BlockingRunner::run_on_pool(job);
      log::debug(kTarget, "deleted torrent from persistence database", {{"id", std::to_string(id)}});
    } catch (const std::exception& e) {
      // A failed store removal does not stop the deletion, since the torrent has already left the
      // session.
      log::error(kTarget, std::string("error deleting torrent from persistence database: ") + e.what(),
                 {{"id", std::to_string(id)}});
    }
  }
  if (!delete_files || !storage || !meta) {
    log::debug(kTarget, "not deleting files");
  } else {
    auto job = [storage, meta] { session_delete_torrent_files(*meta, *storage); };
    co_await BlockingRunner::run_on_pool(job);
  }
  storage.reset();
  log::info(kTarget, "deleted torrent", {{"id", std::to_string(id)}});
}

// Removes the files one by one, then the folders they were in. A failure is logged and the rest
// still goes on.
void session_delete_torrent_files(const TorrentMetadata& meta, TorrentStorage& storage) {
  std::set<std::string> dirs;
  for (std::size_t i = 0; i < meta.files.size(); ++i) {
    const auto& f = meta.files[i];
    // Padding entries are skipped but keep their place in the count, because the storage addresses
    // files by index.
    if (f.is_padding()) continue;
    const auto rel = f.disk_relative_path();
    try {
      storage.remove_file(i, rel);
      log::debug(kTarget, "deleted the file", {{"fi.relative_filename", rel}});
    } catch (const std::exception& e) {
      log::warn(kTarget, "could not delete file", {{"fi.relative_filename", rel}, {"error", e.what()}});
    }
    // Collects every folder above the file: "a/b/c.txt" adds "a/b" and "a". The loop ends at the
    // empty path, so the output folder itself is not listed; rel has to be relative, as the parent
    // of a root is the root again.
    for (auto p = std::filesystem::path(rel).parent_path(); !p.empty(); p = p.parent_path()) dirs.insert(p.string());
  }
  std::vector<std::string> sorted(dirs.begin(), dirs.end());
  // A folder's path is longer than its parent's, so longest first empties children before parents:
  // "a/b" goes before "a".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& d : sorted) {
    try {
      storage.remove_dir_if_empty(d);
      log::debug(kTarget, "removed \"" + d + "\"");
    } catch (const Error& e) {
      log::warn(kTarget, "error removing \"" + d + "\": " + e.chain());
    } catch (const std::exception& e) {
      log::warn(kTarget, "error removing \"" + d + "\": " + e.what());
    }
  }
}

}  // namespace hv::engine
