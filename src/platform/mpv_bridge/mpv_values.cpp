/*
 * Turns JSON values into mpv's C node trees and back, and adapts names, commands and log text that
 * pass between the pages and libmpv. node_to_json only reads a tree and copies out of it, whereas
 * NodeHolder allocates one through fill and frees it through release, so those two must agree on
 * which formats own heap memory. The other functions keep no state between calls and work from
 * their arguments alone.
 */
#include "src/platform/mpv_bridge/mpv_values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace hv::mpv_bridge {
using nlohmann::json;

std::optional<std::string> option_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "yes" : "no");
  if (v.is_number()) return v.dump();  // locale-free
  return std::nullopt;
}

// Recurses into arrays and maps and copies what it finds, so the result can outlive the node.
// Formats without a case here, byte arrays among them, become JSON null, as does a null string
// pointer.
json node_to_json(const mpv_node& n) {
  switch (n.format) {
    case MPV_FORMAT_STRING:
    case MPV_FORMAT_OSD_STRING:
      return n.u.string ? json(std::string(n.u.string)) : json();
    case MPV_FORMAT_FLAG:
      return json(n.u.flag != 0);
    case MPV_FORMAT_INT64:
      return json(n.u.int64);
    case MPV_FORMAT_DOUBLE:
      return json(n.u.double_);
    case MPV_FORMAT_NODE_ARRAY: {
      json a = json::array();
      if (n.u.list)
        for (int i = 0; i < n.u.list->num; ++i) a.push_back(node_to_json(n.u.list->values[i]));
      return a;
    }
    case MPV_FORMAT_NODE_MAP: {
      json o = json::object();
      // A null list gives an empty object, and a repeated key keeps its last value.
      if (n.u.list)
        for (int i = 0; i < n.u.list->num; ++i) o[n.u.list->keys[i]] = node_to_json(n.u.list->values[i]);
      return o;
    }
    default:
      return json();
  }
}

namespace {

char* dup(const std::string& s) {
  // The extra byte carries the terminator. malloc is needed because release hands the pointer to
  // std::free.
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Writes one JSON value into a node and recurses for containers. Integers must be tested before
// is_number, which is true for them as well: 3 becomes INT64, 3.0 becomes DOUBLE.
void fill(mpv_node& n, const json& j) {
  if (j.is_string()) {
    n.format = MPV_FORMAT_STRING;
    n.u.string = dup(j.get<std::string>());
  } else if (j.is_boolean()) {
    n.format = MPV_FORMAT_FLAG;
    n.u.flag = j.get<bool>() ? 1 : 0;
  } else if (j.is_number_integer()) {
    n.format = MPV_FORMAT_INT64;
    n.u.int64 = j.get<int64_t>();
  } else if (j.is_number()) {
    n.format = MPV_FORMAT_DOUBLE;
    n.u.double_ = j.get<double>();
  } else if (j.is_array() || j.is_object()) {
    bool map = j.is_object();
    n.format = map ? MPV_FORMAT_NODE_MAP : MPV_FORMAT_NODE_ARRAY;
    auto* list = static_cast<mpv_node_list*>(std::calloc(1, sizeof(mpv_node_list)));
    list->num = static_cast<int>(j.size());
    // The spare slot keeps the request above zero bytes when the container is empty.
    list->values = static_cast<mpv_node*>(std::calloc(j.size() + 1, sizeof(mpv_node)));
    // Arrays leave keys null, which is how release knows that there are no key strings to free.
    if (map) list->keys = static_cast<char**>(std::calloc(j.size() + 1, sizeof(char*)));
    int i = 0;
    for (auto it = j.begin(); it != j.end(); ++it, ++i) {
      if (map) list->keys[i] = dup(it.key());
      fill(list->values[i], *it);
    }
    n.u.list = list;
  } else {
    n.format = MPV_FORMAT_NONE;
  }
}

// Frees the children before the arrays that hold them. It suits only trees built by fill, because
// nodes allocated by libmpv have to go through mpv_free_node_contents. The reset to NONE at the
// end makes a second call do nothing.
void release(mpv_node& n) {
  if (n.format == MPV_FORMAT_STRING) {
    std::free(n.u.string);
  } else if (n.format == MPV_FORMAT_NODE_ARRAY || n.format == MPV_FORMAT_NODE_MAP) {
    mpv_node_list* list = n.u.list;
    for (int i = 0; i < list->num; ++i) {
      release(list->values[i]);
      if (list->keys) std::free(list->keys[i]);
    }
    std::free(list->values);
    std::free(list->keys);
    std::free(list);
  }
  n.format = MPV_FORMAT_NONE;
}

}  // namespace

// Strings are copied, so j need not outlive the holder, but the pointer from get() is good only
// while the holder lives.
NodeHolder::NodeHolder(const json& j) { fill(root_, j); }
NodeHolder::~NodeHolder() { release(root_); }

std::optional<mpv_format> format_named(std::string_view name) {
  if (name == "flag") return MPV_FORMAT_FLAG;
  if (name == "int64") return MPV_FORMAT_INT64;
  if (name == "double") return MPV_FORMAT_DOUBLE;
  if (name == "string") return MPV_FORMAT_STRING;
  return std::nullopt;
}

std::string_view end_reason_name(int reason) {
  switch (reason) {
    case MPV_END_FILE_REASON_EOF: return "eof";
    case MPV_END_FILE_REASON_STOP: return "stop";
    case MPV_END_FILE_REASON_QUIT: return "quit";
    case MPV_END_FILE_REASON_ERROR: return "error";
    case MPV_END_FILE_REASON_REDIRECT: return "redirect";
    default: return "unknown";
  }
}

// Returns the first line that starts with the word and has text after it: "WARNING: slow\nERROR:
// gone\n" gives "gone". An "ERROR:" further along a line does not count, and a bare one is passed
// over in favour of later lines.
std::optional<std::string> ytdlp_error(std::string_view prefix, std::string_view level, std::string_view text) {
  if (prefix != "ytdl_hook" || (level != "error" && level != "fatal")) return std::nullopt;
  // The hook logs yt-dlp's whole standard error, warnings included.
  constexpr std::string_view word = "ERROR:";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // Advancing before the checks lets the continue below move on to the next line instead of
    // looping on this one.
    at = end + 1;
    if (line.substr(0, word.size()) != word) continue;
    line = hv::text::trim(line.substr(word.size()));
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

bool newer_option(std::string_view name) {
  static constexpr std::string_view names[] = {"media-controls", "sub-fonts-dir", "video-crop", "user-data"};
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

std::string older_name(std::string_view name) {
  for (std::string_view prefix : {std::string_view("options/"), std::string_view("file-local-options/")}) {
    // The rest of the name goes through the same mapping, so "options/play-direction" becomes
    // "options/play-dir".
    if (name.substr(0, prefix.size()) == prefix) return std::string(prefix) + older_name(name.substr(prefix.size()));
  }
  if (name == "play-direction") return "play-dir";
  return std::string(name);
}

std::vector<std::string> older_command(std::vector<std::string> words) {
  if (!words.empty() && words[0] == "frame-step") words.resize(1);
  return words;
}

bool names_property(std::string_view command) {
  return command == "set" || command == "add" || command == "cycle" || command == "multiply" ||
         command == "cycle-values";
}

std::string shifted_sub_url(std::string_view file, double shift) {
  // %length% quotes the file name whatever bytes it holds (commas included).
  char times[64];
  std::snprintf(times, sizeof times, ",start=%.3f,length=10000000", -shift);
  return "edl://%" + std::to_string(file.size()) + "%" + std::string(file) + times;
}

std::optional<double> delay_value(const nlohmann::json& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so the whole text must have been
    // consumed: "1.5" passes, "1.5s" and "" do not.
    if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod also accepts "inf" and "nan" and overflows to infinity, so the range check is needed
  // for text too.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Compares without updating held, so the caller has to store the returned values or the same
// changes are reported again next time.
std::vector<std::pair<std::string, nlohmann::json>> script_property_updates(
    const nlohmann::json& shared, const std::set<std::string>& observed_held,
    const std::map<std::string, nlohmann::json>& held) {
  constexpr std::string_view prefix = "user-data/";
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const std::string& name : observed_held) {
    if (name.rfind(prefix, 0) != 0) continue;
    std::string key = name.substr(prefix.size());
    nlohmann::json now;
    if (shared.is_object())
      if (auto it = shared.find(key); it != shared.end() && it->is_string()) now = *it;
    auto was = held.find(name);
    // A name that was not held before is reported only once it has a value. A held one is reported
    // on any difference, so held "1" with the key now absent, or no longer a string, yields null.
    if (was == held.end() ? now.is_null() : was->second == now) continue;
    out.emplace_back(name, std::move(now));
  }
  return out;
}

}  // namespace hv::mpv_bridge
