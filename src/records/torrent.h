// Torrent and network records: session preferences and the network route
// sent by the interface, the download-roots file, and the torrent results.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"

namespace hv::json {
class Payload;
}

namespace hv::records {

// Stream encryption of peer connections, read as "off", "on" or "only".
enum class EncryptionMode : std::uint8_t { Off = 0, On = 1, Only = 2 };
std::string_view encryption_mode_name(EncryptionMode m);

// The network route of the session's connections, tagged by "kind".
struct Route {
  enum class Kind : std::uint8_t { Auto, Direct, Iface };
  Kind kind = Kind::Auto;
  std::string name;  // the interface of Iface

  friend bool operator==(const Route&, const Route&) = default;
};

struct SessionPrefs {
  bool seeding = false;
  bool port_forward = false;
  EncryptionMode encryption = EncryptionMode::On;
  std::string proxy;  // "socks5://host:port", empty for none
  Route route;
};

// The file .roots.json in the default torrents folder.
struct RootsRecord {
  std::optional<std::filesystem::path> root;  // none: the default folder
  std::vector<std::filesystem::path> seen;
};

struct PortStatus {
  std::string state;  // "off", "no_session", "no_router", "unmapped", "mapped"
  std::uint16_t port = 0;
  std::optional<std::string> detail;
};

struct NetInterface {
  std::string name;
  std::string label;
  std::optional<std::string> addr;
  bool vpn = false;
};

struct NetRouteReport {
  std::vector<NetInterface> interfaces;
  std::optional<std::string> direct;
  std::optional<std::string> via;
  bool via_vpn = false;
};

struct TorrentFileEntry {
  std::uint64_t index = 0;
  std::string path;
  std::uint64_t size = 0;
  std::string url;
};

struct TorrentAdded {
  std::string info_hash;
  std::optional<std::string> name;
  std::vector<TorrentFileEntry> files;
  std::vector<std::string> trackers;
};

struct TorrentStatus {
  std::string state;
  std::optional<std::string> error;
  std::uint64_t peers = 0;
  std::uint64_t peers_seen = 0;
  double down_bps = 0;
  double up_bps = 0;
  std::uint64_t file_done = 0;
  std::uint64_t file_size = 0;
  std::uint64_t total_done = 0;
  std::uint64_t total_size = 0;
  // Peers of this torrent banned for sending data that failed its hash.
  std::uint64_t banned_peers = 0;
  // With state "error" from a file-system failure: "disk_full",
  // "folder_gone" or "read_only".
  std::optional<std::string> error_kind;
};

struct TorrentFolderEntry {
  std::string folder;
  std::filesystem::path path;
  std::optional<std::string> info_hash;
  std::uint64_t size = 0;
  std::optional<std::string> name;
};

// Argument readers: `prefs`, `route`, `mode`.
json::Result<SessionPrefs> arg_session_prefs(const json::Payload& p, std::string_view command);
json::Result<Route> arg_route(const json::Payload& p, std::string_view command);
json::Result<EncryptionMode> arg_encryption_mode(const json::Payload& p, std::string_view command);

// The text of .roots.json: one value, then only white space.
json::Result<RootsRecord> read_roots_record(std::string_view text);
// Fails when a path is not UTF-8.
json::Result<std::string> write_roots_record(const RootsRecord& r);

// [[start, end], ...]; a bound that is not finite is written as null.
std::string write_buffered_ranges(const std::vector<std::array<double, 2>>& ranges);
json::Result<std::string> write_torrent_list(const std::vector<TorrentFolderEntry>& list);
std::string write_port_status(const PortStatus& s);

}  // namespace hv::records

HV_JSON_CODEC(hv::records::EncryptionMode);
HV_JSON_READ_CODEC(hv::records::Route);
HV_JSON_READ_CODEC(hv::records::SessionPrefs);
HV_JSON_CODEC(hv::records::RootsRecord);
HV_JSON_WRITE_CODEC(hv::records::PortStatus);
HV_JSON_WRITE_CODEC(hv::records::NetInterface);
HV_JSON_WRITE_CODEC(hv::records::NetRouteReport);
HV_JSON_WRITE_CODEC(hv::records::TorrentFileEntry);
HV_JSON_WRITE_CODEC(hv::records::TorrentAdded);
HV_JSON_WRITE_CODEC(hv::records::TorrentStatus);
HV_JSON_WRITE_CODEC(hv::records::TorrentFolderEntry);
