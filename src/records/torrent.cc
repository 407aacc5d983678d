/*
 * Reads the torrent settings sent by the interface and the roots file, and writes the torrent and
 * network results as JSON. Plain structs go through record tables, while EncryptionMode and Route
 * have hand-written codecs because each accepts more than one JSON shape. Those codecs share the
 * name tables and helpers at the top, and SessionPrefs reaches them through its encryption and
 * route members. A reader returns false with the reason in err, and may by then have changed its
 * output, so the output counts only after true.
 */
#include "src/records/torrent.h"

#include "base/json/args.h"
#include "base/json/record.h"

namespace hv::records {
namespace {

using json::defaulted;
using json::field;
using json::Kind;
using json::record;
using json::View;

// Indexed by the numeric value of EncryptionMode, both when reading and when writing, so the order
// must follow the enum: "only" is entry 2 and Only is 2.
constexpr std::string_view kModeNames[] = {"off", "on", "only"};
// The order must follow Route::Kind, because route_kind casts the index to it.
constexpr std::string_view kRouteKinds[] = {"auto", "direct", "iface"};
// The wording for a value that is neither an object nor an array.
constexpr std::string_view kRouteExpecting = "internally tagged enum Route";

// The match is exact, so "On" fails. On failure out is left alone and err is built from the bad
// name and the accepted ones. A new mode needs a table entry and a new count in both the loop and
// the error call.
bool mode_from_name(std::string_view name, EncryptionMode& out, std::string& err) {
  for (int i = 0; i < 3; ++i) {
    if (name == kModeNames[i]) {
      out = static_cast<EncryptionMode>(i);
      return true;
    }
  }
  err = json::unknown_variant(name, kModeNames, 3);
  return false;
}

// The type is checked before str is used, so a number under "kind" reports a wrong type rather
// than an unknown name.
bool route_kind(View v, Route::Kind& out, std::string& err) {
  if (v.kind() != Kind::String) {
    err = json::invalid_type(v, "variant identifier");
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (v.str() == kRouteKinds[i]) {
      out = static_cast<Route::Kind>(i);
      return true;
    }
  }
  err = json::unknown_variant(v.str(), kRouteKinds, 3);
  return false;
}

// Shared by the object and array forms of Route, so both accept the same names and report the same
// errors.
bool read_iface_name(View v, std::string& out, std::string& err) {
  return json::Codec<std::string>::read(v, out, err);
}

// Reads the member named key with read, failing when it is missing or
// named twice.
template <class Read>
bool read_once(View obj, std::string_view key, std::string& err, Read read) {
  // The scan goes on after a match so that a later duplicate is found. By then read has already
  // stored the first value, though the call as a whole fails. When read itself fails, it has set
  // err.
  bool seen = false;
  for (View::Member m : obj.members()) {
    if (m.key != key) continue;
    if (seen) {
      err = json::duplicate_field(key);
      return false;
    }
    seen = true;
    if (!read(m.value)) return false;
  }
  if (!seen) err = json::missing_field(key);
  return seen;
}

// Prefs without a route are accepted and keep the default, Kind::Auto. The encryption value may
// take either shape that the EncryptionMode codec allows.
constexpr auto kSessionPrefs = record<SessionPrefs>(
    "SessionPrefs", field<&SessionPrefs::seeding>("seeding"),
    field<&SessionPrefs::port_forward>("portForward"),
    field<&SessionPrefs::encryption>("encryption"), field<&SessionPrefs::proxy>("proxy"),
    defaulted<&SessionPrefs::route>("route"));

// A file that holds only root still reads, with an empty seen list.
constexpr auto kRootsRecord = record<RootsRecord>(
    "RootsRecord", field<&RootsRecord::root>("root"), defaulted<&RootsRecord::seen>("seen"));

constexpr auto kPortStatus = record<PortStatus>(
    "PortStatus", field<&PortStatus::state>("state"), field<&PortStatus::port>("port"),
    field<&PortStatus::detail>("detail"));

constexpr auto kNetInterface = record<NetInterface>(
    "NetInterface", field<&NetInterface::name>("name"), field<&NetInterface::label>("label"),
    field<&NetInterface::addr>("addr"), field<&NetInterface::vpn>("vpn"));

constexpr auto kNetRouteReport = record<NetRouteReport>(
    "NetRouteReport", field<&NetRouteReport::interfaces>("interfaces"),
    field<&NetRouteReport::direct>("direct"), field<&NetRouteReport::via>("via"),
    field<&NetRouteReport::via_vpn>("via_vpn"));

constexpr auto kTorrentFileEntry = record<TorrentFileEntry>(
    "TorrentFileEntry", field<&TorrentFileEntry::index>("index"),
    field<&TorrentFileEntry::path>("path"), field<&TorrentFileEntry::size>("size"),
    field<&TorrentFileEntry::url>("url"));

constexpr auto kTorrentAdded = record<TorrentAdded>(
    "TorrentAdded", field<&TorrentAdded::info_hash>("info_hash"),
    field<&TorrentAdded::name>("name"), field<&TorrentAdded::files>("files"),
    field<&TorrentAdded::trackers>("trackers"));

constexpr auto kTorrentStatus = record<TorrentStatus>(
    "TorrentStatus", field<&TorrentStatus::state>("state"), field<&TorrentStatus::error>("error"),
    field<&TorrentStatus::peers>("peers"), field<&TorrentStatus::peers_seen>("peers_seen"),
    field<&TorrentStatus::down_bps>("down_bps"), field<&TorrentStatus::up_bps>("up_bps"),
    field<&TorrentStatus::file_done>("file_done"), field<&TorrentStatus::file_size>("file_size"),
    field<&TorrentStatus::total_done>("total_done"),
    field<&TorrentStatus::total_size>("total_size"),
    field<&TorrentStatus::banned_peers>("banned_peers"),
    field<&TorrentStatus::error_kind>("error_kind"));

constexpr auto kTorrentFolderEntry = record<TorrentFolderEntry>(
    "TorrentFolderEntry", field<&TorrentFolderEntry::folder>("folder"),
    field<&TorrentFolderEntry::path>("path"), field<&TorrentFolderEntry::info_hash>("info_hash"),
    field<&TorrentFolderEntry::size>("size"), field<&TorrentFolderEntry::name>("name"));

}  // namespace

// The value indexes the table unchecked, so it must be one of the three enumerators. The view
// refers to static text and never expires.
std::string_view encryption_mode_name(EncryptionMode m) {
  return kModeNames[static_cast<int>(m)];
}

json::Result<SessionPrefs> arg_session_prefs(const json::Payload& p, std::string_view command) {
  return json::arg<SessionPrefs>(p, command, "prefs");
}

json::Result<Route> arg_route(const json::Payload& p, std::string_view command) {
  return json::arg<Route>(p, command, "route");
}

json::Result<EncryptionMode> arg_encryption_mode(const json::Payload& p, std::string_view command) {
  return json::arg<EncryptionMode>(p, command, "mode");
}

json::Result<RootsRecord> read_roots_record(std::string_view text) {
  return json::from_text<RootsRecord>(text);
}

// Returns a Result because paths may fail to convert; write_port_status has no path to write and
// returns plain text.
json::Result<std::string> write_roots_record(const RootsRecord& r) { return json::to_json(r); }

// Each pair becomes a two-element array: {0.5, 12.5} and {30.25, 41.5} give
// [[0.5,12.5],[30.25,41.5]].
std::string write_buffered_ranges(const std::vector<std::array<double, 2>>& ranges) {
  return json::to_json_text(ranges);
}

// Each entry holds a path, and a single one that can't be written fails the whole list.
json::Result<std::string> write_torrent_list(const std::vector<TorrentFolderEntry>& list) {
  return json::to_json(list);
}

std::string write_port_status(const PortStatus& s) { return json::to_json_text(s); }

}  // namespace hv::records

using namespace hv::records;
using hv::json::Kind;
using hv::json::View;

// A name, or an object with exactly one member whose key is the name and
// whose value is null.
bool hv::json::Codec<EncryptionMode>::read(View v, EncryptionMode& out, std::string& err) {
  if (v.kind() == Kind::String) return mode_from_name(v.str(), out, err);
  if (v.kind() == Kind::Object) {
    // {"on": null} is accepted, while {} and an object with two members are not. The check also
    // makes it valid to take the first member below.
    if (v.size() != 1) {
      err = invalid_value("map", "map with a single key");
      return false;
    }
    View::Member m = *v.members().begin();
    // The name is judged before the value, so {"x": 1} reports the unknown name. With {"only": 1}
    // out is already Only when the value is refused.
    if (!mode_from_name(m.key, out, err)) return false;
    if (!m.value.is_null()) {
      err = invalid_type(m.value, "unit variant");
      return false;
    }
    return true;
  }
  err = invalid_type(v, "string or map");
  return false;
}

// The string form is the only one written, so a mode read from {"on": null} goes out as "on".
void hv::json::Codec<EncryptionMode>::write(Writer& w, const EncryptionMode& v) {
  w.string(encryption_mode_name(v));
}

// Object: "kind" anywhere among the members, members the variant does not
// use ignored. Array: the kind, then for "iface" the name.
bool hv::json::Codec<Route>::read(View v, Route& out, std::string& err) {
  if (v.kind() == Kind::Object) {
    // The kind gets its own pass over the members before the name is looked for, which is why
    // {"name": "tun0", "kind": "iface"} works in either order.
    if (!read_once(v, "kind", err, [&](View x) { return route_kind(x, out.kind, err); })) {
      return false;
    }
    // For the other kinds a "name" member is not looked at, even if malformed or repeated, and
    // out.name keeps what it held. Equality of routes compares the name too, so start from a fresh
    // Route.
    if (out.kind != Route::Kind::Iface) return true;
    if (!read_once(v, "name", err, [&](View x) { return read_iface_name(x, out.name, err); })) {
      return false;
    }
    return true;
  }
  if (v.kind() == Kind::Array) {
    auto it = v.elements().begin();
    std::uint32_t n = v.size();
    // Must come before the iterator is read, since an empty array has no first element.
    if (n == 0) {
      err = missing_field("kind");
      return false;
    }
    if (!route_kind(*it, out.kind, err)) return false;
    ++it;
    // Lengths in the errors below leave out the kind: ["iface"] reports 0 and ["iface", "eth0",
    // "x"] reports 2.
    std::uint32_t rest = n - 1;
    // Extra elements are ignored for these kinds, so ["auto", 5] is accepted.
    if (out.kind != Route::Kind::Iface) return true;
    if (rest == 0) {
      err = invalid_length(0, "struct variant Route::Iface with 1 element");
      return false;
    }
    // The name is read before surplus elements are counted, so ["iface", 5, 6] fails on the 5 and
    // not on the length.
    if (!read_iface_name(*it, out.name, err)) return false;
    if (rest > 1) {
      err = invalid_length(rest, kFewerElements);
      return false;
    }
    return true;
  }
  err = invalid_type(v, kRouteExpecting);
  return false;
}

// EncryptionMode and Route are absent from this list because their codecs are defined above; Route
// has a reader only, so SessionPrefs, which contains one, is read-only as well.
HV_JSON_DEFINE_READ_CODEC(SessionPrefs, kSessionPrefs)
HV_JSON_DEFINE_CODEC(RootsRecord, kRootsRecord)
HV_JSON_DEFINE_WRITE_CODEC(PortStatus, kPortStatus)
HV_JSON_DEFINE_WRITE_CODEC(NetInterface, kNetInterface)
HV_JSON_DEFINE_WRITE_CODEC(NetRouteReport, kNetRouteReport)
HV_JSON_DEFINE_WRITE_CODEC(TorrentFileEntry, kTorrentFileEntry)
HV_JSON_DEFINE_WRITE_CODEC(TorrentAdded, kTorrentAdded)
HV_JSON_DEFINE_WRITE_CODEC(TorrentStatus, kTorrentStatus)
HV_JSON_DEFINE_WRITE_CODEC(TorrentFolderEntry, kTorrentFolderEntry)
