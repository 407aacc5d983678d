#include "src/torrent/service/add.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <fstream>
#include <set>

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
  if (!ec) fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
  if (!ec) (void)hv::fs::write_file_atomic(file, bytes, 0600);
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

// One add: where it runs, and what is known of the torrent so far.
struct Add {
  TorrentService& service;
  std::shared_ptr<engine::TorrentSession> session;
  const hv::records::SessionPrefs& prefs;
  std::string source;
  bool link = false;  // a URL other than a magnet link
  std::optional<std::string> hash{};
  std::optional<std::string> bytes{};  // the .torrent file
  bool from_meta_store = false;
  bool from_file = false;  // a local .torrent file: there is no link to retry
  std::optional<PeerAddrs> initial{};  // from our own announce
};

// The answer for an add that came back without a response.
std::optional<std::string> failure_of(const Outcome& r, const std::string& proxy) {
  if (r.timed_out) return std::string("resolve_timeout");
  if (!r.response) return redact_proxy(r.error, proxy);
  return std::nullopt;
}

Outcome listing_add(Add& a) {
  engine::TorrentAddOptions lo;
  lo.list_only = true;
  if (a.initial) lo.initial_peers = *a.initial;
  return engine_add(a.service, a.session, engine::TorrentAddSource::link(a.source), lo);
}

// A magnet link or a URL may name its hash; a local file must be a torrent.
std::optional<std::string> source_read(Add& a) {
  const bool magnet = a.source.size() >= 7 && a.source.rfind("magnet:", 0) == 0;
  a.link = !magnet && a.source.find("://") != std::string::npos;
  if (magnet || a.link) {
    try {
      a.hash = engine::id20_fmt_hex(engine::Magnet::parse(a.source).info_hash);
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  std::string data;
  if (auto ec = hv::fs::read_file(a.source, data, kMaxTorrentFile)) return ec.message();
  try {
    a.hash = engine::id20_fmt_hex(engine::torrent_file_decode(data).meta.info_hash);
  } catch (const engine::Error& e) {
    // A torrent for v2 only is a torrent all the same, of a kind not supported.
    if (e.chain().find(engine::kV2OnlyTorrent) != std::string::npos) return std::string(engine::kV2OnlyTorrent);
    return "not a torrent file: " + e.chain();
  } catch (const std::exception& e) {
    return std::string("not a torrent file: ") + e.what();
  }
  a.bytes = std::move(data);
  a.from_file = true;
  return std::nullopt;
}

// A link to a .torrent file: the engine fetches it for a listing first,
// so that the torrent gets a folder of its own like every other.
std::optional<std::string> link_listing_read(Add& a) {
  if (!a.link || a.hash) return std::nullopt;
  auto r = listing_add(a);
  if (auto failed = failure_of(r, a.prefs.proxy)) return failed;
  if (!r.response->listing) return std::string("torrent not started");
  a.bytes = r.response->listing->torrent_file;
  a.hash = engine::id20_fmt_hex(r.response->listing->info_hash);
  return std::nullopt;
}

void meta_store_read(Add& a, const fs::path& default_dir) {
  if (a.bytes || !a.hash) return;
  std::string data;
  if (!hv::fs::read_file(torrent_meta_path(default_dir, *a.hash), data, kMaxTorrentFile)) {
    a.bytes = std::move(data);
    a.from_meta_store = true;
  }
}

// Our own announce, on the session's route, finds the first peers; the
// engine asks them for the metadata.
std::optional<std::string> metadata_from_trackers(Add& a) {
  if (a.bytes || !a.hash) return std::nullopt;
  std::uint16_t listen_port = a.session->listen_addr ? a.session->listen_addr->port() : 0;
  std::optional<std::string> iface;
  {
    std::lock_guard lk(a.service.mu);
    iface = a.service.state.bind_interface;
  }
  AnnounceRoute route;
  route.proxy = a.prefs.proxy;
  if (iface) {
    route.local_ip = hv::net_route::adapter_ipv4(hv::net_route::list_net_interfaces(), *iface);
    route.interface_unusable = !route.local_ip;
  }
  std::vector<asio::ip::address> local;
  for (const auto& ad : hv::net_route::list_net_interfaces()) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(ad.addr, ec);
    if (!ec) local.push_back(ip);
  }
  const auto answered = announce_all_trackers(a.source, *a.hash, listen_port, route);
  a.initial = drop_own_address(answered, listen_port, local);
  if (a.initial->size() != answered.size()) hv::log::line("torrent", "left our own address out of the resolve");
  auto r = listing_add(a);
  if (auto failed = failure_of(r, a.prefs.proxy)) return failed;
  if (r.response->listing)
    a.bytes = r.response->listing->torrent_file;
  else
    hv::log::line("torrent", "list_only did not answer with a listing");
  return std::nullopt;
}

// A folder made before the name was known takes the name now.
void folder_rename_for_name(TorrentService& service, const TorrentRoots& roots, const std::string& hash,
                            const std::optional<std::string>& name) {
  auto old = find_torrent_folder(roots.search_roots, hash);
  if (!old) return;
  fs::path target = old->parent_path() / torrent_folder_name(hash, name);
  std::error_code ec;
  if (same_path_text(target, *old) || fs::exists(fs::symlink_status(target, ec))) return;
  torrent_leave_session(service, hash);
  fs::rename(*old, target, ec);
  if (ec)
    hv::log::line("torrent", "could not rename " + hash + ": " + ec.message());
  else
    hv::log::line("torrent", hash + " renamed to " + target.filename().string());
}

// What a magnet link itself asks for: its peers ("x.pe") and its files
// ("so").
struct LinkWishes {
  std::vector<boost::asio::ip::tcp::endpoint> peers;
  std::optional<std::vector<std::size_t>> files;
};

LinkWishes link_wishes(const Add& a) {
  LinkWishes w;
  if (a.source.rfind("magnet:", 0) != 0) return w;
  try {
    auto m = engine::Magnet::parse(a.source);
    for (const auto& p : m.peers)
      if (auto e = engine::magnet_peer_endpoint(p)) w.peers.push_back(*e);
    w.files = std::move(m.select_only);
  } catch (const std::exception&) {
  }
  return w;
}

// Paused, with no file selected unless the link names its files. The
// metadata at hand first; when the engine cannot use it, the source itself.
std::variant<std::shared_ptr<engine::ManagedTorrent>, std::string> paused_add(Add& a,
                                                                              const std::optional<fs::path>& folder) {
  const LinkWishes wishes = link_wishes(a);
  engine::TorrentAddOptions ao;
  ao.paused = true;
  ao.allow_overwrite = true;
  ao.only_files = std::vector<std::size_t>{};
  ao.output_folder = folder;
  if (a.initial) ao.initial_peers = *a.initial;
  for (const auto& p : wishes.peers)
    if (std::find(ao.initial_peers.begin(), ao.initial_peers.end(), p) == ao.initial_peers.end())
      ao.initial_peers.push_back(p);
  if (wishes.files && a.bytes) {
    // The files of the link that the torrent has.
    std::vector<std::size_t> kept;
    try {
      const auto count = engine::torrent_file_decode(*a.bytes).meta.files.size();
      for (auto i : *wishes.files)
        if (i < count) kept.push_back(i);
    } catch (const std::exception&) {
    }
    ao.only_files = std::move(kept);
  }
  Outcome added;
  bool resolved = false;
  if (a.bytes) {
    added = engine_add(a.service, a.session, engine::TorrentAddSource::bytes(*a.bytes), ao);
    // A file's own error is the answer: as a link it would only be refused.
    if (a.from_file)
      if (auto failed = failure_of(added, a.prefs.proxy)) return *failed;
    if (added.timed_out) {
      hv::log::line("torrent", "metadata timed out, resolving");
    } else if (!added.response) {
      hv::log::line("torrent", "metadata unusable, resolving: " + redact_proxy(added.error, a.prefs.proxy));
    } else {
      resolved = true;
    }
  }
  if (!resolved) {
    // The engine takes the link's own selection when none is given.
    if (wishes.files) ao.only_files.reset();
    added = engine_add(a.service, a.session, engine::TorrentAddSource::link(a.source), ao);
    if (auto failed = failure_of(added, a.prefs.proxy)) return *failed;
  }
  if (added.response->kind == engine::TorrentAddResponse::Kind::Listing || !added.response->torrent)
    return std::string("torrent not started");
  return added.response->torrent;
}

// The record of the added torrent, which the service now tracks; the whole
// .torrent file is kept in the meta store when it is not there yet.
std::variant<TorrentAdded, std::string> added_record(TorrentService& service, const TorrentRoots& roots,
                                                     const std::shared_ptr<engine::ManagedTorrent>& t,
                                                     const std::optional<std::string>& bytes,
                                                     std::uint16_t stream_port,
                                                     const std::optional<std::vector<std::size_t>>& link_selected) {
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
    e.path = f.shown_path();
    e.size = f.length;
    e.url = hv::media::torrent_stream_url(stream_port, out.info_hash, i, e.path);
    out.files.push_back(std::move(e));
  }
  out.name = t->name();
  // The files a link selected are the entry's first selection, so that a
  // file the player opens later adds to them.
  std::set<std::uint64_t> selected;
  if (link_selected)
    if (auto only = t->only_files())
      for (auto i : *only)
        if (std::find(link_selected->begin(), link_selected->end(), i) != link_selected->end()) selected.insert(i);
  {
    std::lock_guard lk(service.mu);
    service.state.torrents.try_emplace(out.info_hash, TorrentEntry{t, std::move(selected)});
  }
  return out;
}

}  // namespace

std::variant<TorrentAdded, std::string> resolve_and_add_torrent(TorrentService& service, const TorrentRoots& roots,
                                                                const std::string& raw_source,
                                                                const hv::records::SessionPrefs& prefs) {
  auto started = ensure_torrent_session(service, roots.default_dir, prefs);
  if (auto* e = std::get_if<std::string>(&started)) return *e;
  const auto& start = std::get<SessionStart>(started);
  Add a{service, start.session, prefs, trim(raw_source)};

  if (auto failed = source_read(a)) return *failed;
  if (auto failed = link_listing_read(a)) return *failed;
  meta_store_read(a, roots.default_dir);
  if (auto failed = metadata_from_trackers(a)) return *failed;
  if (a.bytes && a.hash && !a.from_meta_store) keep_meta(torrent_meta_path(roots.default_dir, *a.hash), *a.bytes);

  std::optional<std::string> name = a.bytes ? name_of(*a.bytes) : std::nullopt;
  if (name && a.hash) folder_rename_for_name(service, roots, *a.hash, name);
  std::optional<fs::path> folder;
  if (a.hash) folder = torrent_folder_path(roots, *a.hash, name);

  std::error_code ec;
  const bool folder_was_there = folder && fs::exists(*folder, ec);
  auto added = paused_add(a, folder);
  if (auto* e = std::get_if<std::string>(&added)) {
    // A failed add leaves no folder of its own behind.
    if (folder && !folder_was_there) fs::remove_all(*folder, ec);
    return *e;
  }
  return added_record(service, roots, std::get<0>(added), a.bytes, start.stream_port, link_wishes(a).files);
}

}  // namespace hv::torrent
