/*
 * Starts, reuses and stops the engine session that a torrent service holds. A start runs under
 * `start_mu`: it makes sure of the stream server, resolves the route, and then either hands back
 * the running session or stops it, prepares the store folder and builds a new one. The setters at
 * the end only stop a session whose preferences differ; the next start brings the new values. The
 * shared state is guarded by `mu`, which is taken inside `start_mu` and released before any wait
 * on the engine.
 */
#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/async/spawn.h"
#include "engine/managed_torrent/managed_torrent.h"
#include "engine/session/ops.h"
#include "engine/session/session.h"
#include "engine/stream_connect/stream_connect.h"
#include "src/net_route/net_route.h"
#include "base/log/log.h"
#include "src/torrent/announce/announce.h"
#include "src/torrent/dirs/dirs.h"
#include "src/torrent/service/service.h"
#include "src/torrent/service/source.h"
#include "src/torrent/storage/file_storage.h"
#include "src/torrent/stream_server/stream_server.h"

namespace hv::torrent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using hv::records::EncryptionMode;
using hv::records::Route;
using hv::records::SessionPrefs;

ServiceSettings ServiceSettings::from_environment() {
  ServiceSettings s;
  const char* v = std::getenv("HV_TORRENT_LOOPBACK");
  // Only the exact text "1" turns this on; an unset variable, an empty one or "true" leaves it
  // off. The time limits keep their defaults.
  s.loopback_only = v != nullptr && std::string_view(v) == "1";
  return s;
}

TorrentService::TorrentService(asio::any_io_executor ex, ServiceSettings settings)
    : ex_(std::move(ex)), settings_(settings) {}

TorrentService::~TorrentService() = default;

namespace {
// Tells the stop at program end whether a service exists, without calling process_service, which
// would create one along with its threads.
std::atomic<bool> g_process_service_made{false};
}  // namespace

std::shared_ptr<TorrentService> process_service() {
  // Lives until the process ends, as the engine's tasks on it expect.
  static std::shared_ptr<TorrentService> service = [] {
    // Never deleted, so the executor stored in the service stays valid even while statics are
    // being destroyed.
    auto* pool = new asio::thread_pool(4);
    // Set inside the initializer: a stop that already sees true while the service is still being
    // made waits in process_service until the static is ready.
    g_process_service_made = true;
    return std::make_shared<TorrentService>(pool->get_executor(), ServiceSettings::from_environment());
  }();
  return service;
}

void stop_process_torrent_session() {
  if (!g_process_service_made.load()) return;
  stop_torrent_session(*process_service());
}

namespace {

// A proxy that nobody answers would leave every peer and tracker silent, and
// the add would end as a time-out. One connect shows it up front. The answer
// names the proxy without its password.
std::optional<std::string> proxy_unreachable(const std::string& url) {
  engine::SocksProxyConfig cfg;
  try {
    cfg = engine::socks_proxy_config_parse(url);
  } catch (const std::exception&) {
    return std::nullopt;  // the session start reports a URL it cannot parse
  }
  std::string host = cfg.host;
  // The resolver wants a bare address, so "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code result = asio::error::timed_out;
  asio::ip::tcp::resolver resolver(io);
  asio::steady_timer timer(io, std::chrono::seconds(5));
  // On expiry both the resolve and the socket are ended, so whichever is pending completes with
  // operation_aborted and run() can return. A cancelled timer arrives here with an error and does
  // nothing.
  timer.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  resolver.async_resolve(host, std::to_string(cfg.port), [&](boost::system::error_code ec, auto endpoints) {
    if (ec) {
      result = ec;
      timer.cancel();
      return;
    }
    asio::async_connect(socket, endpoints, [&](boost::system::error_code cec, const auto&) {
      result = cec;
      // Without this cancel, run() would go on waiting for the rest of the five seconds after the
      // answer is known.
      timer.cancel();
    });
  });
  // Runs the handlers on this thread until none is left, which is why they may capture locals by
  // reference.
  io.run();
  if (!result) return std::nullopt;
  // An abort here comes from the timer, so it is reported as the time-out it stands for.
  if (result == asio::error::operation_aborted) result = asio::error::timed_out;
  return "cannot reach the proxy " + engine::proxy_url_redacted(url) + ": " + result.message();
}

// Decides whether a running session may be kept, so a preference that session_options reads has to
// be compared here too. The route's name counts only for Iface: two routes of another kind are
// equal whatever names they carry.
bool same_prefs(const SessionPrefs& a, const SessionPrefs& b) {
  return a.seeding == b.seeding && a.port_forward == b.port_forward && a.encryption == b.encryption &&
         a.proxy == b.proxy && a.route.kind == b.route.kind &&
         (a.route.kind != Route::Kind::Iface || a.route.name == b.route.name);
}

hv::mse::MsePolicy policy_of(EncryptionMode m) {
  switch (m) {
    case EncryptionMode::Off: return hv::mse::MsePolicy::Disabled;
    case EncryptionMode::Only: return hv::mse::MsePolicy::Forced;
    default: return hv::mse::MsePolicy::Preferred;
  }
}

// Written in place of "session.json" only once it is whole on disk.
bool write_replacing(const fs::path& target, const fs::path& temp, const std::string& bytes) {
  // Truncation discards what an earlier, interrupted write left behind. The temp file has to be on
  // the target's file system, or the rename fails; after a failure the caller removes it.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: if 4096 of 10000 go out, the next round starts at
    // offset 4096. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that the final name does not come to point at data still missing
  // from the disk.
  ok = ok && ::fsync(fd) == 0;
  // The close stands first in the expression so that it runs even after an earlier failure.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return false;
  std::error_code ec;
  fs::rename(temp, target, ec);
  return !ec;
}

// Pauses the torrents one after another; a failure is logged and the next one still gets its turn.
asio::awaitable<void> pause_restored_torrents(std::shared_ptr<engine::TorrentSession> s) {
  std::vector<std::shared_ptr<engine::ManagedTorrent>> list;
  for (const auto& e : engine::api_torrent_list(*s))
    if (auto t = engine::session_torrent_lookup(*s, engine::TorrentIdOrHash{engine::TorrentId(e.id)})) list.push_back(t);
  for (auto& t : list) {
    // Waits for the initial check to end, at most 100 rounds of 20 ms, about two seconds of sleep
    // per torrent. After that the pause is tried in whatever state the torrent is.
    for (int i = 0; i < 100; ++i) {
      auto st = t->stats().state;
      if (st != engine::TorrentStatsState::Initializing && st != engine::TorrentStatsState::InitializingPaused) break;
      co_await engine::sleep_for(std::chrono::milliseconds(20));
    }
    std::string err;
    try {
      co_await engine::session_pause(s, t);
    } catch (const engine::Error& e) {
      err = e.chain();
    } catch (const std::exception& e) {
      err = e.what();
    }
    // These two errors mean the torrent is not running anyway. They are recognised by their
    // wording, so a change to the engine's messages would make them show up in the log.
    if (!err.empty() && err.find("not live") == std::string::npos && err.find("already paused") == std::string::npos)
      hv::log::line("torrent", "pausing a restored torrent failed: " + err);
  }
}

asio::awaitable<std::shared_ptr<engine::TorrentSession>> build_session(fs::path root,
                                                                        engine::TorrentSessionOptions o) {
  auto s = co_await engine::session_new(std::move(root), std::move(o));
  co_await pause_restored_torrents(s);
  co_return s;
}

}  // namespace

void prune_session_store(const fs::path& folder) {
  const fs::path file = folder / "session.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  if (!in.good() && !in.eof()) return;
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw, and the file
  // is left as it was.
  auto doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded()) {
    hv::log::line("torrent", "the session store did not parse; leaving it alone");
    return;
  }
  if (!doc.is_object()) return;
  auto it = doc.find("torrents");
  if (it == doc.end() || !it->is_object()) return;
  std::vector<std::string> hashes;
  std::vector<std::string> remove;
  // Keys are collected first and erased after the loop, because erasing during the walk would
  // invalidate the iterator. Entries without a text "output_folder" are kept.
  for (auto m = it->begin(); m != it->end(); ++m) {
    if (!m->is_object()) continue;
    auto of = m->find("output_folder");
    if (of == m->end() || !of->is_string()) continue;
    std::error_code ec;
    if (fs::is_directory(fs::path(of->get<std::string>()), ec)) continue;
    remove.push_back(m.key());
    auto ih = m->find("info_hash");
    if (ih != m->end() && ih->is_string()) hashes.push_back(ih->get<std::string>());
  }
  if (hashes.empty()) return;
  for (auto& k : remove) it->erase(k);
  const fs::path temp = folder / "session.json.pruning";
  if (!write_replacing(file, temp, doc.dump())) {
    hv::log::line("torrent", "could not rewrite the session store");
    std::error_code ec;
    fs::remove(temp, ec);
    return;
  }
  // The files go only after the store was rewritten, so a failed write leaves the records and
  // their files together.
  for (auto& h : hashes) {
    // The names come from a file: only a real info hash names files here.
    if (!info_hash_text(h)) continue;
    std::error_code ec;
    fs::remove(folder / (h + ".torrent"), ec);
    fs::remove(folder / (h + ".bitv"), ec);
  }
  hv::log::line("torrent", "dropped " + std::to_string(hashes.size()) +
                               " torrent(s) from the session store: the data is gone");
}

// Tries to bind each port in turn and returns the first that works, or 0 when none does. The
// acceptor closes on leaving the scope, which frees the port for the session to bind itself.
std::uint16_t probe_listen_port() {
  asio::io_context io;
  for (std::uint16_t p = 42800; p < 42900; ++p) {
    boost::system::error_code ec;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v6(), ec);
    if (ec) continue;
    // Turned off, so that the trial bind covers IPv4 as well as IPv6.
    a.set_option(asio::ip::v6_only(false), ec);
    a.bind({asio::ip::address_v6::any(), p}, ec);
    if (!ec) return p;
  }
  return 0;
}

void stop_torrent_session(TorrentService& service) {
  std::shared_ptr<engine::TorrentSession> s;
  {
    std::lock_guard lk(service.mu);
    // The entries hold handles of the session being stopped, so they go in the same locked section
    // that takes the session out.
    service.state.torrents.clear();
    s = std::move(service.state.session);
    service.state.session.reset();
  }
  // Run after `mu` is released, because this blocks until the engine has stopped. With no session
  // there is nothing to wait for.
  if (s) service.run(engine::session_stop(s));
}

namespace {

// One stream server for the process: started by the first session.
std::variant<std::uint16_t, std::string> stream_server_ensure(TorrentService& service) {
  {
    // Port 0 means not started yet. The caller holds `start_mu`, so no second start can slip in
    // between this check and the store below. Stopping a session leaves the port in place, and
    // later sessions share the server.
    std::lock_guard lk(service.mu);
    if (service.state.stream_port != 0) return service.state.stream_port;
  }
  std::shared_ptr<StreamServer> server;
  try {
    // The source gets a weak pointer because the service owns the server; a strong one would form
    // a cycle that keeps both alive. The service itself must be held by a shared_ptr for this to
    // work.
    server = StreamServer::bind(service.executor(), std::make_shared<ServiceSource>(service.weak_from_this()));
  } catch (const std::system_error& e) {
    return "cannot open local stream port: " + e.code().message();
  }
  server->start();
  const std::uint16_t port = server->port();
  std::lock_guard lk(service.mu);
  service.server = server;
  service.state.stream_port = port;
  return port;
}

std::variant<std::optional<std::string>, hv::net_route::RouteError> bind_interface_of(const Route& route) {
  std::vector<hv::net_route::Adapter> list;
  // The adapters are listed only when the route is not Auto; for Auto, resolve_route gets an empty
  // list.
  if (route.kind != Route::Kind::Auto) list = hv::net_route::list_net_interfaces();
  return hv::net_route::resolve_route(route, list);
}

std::shared_ptr<engine::TorrentSession> reusable_session(TorrentService& service, const SessionPrefs& prefs,
                                                         const std::optional<std::string>& iface) {
  std::lock_guard lk(service.mu);
  // The resolved interface is compared besides the preferences, since an unchanged route can
  // resolve to another interface than it did at the last start.
  if (service.state.session && same_prefs(prefs, service.state.prefs) && iface == service.state.bind_interface)
    return service.state.session;
  return nullptr;
}

// The store folder, rid of torrents whose data is gone.
std::optional<std::string> session_store_ready(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return "cannot create the session store: " + ec.message();
  // Its records and .torrent files carry tracker passkeys: this user's alone.
  fs::permissions(folder, fs::perms::owner_all, ec);
  // Symlinks are passed over because is_regular_file and permissions both follow them, and the
  // mode of a file elsewhere would change. If the folder cannot be opened, the loop has no rounds.
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write, ec);
  // Has to come before the session is built, which restores its torrents from this store.
  prune_session_store(folder);
  return std::nullopt;
}

engine::TorrentSessionOptions session_options(const TorrentService& service, const SessionPrefs& prefs,
                                              const fs::path& store_folder, const std::optional<std::string>& iface) {
  engine::TorrentSessionOptions o;
  engine::ListenerOptions l;
  l.listen_addr = {asio::ip::address_v6::any(), probe_listen_port()};
  l.enable_upnp_port_forwarding = prefs.port_forward;
  o.listen = l;
  engine::DhtOptions d;
  d.persistence_options.reset();
  o.dht = d;
  o.persistence = engine::PersistenceOptions{store_folder};
  o.fastresume = true;
  engine::ConnectOptions c;
  // An empty preference leaves the URL unset instead of passing an empty one.
  if (!prefs.proxy.empty()) c.socks_proxy_url = prefs.proxy;
  o.connect = c;
  o.bind_device_name = iface;
  o.disable_upload = !prefs.seeding;
  o.encryption = policy_of(prefs.encryption);
  o.default_storage_factory = std::shared_ptr<engine::StorageFactory>(torrent_storage_factory_boxed());
  // Comes last because it takes back the DHT options set above.
  if (service.settings().loopback_only) {
    o.dht.reset();
    o.disable_local_service_discovery = true;
    o.allow_loopback_peers = true;
  }
  return o;
}

// The session, its restored torrents paused; failures name the proxy
// without its password.
std::variant<std::shared_ptr<engine::TorrentSession>, std::string> session_start(TorrentService& service,
                                                                                 const fs::path& root,
                                                                                 engine::TorrentSessionOptions o,
                                                                                 const std::string& proxy) {
  if (!proxy.empty())
    if (auto down = proxy_unreachable(proxy)) return redact_proxy("torrent session failed: " + *down, proxy);
  try {
    // Blocks until the session is built and its restored torrents are paused. An exception from
    // the coroutine is rethrown here through the future, so the handlers below see engine failures
    // too.
    return service.run(build_session(root, std::move(o)));
  } catch (const engine::Error& e) {
    return redact_proxy("torrent session failed: " + e.chain(), proxy);
  } catch (const std::exception& e) {
    return redact_proxy(std::string("torrent session failed: ") + e.what(), proxy);
  }
}

}  // namespace

std::variant<SessionStart, std::string> ensure_torrent_session(TorrentService& service, const fs::path& root,
                                                               const SessionPrefs& prefs) {
  // Held to the end of the function, across the stop and the build; `mu` is taken only for short
  // stretches inside it.
  std::lock_guard start_lock(service.start_mu);
  auto server = stream_server_ensure(service);
  if (auto* e = std::get_if<std::string>(&server)) return *e;
  const std::uint16_t port = std::get<std::uint16_t>(server);

  // The route on every start: the chosen adapter may have changed.
  auto route = bind_interface_of(prefs.route);
  if (auto* e = std::get_if<hv::net_route::RouteError>(&route)) return e->key;
  const auto iface = std::get<std::optional<std::string>>(route);
  if (auto running = reusable_session(service, prefs, iface)) return SessionStart{running, port};

  // The old session must be gone before the store is touched, since pruning rewrites
  // "session.json" in the same folder. A failure after this point leaves the service without a
  // session, and the next call starts afresh.
  stop_torrent_session(service);
  const fs::path folder = root / ".session";
  if (auto err = session_store_ready(folder)) return *err;
  auto started = session_start(service, root, session_options(service, prefs, folder, iface), prefs.proxy);
  if (auto* e = std::get_if<std::string>(&started)) return *e;
  auto s = std::get<std::shared_ptr<engine::TorrentSession>>(started);

  // Session, preferences and interface are stored in one locked section, because reusable_session
  // and stop_if judge the session by the values beside it.
  std::lock_guard lk(service.mu);
  service.state.session = s;
  service.state.prefs = prefs;
  service.state.bind_interface = iface;
  return SessionStart{s, port};
}

namespace {

// Stops the session when `differs` says so for the preferences it was started with. The new value
// is not stored here. If a session runs with seeding off, torrent_set_seeding(true) stops it and
// answers true; the same call again finds no session and answers false.
template <class Differs>
bool stop_if(TorrentService& service, Differs differs) {
  // After a start that runs now: compared with the session it makes.
  std::lock_guard start_lock(service.start_mu);
  bool restart = false;
  {
    std::lock_guard lk(service.mu);
    restart = service.state.session && differs(service.state.prefs);
  }
  if (!restart) return false;
  // `mu` is already released here, as stop_torrent_session locks it again and a std::mutex cannot
  // be locked twice by one thread. `start_mu` is still held, so no new session starts meanwhile.
  stop_torrent_session(service);
  return true;
}

}  // namespace

bool torrent_set_seeding(TorrentService& service, bool seeding) {
  return stop_if(service, [&](const SessionPrefs& p) { return p.seeding != seeding; });
}
bool torrent_set_port_forward(TorrentService& service, bool on) {
  return stop_if(service, [&](const SessionPrefs& p) { return p.port_forward != on; });
}
bool torrent_set_proxy(TorrentService& service, const std::string& url) {
  return stop_if(service, [&](const SessionPrefs& p) { return p.proxy != url; });
}
bool torrent_set_encryption(TorrentService& service, EncryptionMode mode) {
  return stop_if(service, [&](const SessionPrefs& p) { return p.encryption != mode; });
}
bool torrent_set_route(TorrentService& service, const Route& route) {
  // The same rule as in same_prefs, and the two must agree: going from Iface "eth0" to Iface "wg0"
  // stops the session, while a different name on an unchanged kind other than Iface does not.
  return stop_if(service, [&](const SessionPrefs& p) {
    return p.route.kind != route.kind || (route.kind == Route::Kind::Iface && p.route.name != route.name);
  });
}

}  // namespace hv::torrent
