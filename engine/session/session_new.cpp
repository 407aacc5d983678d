/*
 * Builds a TorrentSession in session_new, with helpers that each fill some fields of the shared
 * object. The order matters: the bind device comes first because listeners, DHT, HTTP client and
 * UDP tracker socket use it, the runner exists before the bitfield factory takes it, and limits
 * are in place before peers are accepted and stored torrents return. A failing step ends the build
 * with an Error that names it, except that an Error from local discovery only warns. Background
 * work goes through session_spawn, which counts it so that stopping can wait for it.
 */
#include <boost/asio/this_coro.hpp>
#include <random>

#include "engine/async/spawn.h"
#include "engine/dht/persistence.h"
#include "engine/errors/error.h"
#include "engine/errors/log.h"
#include "engine/session/incoming.h"
#include "engine/session/listeners.h"
#include "engine/session/restore.h"
#include "engine/session/session.h"
#include "engine/upnp/upnp.h"
#include "base/app_dir/app_dir.h"

namespace hv::engine {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "session";


// Runs `f` with any exception it throws wrapped in `context`.
template <class F>
auto step(const std::string& context, F&& f) -> decltype(f()) {
  // Suits plain calls only: an awaitable returned by `f` would throw later, when awaited, outside
  // this try. Steps that await, such as dht_start and store_open, therefore need a try of their
  // own.
  try {
    return f();
  } catch (...) {
    throw Error(context, current_error());
  }
}

std::random_device& rng() {
  static std::random_device rd;
  return rd;
}

// The HTTP client's proxy from a socks URL: socks5, socks5h or socks4a,
// port 1080 when none is given.
std::string http_client_socks_proxy_new(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) throw Error("invalid proxy URL");
  const auto scheme = url.substr(0, colon);
  if (scheme != "socks5" && scheme != "socks5h" && scheme != "socks4a")
    throw Error("unsupported proxy scheme " + scheme);
  auto rest = std::string_view(url).substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto host = rest.substr(rest.rfind('@') == std::string_view::npos ? 0 : rest.rfind('@') + 1);
  // An IPv6 host has colons of its own, so after a leading bracket only "]:" marks a port: "[::1]"
  // has none, "[::1]:9050" has one.
  const bool has_port = host.empty() ? false
                        : host.front() == '[' ? host.find("]:") != std::string_view::npos
                                              : host.find(':') != std::string_view::npos;
  if (host.empty()) throw Error("missing host");
  std::string out = scheme + "://" + std::string(rest);
  if (!has_port) out += ":1080";
  return out;
}
}  // namespace

namespace {
asio::awaitable<void> tracked(std::shared_ptr<SessionTasks> tasks, asio::awaitable<void> task) {
  // The count drops in a destructor, so it happens whether the task returns, throws or is
  // destroyed while suspended. The decrement is atomic, so only the task that brings it to zero
  // wakes the waiters. The guard shares ownership of the counter, which can thus outlive the
  // session.
  struct Done {
    std::shared_ptr<SessionTasks> t;
    ~Done() {
      if (--t->running == 0) t->done.notify_waiters();
    }
  } done{std::move(tasks)};
  co_await std::move(task);
}
}  // namespace

void session_spawn(TorrentSession& s, std::string name, asio::awaitable<void> task) {
  // Raised before the spawn: if the task counted itself, the counter could still read zero while
  // the task waits for its first turn, and a stop would not wait for it.
  ++s.tasks->running;
  spawn_named(s.executor, std::move(name), s.cancel, tracked(s.tasks, std::move(task)));
}

Id20 generate_peer_id() {
  static constexpr std::string_view digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string id = "-qN";
  // The values index the digit table, so 10 would come out as 'A'. Prefix, digits and dash make 8
  // bytes and the random part 12, together the 20 of an Id20.
  for (int v : {9, 0, 1, 0}) id += digits[static_cast<std::size_t>(v)];
  id += '-';
  auto& rd = rng();
  for (int i = 0; i < 12; ++i) id += static_cast<char>(rd() & 0xff);
  return Id20::from_bytes(id);
}

std::optional<std::filesystem::path> default_session_store_folder() {
  auto r = hv::app_dir::resolve(hv::app_dir::Kind::data, hv::app_dir::portable_root(),
                                [](const char* n) { return std::getenv(n); });
  if (!r.ok()) return std::nullopt;
  return *r.path / "session" / "data";
}

namespace {

void bind_device_open(TorrentSession& s, const TorrentSessionOptions& opts) {
  if (!opts.bind_device_name) return;
  const auto& name = *opts.bind_device_name;
  s.bind_device = step("error creating bind device " + name, [&] { return bind_device_new(name); });
}

// Only opens the sockets; session_new keeps the result until incoming_start begins to accept. The
// announce port is stored already here, since restored torrents pass it to trackers, the DHT and
// local discovery.
std::optional<ListenResult> listeners_open(TorrentSession& s, const TorrentSessionOptions& opts) {
  if (!opts.listen) return std::nullopt;
  auto listen = step("error starting listeners",
                     [&] { return listen_start(s.executor, *opts.listen, s.bind_device, s.cancel); });
  s.listen_addr = listen.bound_addr;
  s.announce_port = listen.announce_port;
  return listen;
}

asio::awaitable<void> dht_start(TorrentSession& s, const TorrentSessionOptions& opts) {
  if (!opts.dht) co_return;
  const auto& d = *opts.dht;
  dht::DhtConfig cfg;
  cfg.bootstrap_addrs = d.bootstrap_addrs;
  cfg.cancellation_token = s.cancel.child_token();
  if (s.bind_device) cfg.bind_device = s.bind_device->name;
  cfg.allow_loopback = d.allow_loopback;
  if (d.persistence_options) {
    dht::PersistentDhtOptions p{d.persistence_options->config_filename, d.persistence_options->dump_interval};
    try {
      s.dht = co_await dht::persistent_dht_create(s.executor, p, d.listen_port, opts.ipv4_only, cfg);
    } catch (...) {
      throw Error("error initializing persistent DHT", current_error());
    }
  } else {
    const auto any = opts.ipv4_only ? std::string("0.0.0.0") : std::string("[::]");
    cfg.listen_addr = dht::SocketAddr::parse(any + ":" + std::to_string(d.listen_port.value_or(0)));
    try {
      s.dht = co_await dht::dht_with_config(s.executor, cfg);
    } catch (...) {
      throw Error("error initializing DHT", current_error());
    }
  }
}

// Called outside the try in store_open, so it has to name the outer context itself for its error
// to read like the others of that step.
std::filesystem::path store_folder_of(const PersistenceOptions& p) {
  if (p.folder) return *p.folder;
  auto d = default_session_store_folder();
  if (!d)
    throw Error("error initializing session persistence store",
                std::make_shared<Error>("cannot determine project directory for com.quarn.session"));
  return *d;
}

// The store, and with fastresume the piece bitfields beside it; without a
// store they are kept in memory.
asio::awaitable<void> store_open(TorrentSession& s, const TorrentSessionOptions& opts) {
  if (opts.persistence) {
    const auto folder = store_folder_of(*opts.persistence);
    try {
      auto open = [folder] { return std::shared_ptr<SessionPersistenceStore>(JsonSessionPersistenceStore::open(folder)); };
      // An Error from the store passes this layer unchanged, anything else is marked as a failed
      // background task. The outer handler then puts the same two contexts on top of either.
      try {
        s.store = co_await BlockingRunner::run_on_pool(open);
      } catch (const Error&) {
        throw;
      } catch (...) {
        throw Error("background task failed", current_error());
      }
    } catch (...) {
      throw Error("error initializing session persistence store",
                  std::make_shared<Error>("error initializing JsonSessionPersistenceStore", current_error()));
    }
    if (opts.fastresume) s.bitv_factory = std::make_shared<FolderBitVFactory>(folder, s.runner);
  }
  if (!s.bitv_factory) s.bitv_factory = std::make_shared<MemoryBitVFactory>();
}

// The HTTP client and the peer connector, both through the socks proxy when
// one is set.
void connectors_make(TorrentSession& s, const TorrentSessionOptions& opts, std::shared_ptr<utp::Socket> utp) {
  hv::http::ClientOptions co;
  co.user_agent = opts.user_agent.value_or(std::string(kDefaultUserAgent));
  std::optional<SocksProxyConfig> socks;
  const ConnectOptions connect = opts.connect.value_or(ConnectOptions{});
  if (connect.socks_proxy_url) {
    const auto& url = *connect.socks_proxy_url;
    // The URL may carry a password: messages show it redacted.
    socks = step("error parsing proxy url " + proxy_url_redacted(url), [&] { return socks_proxy_config_parse(url); });
    co.proxy = step("error creating socks5 proxy for HTTP", [&] { return http_client_socks_proxy_new(url); });
  } else if (s.bind_device) {
    // Tracker announces and .torrent downloads leave by the bound interface too.
    if (auto v4 = local_interface_addrs_list(*s.bind_device)) co.local_address = v4->to_string();
  }
  s.http = step("error building HTTP(S) client", [&] {
    if (auto err = hv::http::client_options_error(co)) throw Error(*err);
    auto client = std::make_shared<hv::http::Client>(co);
    // A client on the facility's defaults would go round the proxy.
    if (!client->built()) throw Error("the HTTP facility could not be set up");
    return client;
  });
  s.connector = step("error creating stream connector", [&] {
    return StreamConnector::create(socks, s.bind_device, utp, connect.enable_tcp, opts.ipv4_only);
  });
  if (connect.peer_options) s.peer_opts = *connect.peer_options;
}

// A list that cannot be loaded ends the session's build, since running without a requested filter
// would let through peers it was meant to stop. The load runs on the pool to keep the executor
// free.
asio::awaitable<IpRanges> ip_list_load(std::string url, std::string what) {
  log::info(kTarget, "loading p2p " + what, {{"url", url}});
  auto job = [url] { return ip_ranges_load(url); };
  try {
    auto r = co_await BlockingRunner::run_on_pool(job);
    log::info(kTarget, "loaded " + what, {{"len", std::to_string(r.len())}});
    co_return r;
  } catch (...) {
    throw Error("error reading " + what + " from " + url, current_error());
  }
}

asio::awaitable<void> ip_lists_load(TorrentSession& s, const TorrentSessionOptions& opts) {
  if (opts.blocklist_url) s.block_list = co_await ip_list_load(*opts.blocklist_url, "blocklist");
  if (opts.allowlist_url) s.allow_list = co_await ip_list_load(*opts.allowlist_url, "allowlist");
}

// Unlike local discovery this must succeed: tracker_loop uses the client without a null test, so
// it has to be set before stored torrents are restored. Port 0 lets the system pick one.
void udp_tracker_start(TorrentSession& s) {
  BindOpts bo;
  bo.device = s.bind_device;
  bo.request_dualstack = true;
  auto sock = step("error creating UDP tracker client",
                   [&] { return udp_socket_bind_dualstack(s.executor, {asio::ip::address_v6::any(), 0}, bo); });
  s.udp_tracker = std::make_shared<UdpTrackerClient>(std::move(sock));
  session_spawn(s, "udp_tracker", s.udp_tracker->run());
}

// Optional: a session without it still works, so a failure only warns.
void local_discovery_start(TorrentSession& s, const TorrentSessionOptions& opts) {
  if (opts.disable_local_service_discovery) return;
  try {
    // If create throws an Error, s.lsd stays null and the peer source plan leaves local discovery
    // out. Other exceptions are not caught here and end the build.
    s.lsd = LocalServiceDiscovery::create(s.executor, s.bind_device, s.cancel, static_cast<std::uint32_t>(rng()()),
                                          opts.allow_loopback_peers);
    session_spawn(s, "lsd", s.lsd->run());
  } catch (const Error& e) {
    log::warn(kTarget, "error starting local service discovery: " + e.chain());
  }
}

// Has to run before torrents are restored: their sources read disable_trackers, extra_trackers and
// the loopback flag from the session and would find the defaults.
void limits_and_policies_set(TorrentSession& s, const TorrentSessionOptions& opts) {
  s.peer_limit = opts.peer_limit;
  s.disable_trackers = opts.disable_trackers;
  s.disable_upload = opts.disable_upload;
  s.ipv4_only = opts.ipv4_only;
  s.allow_loopback_peer_addresses = opts.allow_loopback_peers;
  s.mse_policy = opts.encryption;
  s.extra_trackers = opts.extra_trackers;
  s.default_storage_factory = opts.default_storage_factory;
  s.concurrent_init_semaphore = std::make_shared<Semaphore>(opts.concurrent_init_limit.value_or(3));
  s.upload_rate = opts.rate_limit_upload;
  s.download_rate = opts.rate_limit_download;
  s.rate_limits = RateLimits(opts.rate_limit_upload, opts.rate_limit_download);
  s.stats = session_stats_new();
}

// Last of the setup: incoming peers find a session ready for them.
void incoming_start(const std::shared_ptr<TorrentSession>& s, const ListenerOptions& lo, ListenResult& listen) {
  // The TCP listener is moved into its accept loop, while the uTP socket is shared with the
  // connector.
  if (listen.tcp) {
    log::debug(kTarget, "tcp_listen", {{"addr", format_socket_addr(listen.tcp->local_addr().address(), listen.tcp->local_addr().port())}});
    session_spawn(*s, "tcp_listen", session_accept_loop(s, std::move(*listen.tcp), lo.max_pending_incoming));
  }
  if (listen.utp) {
    const auto a = listen.utp->local_addr();
    log::debug(kTarget, "utp_listen", {{"addr", format_socket_addr(a.address(), a.port())}});
    session_spawn(*s, "utp_listen", session_utp_accept_loop(s, listen.utp, lo.max_pending_incoming));
  }
  // Without an announce port there is nothing to forward, so the option then has no effect.
  if (lo.enable_upnp_port_forwarding && s->announce_port) {
    log::info(kTarget, "starting UPnP port forwarder", {{"port", std::to_string(*s->announce_port)}});
    session_spawn(*s, "upnp_forward",
                  upnp::port_forwarder_run({*s->announce_port}, upnp::Options{}, s->bind_device, *s->http, s->cancel));
  }
}

// Holds the session weakly: the estimator must not keep it alive.
void speed_estimator_start(const std::shared_ptr<TorrentSession>& s) {
  std::weak_ptr<TorrentSession> weak = s;
  session_spawn(*s, "speed_estimator", session_speed_estimator_task([weak]() -> std::shared_ptr<SessionStats> {
                  auto s = weak.lock();
                  return s ? s->stats : nullptr;
                }));
}

}  // namespace

asio::awaitable<std::shared_ptr<TorrentSession>> session_new(std::filesystem::path default_output_folder,
                                                             TorrentSessionOptions opts) {
  auto s = std::make_shared<TorrentSession>();
  // The executor on which session_new is awaited becomes the session's, and the tasks below are
  // spawned on it.
  s->executor = co_await asio::this_coro::executor;
  s->default_output_folder = std::move(default_output_folder);
  s->peer_id = opts.peer_id ? *opts.peer_id : generate_peer_id();
  s->cancel = opts.cancellation_token ? *opts.cancellation_token : CancellationToken();
  if (opts.disable_upload) log::warn(kTarget, "uploading disabled");

  bind_device_open(*s, opts);
  auto listen = listeners_open(*s, opts);
  co_await dht_start(*s, opts);
  s->runner = std::make_shared<BlockingRunner>(opts.blocking_concurrency.value_or(8));
  co_await store_open(*s, opts);
  connectors_make(*s, opts, listen ? listen->utp : nullptr);
  co_await ip_lists_load(*s, opts);
  udp_tracker_start(*s);
  local_discovery_start(*s, opts);
  limits_and_policies_set(*s, opts);
  if (listen) incoming_start(s, *opts.listen, *listen);
  // Waits until the stored torrents are added or their failures logged, so one that needs its
  // metadata from peers can delay the return by about a minute. The accept loops are already
  // spawned by then.
  if (s->store) co_await session_restore_torrents(s);
  speed_estimator_start(s);
  co_return s;
}

}  // namespace hv::engine
