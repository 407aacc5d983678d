#pragma once
// The LAN media server: one HTTP server per process, bound to the address
// that faces the receiver, serving one entry at a time under a random
// 128-bit token (a file, a prepared HLS folder, a torrent's file) and a
// sidecar subtitle.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/http_serve/response.h"
#include "src/host/services.h"

namespace hv::torrent {
class StreamSource;
}

namespace hv::cast {

struct ServedTorrentFile {
  std::string info_hash;  // lower case
  std::uint64_t index = 0;
  std::string name;
};

struct ServedSubtitle {
  std::string token;
  std::filesystem::path path;
  std::string url;
};

struct ServedMedia {
  std::string token;
  std::filesystem::path path;  // the file, the package folder, or empty
  std::optional<ServedTorrentFile> torrent;
  std::optional<ServedSubtitle> subtitle;
  std::string mime;
  bool package = false;
};

// What a server bounds of the devices that talk to it.
struct MediaServerLimits {
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  std::size_t max_connections = 64;
  // Per client address: one host cannot take the slots of the others.
  std::size_t max_per_address = 8;
};

struct MediaConnection;

struct MediaServerState {
  std::mutex entry_mu;
  std::optional<ServedMedia> entry;
  std::mutex torrents_mu;
  std::shared_ptr<hv::torrent::StreamSource> torrents;
  std::atomic<std::uint64_t> fetches{0};
  std::atomic<std::size_t> connections{0};
  MediaServerLimits limits;
  // The open connections, and the receiver cast to, which is served
  // whatever the other hosts on the network hold.
  std::mutex conn_mu;
  std::list<std::shared_ptr<MediaConnection>> live;
  std::optional<boost::asio::ip::address> receiver;
};

struct Listener;

struct MediaServerHandle {
  std::shared_ptr<MediaServerState> shared;
  std::shared_ptr<Listener> task;  // closing it ends the accept loop
  std::uint16_t port = 0;
  boost::asio::ip::address_v4 address;
  ~MediaServerHandle();
};

struct ServerStart {
  std::shared_ptr<MediaServerState> shared;
  std::uint16_t port = 0;
  boost::asio::ip::address_v4 address;
};

// 128 random bits as 32 lower-case hexadecimal digits.
std::string media_token();

// "http://{address}:{port}/c/{token}/{name}".
std::string media_url(const ServerStart& s, std::string_view token, std::string_view url_name);

// Starts (or reuses) the server toward the device; a failure text.
std::variant<ServerStart, std::string> cast_server_start(hv::host::CastService& cast,
                                                         const boost::asio::ip::address& device,
                                                         MediaServerLimits limits = {});

// A served HLS playlist: its folder as a package when that folder is one of
// the program's HLS output folders, else the playlist alone as a file.
ServedMedia hls_entry(const std::filesystem::path& playlist, std::string token);

void media_server_install(MediaServerState& state, ServedMedia entry,
                          std::shared_ptr<hv::torrent::StreamSource> torrents, bool delete_replaced_package);
std::optional<std::string> cast_server_attach_subtitle(hv::host::CastService& cast, const std::filesystem::path& sub);
std::optional<std::filesystem::path> cast_served_entry_snapshot(hv::host::CastService& cast);
void cast_server_release(std::shared_ptr<MediaServerHandle> handle);
void dlna_release_served(hv::host::CastService& cast);
// The fetch counter of the running server, 0 when none runs (caller holds
// the CastService lock).
std::uint64_t served_fetches(const hv::host::CastService& cast);

// One request as the server sees it, for tests and the connection loop.
struct MediaRequest {
  std::string method;
  std::string target;
  std::optional<std::string> range;
  std::optional<std::string> timeseek;
};
boost::asio::awaitable<hv::http_serve::StreamResponse> serve_cast_media(const MediaRequest& req,
                                                                        std::shared_ptr<MediaServerState> state);
hv::http_serve::StreamResponse cors_empty_response(unsigned status);
bool is_url_unreserved_char(char c);

// The executor the servers and their connections run on.
boost::asio::any_io_executor media_server_executor();

}  // namespace hv::cast
