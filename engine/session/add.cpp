/*
 * Turns a link, a magnet or raw torrent bytes into a running torrent of the session, or into a
 * listing of what would be added. The input is first reduced to an info hash, trackers and perhaps
 * metadata; a magnet then fetches its info from peers, and concurrent adds of the same hash share
 * one fetch through the session's resolves table. File selection and output folder follow from the
 * metadata. The torrent table is checked for the hash before storage is prepared and again when
 * the torrent is inserted, then the record is saved and the torrent started.
 */
#include "engine/session/add.h"

#include <re2/re2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

#include "engine/async/spawn.h"
#include "engine/errors/error.h"
#include "engine/errors/log.h"
#include "engine/managed_torrent/managed_torrent.h"
#include "engine/meta/magnet.h"
#include "engine/peer_info_reader/peer_info_reader.h"
#include "engine/session/ops.h"
#include "engine/session/peer_sources.h"
#include "engine/session/session.h"
#include "engine/storage/filesystem.h"

namespace hv::engine {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "session";
// 32 * 2^20 = 33554432 bytes, the body limit given to the HTTP client when a link is downloaded.
constexpr std::size_t kMaxTorrentFileBytes = 32u << 20;

// What each kind of source yields before any peer is asked. For a magnet, meta is null and
// torrent_bytes empty until the info has been fetched; for torrent bytes both are set at once and
// name_hint stays empty.
struct StageA {
  Id20 info_hash;
  std::vector<std::string> trackers;
  std::optional<std::string> name_hint;
  std::shared_ptr<const TorrentMetadata> meta;
  std::string torrent_bytes;
  bool selection_from_link = false;  // only_files came from the magnet's "so"
};

// Trackers of a torrent file: the announce-list when any tier has an entry,
// else the announce URL; repeats and non-UTF-8 entries dropped.
std::vector<std::string> torrent_trackers(const TorrentFileDecoded& t) {
  std::vector<std::string> raw;
  bool any_tier = false;
  // A list made only of empty tiers counts as no list, so the single announce URL is still used.
  for (const auto& tier : t.announce_list) any_tier |= !tier.empty();
  if (any_tier) {
    for (const auto& tier : t.announce_list) raw.insert(raw.end(), tier.begin(), tier.end());
  } else if (!t.announce.empty()) {
    raw.push_back(t.announce);
  }
  std::vector<std::string> out;
  for (const auto& r : raw) {
    // Looks among the entries already kept, so the order of first appearance survives.
    if (std::find(out.begin(), out.end(), r) != out.end()) continue;
    if (auto u = tracker_url_from_bytes(r)) out.push_back(*u);
  }
  return out;
}

// A tracker text that is a URL of a scheme a tracker can have.
bool looks_like_url(const std::string& t) {
  auto colon = t.find("://");
  if (colon == std::string::npos || colon == 0 || colon + 3 >= t.size()) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = t[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return t.find_first_of(" \t\r\n") == std::string::npos;
}

// Decodes first and moves afterwards: the info hash and trackers are read from t before its
// metadata is moved out, and the bytes are handed on only once nothing reads them any more. A
// decoding failure is rethrown with its cause attached.
StageA from_torrent_bytes(std::string bytes, const std::vector<std::string>& extra_trackers) {
  TorrentFileDecoded t;
  try {
    if (log::enabled(log::Level::Trace)) log::trace(kTarget, "all fields in torrent: (" + std::to_string(bytes.size()) + " bytes)");
    t = torrent_file_decode(bytes);
  } catch (...) {
    throw Error("error decoding torrent", current_error());
  }
  StageA a;
  a.info_hash = t.meta.info_hash;
  a.trackers = torrent_trackers(t);
  // Extra trackers join after the file's own, and the URL check then covers both. A repeat between
  // the two groups stays here and collapses later in the std::set of the shared state.
  a.trackers.insert(a.trackers.end(), extra_trackers.begin(), extra_trackers.end());
  std::erase_if(a.trackers, [](const std::string& u) { return !looks_like_url(u); });
  a.meta = std::make_shared<TorrentMetadata>(std::move(t.meta));
  a.torrent_bytes = std::move(bytes);
  return a;
}

// Besides filling StageA this edits the caller's options: the link's file selection and its peers
// are written into o, so o must be the add's own copy.
StageA from_magnet(const std::string& text, TorrentAddOptions& o) {
  Magnet m;
  // Text of 40 characters is tried as a bare hex info hash first; if it is not valid hex it still
  // goes through the magnet parser.
  std::optional<Id20> bare = text.size() == 40 ? Id20::from_hex(text) : std::nullopt;
  if (bare) {
    m.info_hash = *bare;
  } else {
    try {
      m = Magnet::parse(text);
    } catch (const Error& e) {
      // Recognised by its exact text, so this string has to stay equal to the one Magnet::parse
      // throws. Other parse errors are kept as the cause of a general one.
      if (e.message() == "magnet link has no BitTorrent v1 info hash") throw Error("magnet link didn't contain a BTv1 infohash");
      throw Error("provided path is not a valid magnet URL", e.clone());
    }
  }
  StageA a;
  // A selection given by the caller wins over the link's. The flag is set only when the link's is
  // taken, because only that one may later be trimmed instead of rejected.
  if (!o.only_files && m.select_only) {
    o.only_files = *m.select_only;
    a.selection_from_link = true;
  }
  a.info_hash = m.info_hash;
  // Peers with no usable endpoint are skipped, and those already among initial_peers are not added
  // twice.
  for (const auto& p : m.peers)
    if (auto e = magnet_peer_endpoint(p);
        e && std::find(o.initial_peers.begin(), o.initial_peers.end(), *e) == o.initial_peers.end())
      o.initial_peers.push_back(*e);
  for (auto& t : m.trackers)
    if (looks_like_url(t)) a.trackers.push_back(t);
  a.name_hint = m.name;
  return a;
}

// The parameters are references held across a suspension, so the caller must await this directly
// and keep them alive. The job copies the client pointer and the URL, since it runs on a pool
// thread.
asio::awaitable<StageA> from_http(const std::shared_ptr<TorrentSession>& s, const std::string& url,
                                  const std::vector<std::string>& extra) {
  auto http = s->http;
  auto job = [http, url] {
    hv::http::Request r;
    r.url = url;
    r.max_body_bytes = kMaxTorrentFileBytes;
    return http->send(r);
  };
  auto res = co_await BlockingRunner::run_on_pool(job);
  // No response at all is one error; a response outside 200 to 299 is another, with text such as
  // "GET <url> returned 404 Not Found".
  if (!res) {
    throw Error("error downloading torrent metadata", std::make_shared<Error>(res.error().message));
  }
  const long st = res.response().status;
  if (st < 200 || st > 299) throw Error("GET " + url + " returned " + http_status_text(st));
  co_return from_torrent_bytes(std::move(res.response().body), extra);
}

// True when every part between slashes is a real name: not empty, ".", ".." or holding a NUL. A
// leading slash fails at once.
bool plain_relative(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t i = 0;
  // The <= lets the loop see an empty last part. For "a/" the first round takes "a" and sets i to
  // 2, which equals the size, so the second round takes "" and rejects the name.
  while (i <= name.size()) {
    auto j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    const auto c = name.substr(i, j - i);
    if (c.empty() || c == "." || c == ".." || c.find('\0') != std::string::npos) return false;
    i = j + 1;
  }
  return true;
}

// The figures a tracker is told, read from the torrent when it is still in
// the session.
TrackerStatsProvider tracker_stats_provider(std::weak_ptr<TorrentSession> weak, Id20 hash) {
  // Holds the session weakly, so a tracker task keeping this function does not keep the session
  // alive. Once the session is gone, a null pointer is passed on.
  return [weak, hash] { return session_tracker_stats(weak.lock(), hash); };
}

// Copies until either side is gone; dropping `from` stops its sources.
asio::awaitable<void> forward_peers(PeerAddrStream from, UnboundedSender<tcp::endpoint> to) {
  while (!to.is_closed()) {
    // The two-second limit is there to look at to.is_closed() again even when no address arrives.
    // An empty outer value means the time ran out; an empty inner one means the source has ended.
    auto got = co_await with_timeout(std::chrono::seconds(2), from.recv());
    if (!got) continue;
    if (!*got || !to.send(**got)) co_return;
  }
}

// A link's file selection is written before anyone knows the files: indices
// past the last file are dropped (said in the log), and a selection left
// empty selects every file, as a link without one does.
void drop_unknown_link_files(const TorrentMetadata& meta, std::optional<std::vector<std::size_t>>& only_files) {
  // only_files must hold a value here. With 3 files and a selection of 0, 5 and 7, index 0 stays
  // and the log shows "5,7".
  const std::size_t count = meta.files.size();
  std::string dropped;
  std::size_t n = 0;
  std::erase_if(*only_files, [&](std::size_t i) {
    if (i < count) return false;
    // Only the first eight dropped indices are spelled out, so a link with a huge selection cannot
    // flood the log; the total is added after them.
    if (++n <= 8) dropped += (n > 1 ? "," : "") + std::to_string(i);
    return true;
  });
  if (n == 0) return;
  if (n > 8) dropped += ",... (" + std::to_string(n) + " in all)";
  log::warn(kTarget, "the magnet link selects files the torrent does not have; they are left out",
            {{"files", std::to_string(count)}, {"dropped", dropped}});
  if (only_files->empty()) only_files.reset();
}

using SharedInfo = std::shared_ptr<const TorrentMetadata>;

// This add's part in the fetch of a magnet's info: either it fetches (and
// tells the adds that wait, when it ends by any way), or it waits for the
// add that does.
class InfoFetch {
 public:
  // An entry in resolves means a fetch of that hash is running. Whoever creates it, under the
  // lock, becomes the fetcher; later adds find it and leave a sender there, keeping the receiver
  // in wait_.
  InfoFetch(std::shared_ptr<TorrentSession> s, Id20 hash) : s_(std::move(s)), hash_(hash) {
    std::lock_guard lk(s_->resolves_mu);
    auto [it, first] = s_->resolves.try_emplace(hash_);
    if (first) return;
    auto [tx, rx] = oneshot_channel<SharedInfo>();
    it->second.push_back(std::move(tx));
    wait_.emplace(std::move(rx));
  }
  InfoFetch(const InfoFetch&) = delete;
  InfoFetch& operator=(const InfoFetch&) = delete;
  // Waiters see no info when the fetch failed or was dropped, and try their own.
  ~InfoFetch() { finish(nullptr); }

  // wait_ is set only for an add that waits, so its absence marks the fetcher. wait() dereferences
  // it and may be called only when this is false.
  bool fetching() const { return !wait_; }
  // The fetching add's info; none when that fetch ended without it.
  asio::awaitable<SharedInfo> wait() {
    auto got = co_await wait_->wait();
    co_return got ? *got : nullptr;
  }
  void finish(const SharedInfo& info) {
    // done_ makes a second call harmless. After a successful finish the destructor calls again,
    // and by then another add may own a new entry for the same hash, which must not be removed.
    if (!fetching() || done_) return;
    done_ = true;
    std::vector<OneshotSender<SharedInfo>> waiters;
    {
      // Taking the waiters and erasing the entry under one lock leaves no gap in which an add
      // could join a fetch that has already ended. The sends happen after the lock is released.
      std::lock_guard lk(s_->resolves_mu);
      auto it = s_->resolves.find(hash_);
      waiters = std::move(it->second);
      s_->resolves.erase(it);
    }
    // Without info nothing is sent: the senders are simply destroyed, which ends each wait
    // empty-handed.
    for (auto& w : waiters)
      if (info) w.send(info);
  }

 private:
  std::shared_ptr<TorrentSession> s_;
  Id20 hash_;
  std::optional<OneshotReceiver<SharedInfo>> wait_;
  bool done_ = false;
};

// Starts from the session's settings and replaces only the timeouts the add has set itself.
PeerConnectionSettings merged_peer_options(const TorrentSession& s, const std::optional<PeerConnectionSettings>& o) {
  PeerConnectionSettings m = s.peer_opts;
  if (o) {
    if (o->connect_timeout) m.connect_timeout = o->connect_timeout;
    if (o->io_timeout) m.io_timeout = o->io_timeout;
    if (o->keepalive_interval) m.keepalive_interval = o->keepalive_interval;
  }
  return m;
}
}  // namespace

std::string http_status_text(long status) {
  static const std::map<long, const char*> reasons = {
      {200, "OK"}, {301, "Moved Permanently"}, {302, "Found"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {410, "Gone"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  // A code outside the table gives the bare number: 418 becomes "418", while 404 becomes "404 Not
  // Found".
  auto it = reasons.find(status);
  return std::to_string(status) + (it == reasons.end() ? "" : std::string(" ") + it->second);
}

std::optional<std::vector<std::size_t>> resolve_only_files(const TorrentMetadata& meta,
                                                           const std::optional<std::vector<std::size_t>>& only_files,
                                                           const std::optional<std::string>& regex, bool list_only) {
  if (!only_files && !regex) return std::nullopt;
  if (only_files && regex) throw Error("only_files and only_files_regex are mutually exclusive");
  const std::size_t count = meta.files.size();
  // Explicit indices are checked and returned unchanged. They count from zero, so with 3 files 2
  // is accepted and 3 throws.
  if (only_files) {
    for (auto i : *only_files)
      if (i >= count) throw Error("file id " + std::to_string(i) + " is out of range");
    return only_files;
  }
  RE2::Options ro;
  // A bad pattern is reported through the Error below, so RE2's own logging of it is turned off.
  ro.set_log_errors(false);
  RE2 re(*regex, ro);
  if (!re.ok()) throw Error("filename regex is incorrect", std::make_shared<Error>(re.error()));
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string path = meta.single_file ? (meta.name.empty() ? "torrent-content" : meta.name) : meta.files[i].relative_path();
    // The match is unanchored: "mkv" selects a path that has it anywhere, and a pattern must use ^
    // and $ to cover the whole path.
    if (RE2::PartialMatch(path, re)) out.push_back(i);
  }
  // An empty result is an error rather than an empty selection.
  if (out.empty()) throw Error("none of the filenames match the given regex");
  if (!list_only)
    for (auto i : out)
      log::info(kTarget, "will download", {{"filename", meta.files[i].relative_path()}});
  return out;
}

std::optional<std::string> session_torrent_folder_name(const TorrentMetadata& meta,
                                                       const std::optional<std::string>& hint) {
  // The name is sought in order: the torrent's own name, the hint, then the stem of the largest
  // file's name. Fewer than two files need no folder.
  if (meta.files.size() < 2) return std::nullopt;
  std::optional<std::string> candidate;
  if (auto n = decode_torrent_name(meta.name); n && !n->empty()) candidate = *n;
  else if (hint && !hint->empty()) candidate = *hint;
  if (candidate) {
    // Checked on the name as received, before disk_name changes its parts, and applied to the hint
    // as well.
    if (!plain_relative(*candidate)) throw Error("path traversal in torrent name detected");
    // Named on disk as the torrent's own files are.
    std::string folder;
    // Each part goes through disk_name on its own so the slashes between them survive: "a/b"
    // becomes disk_name("a"), "/", disk_name("b"). The check above has already ruled out empty
    // parts.
    for (std::size_t i = 0; i <= candidate->size();) {
      auto j = std::min(candidate->find('/', i), candidate->size());
      folder += (folder.empty() ? "" : "/") + disk_name(std::string_view(*candidate).substr(i, j - i));
      i = j + 1;
    }
    return folder;
  }
  const TorrentFile* largest = nullptr;
  // With >= the last of equally long files wins: lengths 5, 9, 9 pick the third.
  for (const auto& f : meta.files)
    if (!largest || f.length >= largest->length) largest = &f;
  if (!largest || largest->components.empty()) throw Error("can't determine longest filename");
  // Only the last path component counts, without its final extension: "movie.mkv" gives "movie".
  auto stem = std::filesystem::path(largest->components.back()).stem().string();
  if (stem.empty()) throw Error("can't determine longest filename");
  return disk_name(stem);
}

asio::awaitable<TorrentAddResponse> session_add_torrent(std::shared_ptr<TorrentSession> s, TorrentAddSource source,
                                                        std::optional<TorrentAddOptions> options) {
  // A copy of its own, since reading a magnet changes it.
  TorrentAddOptions o = options.value_or(TorrentAddOptions{});
  log::debug(kTarget, "add_torrent");

  // Stage A: an info hash, trackers and, unless it is a magnet, metadata.
  StageA a;
  if (source.kind == TorrentAddSource::Kind::FileBytes) {
    a = from_torrent_bytes(std::move(source.value), o.extra_trackers);
  } else {
    const auto& text = source.value;
    if (text.rfind("magnet:", 0) == 0 || text.size() == 40) {
      a = from_magnet(text, o);
    } else if (text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0) {
      a = co_await from_http(s, text, o.extra_trackers);
    } else {
      throw Error("unsupported URL " + text + ". Supporting magnet:, http:, and https");
    }
  }

  // Stage B.
  const bool announce = !o.paused && !o.list_only;
  std::optional<PeerAddrStream> peers;
  std::vector<tcp::endpoint> seen;
  auto stats = tracker_stats_provider(s, a.info_hash);
  const auto settings = merged_peer_options(*s, o.peer_options);
  std::optional<InfoFetch> fetch;
  if (a.meta) {
    if (announce)
      peers = session_peer_sources(s, {a.info_hash, a.trackers, announce, o.tracker_interval_override, o.initial_peers,
                                       a.meta->is_private},
                                   stats);
  } else {
    // Whether the torrent is private is part of the info not yet fetched, so false is passed here.
    peers = session_peer_sources(s, {a.info_hash, a.trackers, announce, o.tracker_interval_override, o.initial_peers, false},
                                 stats);
    if (!peers) throw Error("no known way to resolve peers (no DHT, no trackers, no initial_peers)");
    // Ends either as the fetcher, with a.meta still null, or with info from another add. If the
    // awaited fetch came to nothing the loop registers again, and one of the waiting adds becomes
    // the new fetcher.
    for (;;) {
      fetch.emplace(s, a.info_hash);
      if (fetch->fetching()) break;
      if (auto info = co_await fetch->wait()) {
        // Another add fetched it; this one keeps its own peer sources.
        a.torrent_bytes = torrent_file_build(info->info_bytes, a.trackers);
        a.meta = std::move(info);
        break;
      }
    }
  }
  // Only the fetcher of a magnet gets here without metadata.
  if (!a.meta) {
    MetadataFetchOptions fo;
    fo.mse_policy = s->mse_policy;
    auto res = co_await dht_utils_resolve_metadata(s->peer_id, a.info_hash, {}, std::move(*peers), settings,
                                                   s->connector, fo);
    if (res.kind != MetadataResolution::Kind::Resolved || !res.info)
      throw Error("input address stream exhausted, no way to discover torrent metainfo");
    // Must come before the next statement, which moves the info out of the result.
    a.torrent_bytes = torrent_file_build(res.info->info.info_bytes, a.trackers);
    a.meta = std::make_shared<TorrentMetadata>(std::move(res.info->info));
    // Wakes the waiting adds as soon as the info is known, not when this whole add has ended.
    fetch->finish(a.meta);
    seen.assign(res.seen.begin(), res.seen.end());
    // The torrent's first peers: those met while resolving, then the rest.
    auto [tx, rx] = unbounded_channel<tcp::endpoint>();
    for (const auto& p : seen) tx.send(p);
    // On a strand: its receive races a timer, which on several threads at
    // once could take an address and drop it.
    asio::co_spawn(asio::make_strand(s->executor), forward_peers(std::move(res.rest), std::move(tx)), asio::detached);
    // The earlier stream was moved into the resolver, so the torrent gets this channel in its
    // place.
    peers = std::move(rx);
  }

  // Has to precede resolve_only_files, which throws on an index past the last file. Indices from
  // the caller are not trimmed and do meet that error.
  if (a.selection_from_link) drop_unknown_link_files(*a.meta, o.only_files);
  auto only_files = resolve_only_files(*a.meta, o.only_files, o.only_files_regex, o.list_only);

  std::filesystem::path folder;
  if (o.output_folder && o.sub_folder) throw Error("you can't provide both output_folder and sub_folder");
  // An explicit output folder is used as it is; the torrent's name is not appended to it.
  if (o.output_folder) {
    folder = *o.output_folder;
  } else if (o.sub_folder) {
    folder = s->default_output_folder / *o.sub_folder;
  } else if (auto name = session_torrent_folder_name(*a.meta, a.name_hint)) {
    folder = s->default_output_folder / *name;
  } else {
    folder = s->default_output_folder;
  }

  // A listing stops here, before an id is drawn, storage is created or the torrent table is
  // touched.
  if (o.list_only) {
    TorrentAddResponse r;
    r.kind = TorrentAddResponse::Kind::Listing;
    r.listing = TorrentListing{a.info_hash, a.meta, only_files, folder, seen, a.torrent_bytes};
    co_return r;
  }

  // The add's own factory comes first, then a clone of the session's default, then plain files on
  // disk.
  std::shared_ptr<StorageFactory> factory = o.custom_storage_factory;
  if (!factory && s->default_storage_factory) factory = std::shared_ptr<StorageFactory>(s->default_storage_factory->clone_box());
  if (!factory) factory = std::make_shared<FilesystemStorageFactory>();

  TorrentId id = 0;
  // A requested id wins; otherwise the store hands one out, on the pool, and a session without a
  // store uses its atomic counter.
  if (o.requested_id) {
    id = *o.requested_id;
  } else if (s->store) {
    auto store = s->store;
    auto next = [store] { return store->next_id(); };
    id = co_await BlockingRunner::run_on_pool(next);
  } else {
    id = s->next_id.fetch_add(1);
  }

  // The permit stays in scope to the end of the coroutine, so it covers the duplicate checks, the
  // storage, the save and the start.
  auto permit = co_await s->runner->semaphore().acquire();
  // The caller must hold torrents_mu, shared or exclusive. The table is keyed by id, so finding a
  // hash means a scan, and the answer carries the earlier torrent's id, not the one just drawn.
  auto existing = [&]() -> std::optional<TorrentAddResponse> {
    for (const auto& [tid, t] : s->torrents)
      if (t->info_hash() == a.info_hash) return TorrentAddResponse{TorrentAddResponse::Kind::Existing, tid, t, {}};
    return std::nullopt;
  };
  {
    // This early check spares a known torrent the storage work. It cannot settle the matter, as
    // the lock is released before the files are prepared.
    std::shared_lock lk(s->torrents_mu);
    if (auto e = existing()) co_return *e;
  }

  auto shared = std::make_shared<ManagedTorrentShared>();
  shared->id = id;
  shared->info_hash = a.info_hash;
  shared->trackers = std::set<std::string>(a.trackers.begin(), a.trackers.end());
  shared->output_folder = folder;
  shared->only_files = only_files;
  shared->options.allow_overwrite = o.allow_overwrite;
  shared->options.disable_upload = s->disable_upload;
  // A limit given with the add replaces the session's.
  shared->options.peer_limit = o.peer_limit ? o.peer_limit : s->peer_limit;
  shared->options.upload_rate = o.upload_rate;
  shared->options.download_rate = o.download_rate;
  shared->options.peer_opts = PeerConnectionOptions{settings.connect_timeout, settings.io_timeout, settings.keepalive_interval};
  shared->name = a.name_hint;
  shared->runner = s->runner;
  shared->storage_factory = factory;
  shared->session = std::static_pointer_cast<TorrentSessionCore>(s);

  // The storage prepares files on disk: done on the pool, outside the table
  // lock, so lookups of other torrents never wait for it.
  auto meta = a.meta;
  // Captures by value, so the pool thread shares ownership of all it uses.
  auto make_storage = [factory, shared, meta] { return factory->create_and_init(*shared, *meta); };
  std::unique_ptr<TorrentStorage> storage = co_await BlockingRunner::run_on_pool(make_storage);
  std::shared_ptr<ManagedTorrent> torrent;
  {
    std::unique_lock lk(s->torrents_mu);
    if (auto e = existing()) co_return *e;  // another add of this hash won meanwhile
    // Check and insertion happen under one exclusive lock, so two adds of one hash cannot both get
    // in. Both tables are filled together and must be cleared together.
    torrent = ManagedTorrent::create(shared, meta, std::move(storage), o.paused);
    s->torrents[id] = torrent;
    s->start_inputs[id] = TorrentStartInputs{o.initial_peers, o.tracker_interval_override};
  }

  if (s->store) {
    auto store = s->store;
    TorrentRecordSource rec = session_torrent_record(*torrent, o.paused);
    rec.filesystem_storage = factory->is_type_id(FilesystemStorageFactory::kTypeId);
    rec.torrent_bytes = a.torrent_bytes;
    auto save = [store, id, rec] { store->store(id, rec); };
    // The failure is carried out of the handler, then both table entries are removed before it is
    // rethrown, so a torrent that could not be saved does not stay in the session.
    std::exception_ptr failed;
    try {
      co_await BlockingRunner::run_on_pool(save);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      std::unique_lock lk(s->torrents_mu);
      s->torrents.erase(id);
      s->start_inputs.erase(id);
      std::rethrow_exception(failed);
    }
  }

  try {
    // peers is empty for a paused add that came with its metadata, since no sources were opened
    // for it.
    torrent->start(std::move(peers), o.paused);
  } catch (...) {
    throw Error("error starting torrent", current_error());
  }
  if (auto n = torrent->name()) log::info(kTarget, "added torrent", {{"name", *n}});
  co_return TorrentAddResponse{TorrentAddResponse::Kind::Added, id, torrent, {}};
}

}  // namespace hv::engine
