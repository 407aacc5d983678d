#pragma once
// Conversions between the pages' JSON values and libmpv's, and the names
// this libmpv lacks. Internal to the bridge.
#include <mpv/client.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::mpv_bridge {

// An option value as libmpv's option text: true/false as "yes"/"no",
// numbers without locale; nothing for null, lists and objects.
std::optional<std::string> option_text(const nlohmann::json& v);

nlohmann::json node_to_json(const mpv_node& node);

// A node tree over `j`; owns its strings and arrays.
class NodeHolder {
 public:
  explicit NodeHolder(const nlohmann::json& j);
  ~NodeHolder();
  NodeHolder(const NodeHolder&) = delete;
  NodeHolder& operator=(const NodeHolder&) = delete;
  mpv_node* get() { return &root_; }

 private:
  mpv_node root_{};
};

// "flag", "int64", "double", "string"; nothing for other names.
std::optional<mpv_format> format_named(std::string_view name);

// The end-file reason as the page reads it.
std::string_view end_reason_name(int reason);

// What yt-dlp said when it could not open a link: its "ERROR:" line, from
// mpv's yt-dlp hook's error message, without that word; nothing for any
// other message.
std::optional<std::string> ytdlp_error(std::string_view prefix, std::string_view level, std::string_view text);

// Options newer than this libmpv: left out with a log line.
bool newer_option(std::string_view name);
// This libmpv's name for a newer option or property, or the name itself;
// also under the "options/" and "file-local-options/" prefixes.
std::string older_name(std::string_view name);
// A command in the form this libmpv takes: frame-step without its newer
// count and flags (this libmpv steps exactly one frame).
std::vector<std::string> older_command(std::vector<std::string> words);

// Commands that name a property as their first argument (set, add, cycle,
// multiply, cycle-values), with that name in this libmpv's form.
bool names_property(std::string_view command);

// This libmpv has one subtitle delay for both subtitle lines. An external
// secondary subtitle file is moved by the rest of its own delay as a
// one-segment timeline over the file: `shift` seconds later (earlier when
// negative). Times in the file before -shift are cut.
std::string shifted_sub_url(std::string_view file, double shift);

// A delay in seconds from the page's value (a number, or its text); nothing
// when it is neither or not finite.
std::optional<double> delay_value(const nlohmann::json& v);

// Scripts on this libmpv publish their "user-data/K" values as key K of
// shared-script-properties. From a new value of that map: each observed
// held name whose text changed, with its new value (null once the key goes).
std::vector<std::pair<std::string, nlohmann::json>> script_property_updates(
    const nlohmann::json& shared, const std::set<std::string>& observed_held,
    const std::map<std::string, nlohmann::json>& held);

}  // namespace hv::mpv_bridge
