#include "src/torrent/service/add.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "base/text/text.h"
#include "engine/async/spawn.h"
#include "engine/managed_torrent/managed_torrent.h"
#include "engine/meta/id20.h"
#include "engine/meta/magnet.h"
#include "engine/meta/metainfo.h"
#include "engine/session/add.h"
#include "engine/session/session.h"
#include "src/media/util/stream.h"
#include "src/net_route/net_route.h"
#include "base/fs/atomic_file.h"
#include "base/log/log.h"
#include "src/torrent/announce/announce.h"
#include "src/torrent/service/service.h"
#include "src/torrent/service/status.h"
#include "base/utf8/utf8.h"

namespace hv::torrent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using hv::records::TorrentAdded;

namespace {

constexpr std::size_t kMaxTorrentFile = 64u << 20;

// Unicode white space at both ends goes, as pasted text often carries it.
std::string trim(std::string_view s) { return std::string(hv::text::trim_unicode(s)); }

std::optional<std::string> name_of(const std::string& bytes) {
  try {
    auto d = engine::torrent_file_decode(bytes);
    auto n = lossy_trimmed(d.meta.name);
    if (n.empty()) return std::nullopt;
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void keep_meta(const fs::path& file, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (!ec) (void)hv::fs::write_file_atomic(file, bytes);
}

struct Outcome {
  std::optional<engine::TorrentAddResponse> response;
  std::string error;     // the engine's error chain
  bool timed_out = false;
};

Outcome engine_add(TorrentService& service, std::shared_ptr<engine::TorrentSession> s, engine::TorrentAddSource src,
                   engine::TorrentAddOptions o) {
  auto limit = service.settings().add_limit;
  auto task = [](std::shared_ptr<engine::TorrentSession> s, engine::TorrentAddSource src, engine::TorrentAddOptions o,
                 std::chrono::steady_clock::duration limit) -> asio::awaitable<Outcome> {
    Outcome out;
    try {
      auto r = co_await engine::with_timeout(limit, engine::session_add_torrent(s, std::move(src), std::move(o)));
      if (r)
        out.response = std::move(*r);
      else
        out.timed_out = true;
    } catch (const engine::Error& e) {
      out.error = e.chain();
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    co_return out;
  };
  // The add races its time limit: on a strand, so that the limit's
  // cancellation cannot slip past it on the service's several threads.
  return asio::co_spawn(asio::make_strand(service.executor()), task(std::move(s), std::move(src), std::move(o), limit),
                        asio::use_future)
      .get();
}

std::string whole_bytes_of(const engine::ManagedTorrent& t, const std::optional<std::string>& held) {
  auto meta = t.metadata();
  if (!meta) return {};
  if (held) {
    try {
      if (engine::torrent_file_decode(*held).meta.info_hash == t.info_hash()) return *held;
    } catch (const std::exception&) {
    }
  }
  const auto& tr = t.shared()->trackers;
  return engine::torrent_file_build(meta->info_bytes, {tr.begin(), tr.end()});
}

}  // namespace

std::variant<TorrentAdded, std::string> resolve_and_add_torrent(TorrentService& service, const TorrentRoots& roots,
                                                                const std::string& raw_source,
                                                                const hv::records::SessionPrefs& prefs) {
  // 1.
  auto started = ensure_torrent_session(service, roots.default_dir, prefs);
  if (auto* e = std::get_if<std::string>(&started)) return *e;
  auto session = std::get<SessionStart>(started).session;
  const auto port = std::get<SessionStart>(started).stream_port;

  // 2.
  const std::string source = trim(raw_source);
  const bool magnet = source.size() >= 7 && source.rfind("magnet:", 0) == 0;
  const bool link = !magnet && source.find("://") != std::string::npos;
  std::optional<std::string> hash;
  std::optional<std::string> bytes;
  bool from_meta_store = false;
  if (magnet || link) {
    try {
      hash = engine::id20_fmt_hex(engine::Magnet::parse(source).info_hash);
    } catch (const std::exception&) {
    }
  } else {
    std::string data;
    if (auto ec = hv::fs::read_file(source, data, kMaxTorrentFile)) return ec.message();
    try {
      hash = engine::id20_fmt_hex(engine::torrent_file_decode(data).meta.info_hash);
    } catch (const engine::Error& e) {
      return "not a torrent file: " + e.chain();
    } catch (const std::exception& e) {
      return std::string("not a torrent file: ") + e.what();
    }
    bytes = std::move(data);
  }

  // A link to a .torrent file: the engine fetches it for a listing first,
  // so that the torrent gets a folder of its own like every other.
  if (link && !hash) {
    engine::TorrentAddOptions lo;
    lo.list_only = true;
    auto r = engine_add(service, session, engine::TorrentAddSource::link(source), lo);
    if (r.timed_out) return std::string("resolve_timeout");
    if (!r.response) return redact_proxy(r.error, prefs.proxy);
    if (!r.response->listing) return std::string("torrent not started");
    bytes = r.response->listing->torrent_file;
    hash = engine::id20_fmt_hex(r.response->listing->info_hash);
  }

  // 3.
  if (!bytes && hash) {
    std::string data;
    if (!hv::fs::read_file(torrent_meta_path(roots.default_dir, *hash), data, kMaxTorrentFile)) {
      bytes = std::move(data);
      from_meta_store = true;
    }
  }

  // 4.
  std::optional<PeerAddrs> initial;
  if (!bytes && hash) {
    std::uint16_t listen_port = session->listen_addr ? session->listen_addr->port() : 0;
    std::optional<std::string> iface;
    {
      std::lock_guard lk(service.mu);
      iface = service.state.bind_interface;
    }
    AnnounceRoute route;
    route.proxy = prefs.proxy;
    if (iface) {
      route.local_ip = hv::net_route::adapter_ipv4(hv::net_route::list_net_interfaces(), *iface);
      route.interface_unusable = !route.local_ip;
    }
    initial = announce_all_trackers(source, *hash, listen_port, route);
    engine::TorrentAddOptions lo;
    lo.list_only = true;
    lo.initial_peers = *initial;
    auto r = engine_add(service, session, engine::TorrentAddSource::link(source), lo);
    if (r.timed_out) return std::string("resolve_timeout");
    if (!r.response) return redact_proxy(r.error, prefs.proxy);
    if (r.response->listing)
      bytes = r.response->listing->torrent_file;
    else
      hv::log::line("torrent", "list_only did not answer with a listing");
  }

  // 5.
  if (bytes && hash && !from_meta_store) keep_meta(torrent_meta_path(roots.default_dir, *hash), *bytes);

  // 6.
  std::optional<std::string> name = bytes ? name_of(*bytes) : std::nullopt;

  // 7.
  if (name && hash) {
    if (auto old = find_torrent_folder(roots.search_roots, *hash)) {
      fs::path target = old->parent_path() / torrent_folder_name(*hash, name);
      std::error_code ec;
      if (!same_path_text(target, *old) && !fs::exists(fs::symlink_status(target, ec))) {
        torrent_leave_session(service, *hash);
        fs::rename(*old, target, ec);
        if (ec)
          hv::log::line("torrent", "could not rename " + *hash + ": " + ec.message());
        else
          hv::log::line("torrent", *hash + " renamed to " + target.filename().string());
      }
    }
  }

  // 8.
  std::optional<fs::path> folder;
  if (hash) folder = torrent_folder_path(roots, *hash, name);

  // 9.
  engine::TorrentAddOptions ao;
  ao.paused = true;
  ao.allow_overwrite = true;
  ao.only_files = std::vector<std::size_t>{};
  ao.output_folder = folder;
  if (initial) ao.initial_peers = *initial;
  Outcome added;
  bool resolved = false;
  if (bytes) {
    added = engine_add(service, session, engine::TorrentAddSource::bytes(*bytes), ao);
    if (added.timed_out) {
      hv::log::line("torrent", "metadata timed out, resolving");
    } else if (!added.response) {
      hv::log::line("torrent", "metadata unusable, resolving: " + redact_proxy(added.error, prefs.proxy));
    } else {
      resolved = true;
    }
  }
  if (!resolved) {
    added = engine_add(service, session, engine::TorrentAddSource::link(source), ao);
    if (added.timed_out) return std::string("resolve_timeout");
    if (!added.response) return redact_proxy(added.error, prefs.proxy);
  }

  // 10.
  if (added.response->kind == engine::TorrentAddResponse::Kind::Listing || !added.response->torrent)
    return std::string("torrent not started");
  auto t = added.response->torrent;

  // 11.
  TorrentAdded out;
  out.info_hash = engine::id20_fmt_hex(t->info_hash());
  const std::string whole = whole_bytes_of(*t, bytes);
  if (!whole.empty()) {
    out.trackers = torrent_file_trackers(whole);
    fs::path meta_file = torrent_meta_path(roots.default_dir, out.info_hash);
    std::error_code ec;
    if (!fs::exists(meta_file, ec)) keep_meta(meta_file, whole);
  }
  auto meta = t->metadata();
  if (!meta) return std::string("torrent is not resolved");
  for (std::size_t i = 0; i < meta->files.size(); ++i) {
    const auto& f = meta->files[i];
    hv::records::TorrentFileEntry e;
    e.index = i;
    for (std::size_t k = 0; k < f.components.size(); ++k)
      e.path += (k ? "/" : "") + hv::utf8::lossy(f.components[k]);
    e.size = f.length;
    e.url = hv::media::torrent_stream_url(port, out.info_hash, i, e.path);
    out.files.push_back(std::move(e));
  }
  out.name = t->name();
  {
    std::lock_guard lk(service.mu);
    service.state.torrents.try_emplace(out.info_hash, TorrentEntry{t, {}});
  }
  return out;
}

}  // namespace hv::torrent
