/*
 * Answers questions about a torrent and pauses or removes it, starting from the service's table.
 * Functions that need a torrent copy its shared handle out under service.mu and drop the lock
 * before they call the engine or touch the disk, so slow work does not block the table.
 * torrent_prefetch and torrent_release run engine coroutines through service.run, while
 * torrent_leave_session spawns its own and waits with a limit. torrent_buffered and
 * torrent_local_path lower-case the hash before the lookup; the others use the text as given.
 */
#include "src/torrent/service/status.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "engine/managed_torrent/api.h"
#include "engine/managed_torrent/managed_torrent.h"
#include "engine/meta/id20.h"
#include "engine/session/ops.h"
#include "engine/session/session.h"
#include "base/log/log.h"
#include "src/media/util/torrent_progress.h"
#include "src/torrent/dirs/dirs.h"
#include "src/torrent/service/service.h"
#include "src/torrent/service/source.h"
#include "src/upnp/port_check.h"
#include "base/utf8/utf8.h"

namespace hv::torrent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The returned handle shares ownership, so the torrent outlives the lock even if another thread
// erases its entry meanwhile. An unknown key gives null, which callers must test.
std::shared_ptr<engine::ManagedTorrent> lookup(TorrentService& service, const std::string& key) {
  std::lock_guard lk(service.mu);
  auto it = service.state.torrents.find(key);
  return it == service.state.torrents.end() ? nullptr : it->second.handle;
}

}  // namespace

namespace {
// A live torrent as the completeness test reads one.
class LiveProgress : public hv::media::TorrentFileProgress {
 public:
  explicit LiveProgress(const engine::ManagedTorrent& t) : t_(t) {}
  std::optional<std::uint64_t> file_length(std::size_t index) const override {
    auto meta = t_.metadata();
    if (!meta || index >= meta->files.size()) return std::nullopt;
    return meta->files[index].length;
  }
  // Takes a fresh stats snapshot on every call, so two calls may differ while pieces arrive.
  std::vector<std::uint64_t> file_progress() const override { return t_.stats().file_progress; }

 private:
  // Borrowed, not owned: the adapter must not outlive the torrent. torrent_file_complete builds it
  // as a temporary that ends with the call.
  const engine::ManagedTorrent& t_;
};
}  // namespace

bool torrent_file_complete(const engine::ManagedTorrent& t, std::uint64_t index) {
  // The range test comes before the cast: with a 32-bit size_t, index 4294967296 would wrap to 0
  // and answer for the first file.
  return index <= SIZE_MAX && hv::media::torrent_file_complete(LiveProgress(t), static_cast<std::size_t>(index));
}

std::vector<std::uint8_t> collect_piece_flags(const std::vector<std::uint8_t>& bits, std::size_t n) {
  std::vector<std::uint8_t> out;
  // Clamped to the bits present, so a short field cannot be read past its end: one byte with n =
  // 20 gives 8 flags.
  n = std::min(n, bits.size() * 8);
  out.reserve(n);
  // For k = 10 this reads byte 1 and shifts by 5, the third bit from the top. The byte 0xA0 with n
  // = 3 gives 1, 0, 1.
  for (std::size_t k = 0; k < n; ++k) out.push_back((bits[k >> 3] >> (7 - (k & 7))) & 1);
  return out;
}

hv::records::TorrentStatus torrent_status(TorrentService& service, const std::string& info_hash, std::uint64_t index) {
  hv::records::TorrentStatus st;
  auto t = lookup(service, info_hash);
  if (!t) {
    st.state = "gone";
    return st;
  }
  auto s = t->stats();
  st.state = engine::torrent_stats_state_display(s.state);
  st.error = s.error;
  st.error_kind = s.error_kind;
  // Peer counts and speeds exist only while the torrent is live; otherwise these fields keep the
  // record's defaults.
  if (s.live) {
    st.peers = s.live->counters.peers.live;
    st.peers_seen = s.live->counters.peers.seen;
    st.banned_peers = s.live->counters.banned_peers;
    // The factor is 2^20, so a speed of 1.5 becomes 1572864.
    st.down_bps = s.live->download_speed * 1048576.0;
    st.up_bps = s.live->upload_speed * 1048576.0;
  }
  // Progress and metadata are tested separately, since either can be absent or too short for the
  // index; the field concerned then keeps its default.
  if (index < s.file_progress.size()) st.file_done = s.file_progress[index];
  if (auto meta = t->metadata(); meta && index < meta->files.size()) st.file_size = meta->files[index].length;
  st.total_done = s.progress_bytes;
  st.total_size = s.total_bytes;
  return st;
}

// Returns an empty list for every failure: no session, unknown torrent, an engine exception, no
// metadata or a bad index. A caller cannot tell these from a file with nothing buffered.
Fractions torrent_buffered(TorrentService& service, const std::string& info_hash, std::uint64_t index) {
  std::shared_ptr<engine::ManagedTorrent> t;
  {
    std::lock_guard lk(service.mu);
    if (!service.state.session) return {};
    auto it = service.state.torrents.find(hv::text::ascii_lower(info_hash));
    if (it == service.state.torrents.end()) return {};
    t = it->second.handle;
  }
  std::pair<std::vector<std::uint8_t>, std::uint32_t> haves;
  try {
    haves = engine::api_torrent_haves(t, std::to_string(t->id()));
  } catch (const std::exception&) {
    return {};
  }
  auto meta = t->metadata();
  if (!meta || index >= meta->files.size()) return {};
  const auto& f = meta->files[index];
  // The second value caps the flags, which drops the unused bits of the last byte: 10 pieces in
  // two bytes give 10 flags, not 16.
  const auto flags = collect_piece_flags(haves.first, haves.second);
  Fractions out;
  // Pieces run across the whole torrent, not per file, so the file's offset and length are needed
  // to place it among them.
  for (const auto& [start, end] : hv::media::buffered_fractions(flags, meta->piece_length, f.offset, f.length))
    out.push_back({start, end});
  return out;
}

std::optional<TorrentLocalFile> torrent_local_path(TorrentService& service, const TorrentRoots& roots,
                                                   const std::string& info_hash, std::uint64_t index) {
  // The text is checked first because it goes on to build a folder path below.
  if (!info_hash_text(info_hash)) return std::nullopt;
  auto t = lookup(service, hv::text::ascii_lower(info_hash));
  if (!t) return std::nullopt;
  const bool complete = torrent_file_complete(*t, index);
  auto meta = t->metadata();
  if (!meta || index >= meta->files.size()) return std::nullopt;
  const auto& file = meta->files[index];
  if (file.is_padding()) return std::nullopt;
  fs::path path = torrent_folder_path(roots, info_hash, std::nullopt) / file.disk_relative_path();
  std::error_code ec;
  // With the error code, a failed lookup counts as not existing instead of throwing. A partly
  // downloaded file still gets its path, with complete false.
  if (!fs::exists(path, ec)) return std::nullopt;
  // The JSON writer throws on invalid UTF-8, so the path is converted here; for such a name the
  // text can differ from the one on disk.
  return TorrentLocalFile{hv::utf8::lossy(path.string()), complete};
}

std::string write_local_file(const std::optional<TorrentLocalFile>& f) {
  if (!f) return "null";
  nlohmann::ordered_json j;
  j["path"] = f->path;
  j["complete"] = f->complete;
  return j.dump();
}

std::optional<std::string> torrent_prefetch(TorrentService& service, const std::string& info_hash,
                                            std::uint64_t index) {
  // The service must already be owned by a shared_ptr, or shared_from_this throws. The coroutine
  // takes that pointer and keeps the service alive while it runs.
  auto sel = service.run(select_torrent_file(service.shared_from_this(), info_hash, index));
  return sel.error;
}

// Only pauses: the table entry and its selected files stay, so a later selection of an unfinished
// file finds the torrent paused and starts it again.
void torrent_release(TorrentService& service, const std::string& info_hash) {
  std::shared_ptr<engine::TorrentSession> s;
  std::shared_ptr<engine::ManagedTorrent> t;
  {
    std::lock_guard lk(service.mu);
    if (!service.state.session) return;
    auto it = service.state.torrents.find(info_hash);
    if (it == service.state.torrents.end()) return;
    s = service.state.session;
    t = it->second.handle;
  }
  if (t->is_paused()) return;
  try {
    service.run(engine::session_pause(s, t));
  } catch (const std::exception&) {
    // Paused meanwhile, or in its error state: nothing to release.
  }
}

namespace {
// The session is taken by value, so the coroutine's frame keeps it alive even after the waiting
// caller has given up. Engine errors come back as text; other exceptions travel through the
// future.
asio::awaitable<std::optional<std::string>> delete_task(std::shared_ptr<engine::TorrentSession> s, engine::Id20 hash) {
  try {
    co_await engine::session_delete(s, hash, false);
  } catch (const engine::Error& e) {
    co_return e.chain();
  }
  co_return std::nullopt;
}
}  // namespace

void torrent_leave_session(TorrentService& service, const std::string& info_hash) {
  std::shared_ptr<engine::TorrentSession> s;
  {
    std::lock_guard lk(service.mu);
    // Erased first, so lookups stop finding the torrent while the engine is still removing it, and
    // even when there is no session.
    service.state.torrents.erase(info_hash);
    s = service.state.session;
  }
  if (!s) return;
  engine::Id20 hash;
  try {
    auto which = engine::torrent_id_or_hash_parse(info_hash);
    // The parser also accepts a torrent id; only a hash goes on to the delete.
    if (!std::holds_alternative<engine::Id20>(which)) return;
    hash = std::get<engine::Id20>(which);
  } catch (const std::exception&) {
    return;
  }
  // The wait below blocks the calling thread. Called from the executor's only thread, it would
  // keep the task from running until the limit passed.
  auto f = asio::co_spawn(service.executor(), delete_task(s, hash), asio::use_future);
  // On timeout the future is dropped without blocking and the delete is not cancelled.
  if (f.wait_for(service.settings().leave_limit) != std::future_status::ready) {
    hv::log::line("torrent", info_hash + " did not leave the session in time");
    return;
  }
  try {
    if (auto err = f.get()) hv::log::line("torrent", info_hash + " could not leave the session: " + *err);
  } catch (const std::exception& e) {
    hv::log::line("torrent", info_hash + " panicked leaving the session: " + e.what());
  }
}

hv::records::PortStatus torrent_port_status(TorrentService& service, bool on) {
  if (!on) return {"off", 0, std::nullopt};
  std::uint16_t port = 0;
  {
    std::lock_guard lk(service.mu);
    auto& s = service.state.session;
    if (s && s->listen_addr) port = s->listen_addr->port();
  }
  // Zero covers both no session and a session without a listen address. The router is asked only
  // after the lock is released.
  if (port == 0) return {"no_session", 0, std::nullopt};
  return hv::upnp::upnp_port_check(port);
}

std::vector<std::string> running_torrents(TorrentService& service) {
  std::shared_ptr<engine::TorrentSession> s;
  {
    std::lock_guard lk(service.mu);
    s = service.state.session;
  }
  std::vector<std::string> out;
  if (!s) return out;
  // Lists from the engine, not the table, so a torrent whose removal timed out still appears while
  // the session holds it.
  for (const auto& e : engine::api_torrent_list(*s)) out.push_back(e.info_hash);
  return out;
}

}  // namespace hv::torrent
