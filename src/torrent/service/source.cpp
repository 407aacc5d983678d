#include "src/torrent/service/source.h"

#include "engine/managed_torrent/file_stream.h"
#include "engine/session/ops.h"
#include "engine/session/session.h"
#include "src/torrent/service/service.h"
#include "src/torrent/service/status.h"
#include "src/torrent/stream_engine/stream_engine.h"

namespace hv::torrent {

namespace asio = boost::asio;

asio::awaitable<Selected> select_torrent_file(std::shared_ptr<TorrentService> service, std::string info_hash,
                                              std::uint64_t index) {
  Selected out;
  auto fail = [&](std::string e) {
    out.error = std::move(e);
    return out;
  };
  bool seeding = false;
  {
    std::lock_guard lk(service->mu);
    if (!service->state.session) co_return fail("no torrent session");
    seeding = service->state.prefs.seeding;
    auto it = service->state.torrents.find(info_hash);
    if (it == service->state.torrents.end()) {
      out.missing = true;
      co_return fail("unknown torrent");
    }
    out.session = service->state.session;
    out.torrent = it->second.handle;
  }
  const auto limit = service->settings().init_limit;
  // A torrent paused while it checked its files (every restored torrent is,
  // after 2 s) goes on checking and would end paused: start it, so that the
  // same check ends live.
  if (out.torrent->stats().state == engine::TorrentStatsState::InitializingPaused) {
    try {
      engine::session_unpause(out.session, out.torrent);
    } catch (const engine::Error& e) {
      co_return fail("unpause: " + e.chain());
    }
  }
  if (auto e = co_await torrent_wait_initialized(out.torrent, limit)) co_return fail(*e);
  // The index is checked before the selection changes: a refused index would
  // otherwise stay in the set and make every later selection fail.
  auto meta = out.torrent->metadata();
  if (!meta || index >= meta->files.size()) {
    out.missing = meta != nullptr;
    co_return fail("invalid file");
  }
  if (torrent_file_complete(*out.torrent, index)) {
    // A finished file plays from disk; with seeding on its torrent goes live
    // all the same, so that it is shared (a restored one starts paused).
    if (seeding && out.torrent->is_paused() && out.torrent->stats().state == engine::TorrentStatsState::Paused) {
      try {
        engine::session_unpause(out.session, out.torrent);
      } catch (const engine::Error& e) {
        co_return fail("unpause: " + e.chain());
      }
      co_await engine::session_persist_torrent(out.session, out.torrent);
    }
    co_return out;
  }

  std::optional<std::set<std::size_t>> changed;
  std::optional<std::string> refused;
  bool unpaused = false;
  {
    std::lock_guard order(service->selection_mu);  // nothing is awaited while it is held
    {
      std::lock_guard lk(service->mu);
      auto it = service->state.torrents.find(info_hash);
      if (it == service->state.torrents.end()) {
        refused = "unknown torrent";
      } else if (!it->second.selected.count(index)) {
        changed.emplace(it->second.selected.begin(), it->second.selected.end());
        changed->insert(index);
      }
    }
    if (changed) {
      try {
        out.torrent->update_only_files(*changed);
        // Kept only once the torrent took it: a refused set is tried again
        // by the next selection of the same file.
        std::lock_guard lk(service->mu);
        if (auto it = service->state.torrents.find(info_hash); it != service->state.torrents.end())
          it->second.selected.insert(index);
      } catch (const engine::Error& e) {
        refused = "only_files: " + e.chain();
      }
    }
    // Under the same lock: a second selection would find it paused too, and
    // its start would fail on the torrent the first one started.
    if (!refused && out.torrent->is_paused()) {
      try {
        engine::session_unpause(out.session, out.torrent);
        unpaused = true;
      } catch (const engine::Error& e) {
        refused = "unpause: " + e.chain();
      }
    }
  }
  if (refused) co_return fail(*refused);
  if (changed || unpaused) co_await engine::session_persist_torrent(out.session, out.torrent);
  if (auto e = co_await torrent_wait_initialized(out.torrent, limit)) co_return fail(*e);
  co_return out;
}

asio::awaitable<StreamOpen> ServiceSource::open(std::string_view info_hash, std::uint64_t index) {
  StreamOpen out;
  auto service = service_.lock();
  if (!service) {
    out.stage = "select";
    out.error = "no torrent session";
    co_return out;
  }
  Selected sel = co_await select_torrent_file(service, std::string(info_hash), index);
  if (sel.error) {
    out.stage = "select";
    out.error = *sel.error;
    out.missing = sel.missing;
    co_return out;
  }
  try {
    out.reader = std::make_unique<EngineFileReader>(engine::FileStream::create(sel.torrent, index),
                                                    torrent_disk_file(*sel.torrent, index));
  } catch (const engine::Error& e) {
    out.stage = "stream";
    out.error = e.chain();
  }
  co_return out;
}

}  // namespace hv::torrent
