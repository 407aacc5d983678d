#pragma once
// The torrent service: the one engine session of the process, started with
// the user's preferences on the first add and replaced when they change; the
// torrents it opened; the local stream server that feeds the player. Its
// lock is held only for short sections that wait for nothing else.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "src/records/torrent.h"

namespace hv::engine {
class ManagedTorrent;
struct TorrentSession;
}  // namespace hv::engine

namespace hv::torrent {

class StreamServer;

struct TorrentEntry {
  std::shared_ptr<engine::ManagedTorrent> handle;
  std::set<std::uint64_t> selected;
};

struct TorrentServiceState {
  hv::records::SessionPrefs prefs;
  std::optional<std::string> bind_interface;
  std::map<std::string, TorrentEntry> torrents;  // by 40 lower-case hex digits
  std::shared_ptr<engine::TorrentSession> session;
  std::uint16_t stream_port = 0;
};

// What the sessions of this service are built with beyond the preferences.
struct ServiceSettings {
  // Sessions without DHT and local discovery that accept peers on loopback:
  // for tests that run every party on 127.0.0.1 (HV_TORRENT_LOOPBACK=1).
  bool loopback_only = false;
  // The time limits of the add path and of the stream server's wait.
  std::chrono::steady_clock::duration add_limit = std::chrono::seconds(90);
  std::chrono::steady_clock::duration init_limit = std::chrono::seconds(60);
  std::chrono::steady_clock::duration leave_limit = std::chrono::seconds(10);
  static ServiceSettings from_environment();
};

class TorrentService : public std::enable_shared_from_this<TorrentService> {
 public:
  TorrentService(boost::asio::any_io_executor ex, ServiceSettings settings);
  ~TorrentService();

  const boost::asio::any_io_executor& executor() const { return ex_; }
  const ServiceSettings& settings() const { return settings_; }

  // Short sections only: nothing is awaited while this is held.
  std::mutex mu;
  TorrentServiceState state;

  // Session starts and stops run one at a time, so that no two sessions are
  // ever built over the same store folder.
  std::mutex start_mu;

  // Taken around growing a torrent's selection and applying it, so that the
  // sets reach the torrent in the order they grew: two files selected at
  // once would otherwise apply {a} after {a, b} now and then, and the
  // second file would never download.
  std::mutex selection_mu;

  // Runs `a` on the service's executor and waits for it.
  template <class T>
  T run(boost::asio::awaitable<T> a);

  std::shared_ptr<StreamServer> server;  // set once, under `mu`

 private:
  boost::asio::any_io_executor ex_;
  ServiceSettings settings_;
};

// The process's service on its own runtime, made on first use.
std::shared_ptr<TorrentService> process_service();
// Stops the process's session, if one was started, and waits for its
// torrents to store what they verified: when the program ends.
void stop_process_torrent_session();

// ---- session start and stop ----

struct SessionStart {
  std::shared_ptr<engine::TorrentSession> session;
  std::uint16_t stream_port = 0;
};
// Reuses the running session when the preferences and the interface their
// route resolves to are unchanged; else stops it and starts a new one whose
// store is "<root>/.session". The error text on failure.
std::variant<SessionStart, std::string> ensure_torrent_session(TorrentService& service,
                                                               const std::filesystem::path& root,
                                                               const hv::records::SessionPrefs& prefs);
void stop_torrent_session(TorrentService& service);
// Removes from "session.json" the torrents whose data folder is gone.
void prune_session_store(const std::filesystem::path& folder);
// The first port of 42800..42899 free on [::] (the session's own family).
std::uint16_t probe_listen_port();

// One preference changed: each stops the running session when it was
// started with another value, and answers whether it stopped it.
bool torrent_set_seeding(TorrentService& service, bool seeding);
bool torrent_set_port_forward(TorrentService& service, bool on);
bool torrent_set_proxy(TorrentService& service, const std::string& url);
bool torrent_set_encryption(TorrentService& service, hv::records::EncryptionMode mode);
bool torrent_set_route(TorrentService& service, const hv::records::Route& route);

}  // namespace hv::torrent

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

template <class T>
T hv::torrent::TorrentService::run(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(ex_, std::move(a), boost::asio::use_future).get();
}
