#include "src/platform/mpv_bridge/mpv_guard.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "src/platform/resources/resources.h"

namespace hv::mpv_bridge {
namespace {

struct Allowed {
  std::mutex m;
  std::set<std::pair<std::string, std::string>, std::less<>> values;
};

Allowed& allowed() {
  static Allowed* a = new Allowed;
  return *a;
}

bool is_allowed(std::string_view name, std::string_view value) {
  std::lock_guard lock(allowed().m);
  return allowed().values.count(std::make_pair(std::string(name), std::string(value))) != 0;
}

// A picture saved straight into a screenshot folder the native side handed
// out: a plain image name there, never a path that climbs out of it.
bool into_screenshot_dir(std::string_view target) {
  const std::filesystem::path p{std::string(target)};
  const std::string name = p.filename().string();
  if (!p.is_absolute() || name.empty() || name.front() == '.' || p.lexically_normal().string() != p.string()) return false;
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp") return false;
  return is_allowed("screenshot-directory", p.parent_path().string());
}

// Options that run programs (yt-dlp's raw options, script options such as the
// yt-dlp path), load code or key bindings, open control channels, read other
// configuration, or write files where the page says.
constexpr std::array<std::string_view, 24> kGuardedOptions = {
    "script", "scripts", "load-scripts", "script-opts", "input-ipc-server", "input-ipc-client",
    "input-conf", "input-commands", "input-file", "include", "config-dir", "config", "use-filedir-conf",
    "dump-stats", "log-file", "stream-record", "record-file", "stream-dump", "o", "screenshot-directory",
    "screenshot-dir", "watch-later-directory", "watch-later-dir", "ytdl-raw-options"};

// The list and key/value actions an option name may carry.
constexpr std::array<std::string_view, 8> kListActions = {"-append", "-add", "-set", "-pre",
                                                          "-clr", "-remove", "-toggle", "-del"};

std::string_view option_base(std::string_view name) {
  for (std::string_view prefix : {std::string_view("options/"), std::string_view("file-local-options/")})
    if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  for (std::string_view g : kGuardedOptions) {
    if (name == g) return g;
    for (std::string_view a : kListActions)
      if (name.size() == g.size() + a.size() && name.substr(0, g.size()) == g && name.substr(g.size()) == a) return g;
  }
  return name;
}

bool is_filter_option(std::string_view base) {
  return base.substr(0, 2) == "vf" || base.substr(0, 2) == "af" || base == "lavfi-complex";
}

// The command prefixes libmpv reads before a command's name.
bool is_prefix(std::string_view w) {
  static const std::set<std::string_view> prefixes = {
      "async", "sync", "no-osd", "osd-auto", "osd-bar", "osd-msg", "osd-msg-bar", "raw",
      "expand-properties", "repeatable", "nonrepeatable", "nonscalable"};
  return prefixes.count(w) != 0;
}

// Commands that run programs, load code, bind keys to commands, read other
// configuration or write files where the page says.
bool is_guarded_command(std::string_view w) {
  static const std::set<std::string_view> guarded = {
      "run", "subprocess", "load-script", "load-input-conf", "load-config-file", "keybind", "define-section",
      "screenshot-to-file", "dump-cache", "ab-loop-dump-cache", "write-watch-later-config"};
  return guarded.count(w) != 0;
}

// The program's own scripts live in the "lua" folder beside it.
bool own_script(const std::string& path) {
  hv::resources::Resolved dir = hv::resources::resolve("lua");
  if (dir.path.empty()) return false;
  std::error_code ec;
  std::filesystem::path want = std::filesystem::canonical(dir.path, ec);
  if (ec) return false;
  std::filesystem::path got = std::filesystem::canonical(path, ec);
  return !ec && got.parent_path() == want && std::filesystem::is_regular_file(got, ec);
}

std::string refused_command_text(std::string_view name) {
  return "mpv command '" + std::string(name) + "' is not allowed";
}

// The option keys of a per-file option list "a=1,b=2" (loadfile's options).
std::optional<std::string> per_file_options_refused(std::string_view list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (!key.empty())
      if (auto why = option_refused(key, value)) return why;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

}  // namespace

void allow_value(std::string_view name, std::string_view value) {
  std::lock_guard lock(allowed().m);
  allowed().values.emplace(std::string(name), std::string(value));
}

void forget_allowed_values() {
  std::lock_guard lock(allowed().m);
  allowed().values.clear();
}

std::optional<std::string> option_refused(std::string_view name, std::string_view value) {
  std::string_view base = option_base(name);
  if (std::find(kGuardedOptions.begin(), kGuardedOptions.end(), base) != kGuardedOptions.end()) {
    if (is_allowed(name, value)) return std::nullopt;
    // Switching the loading of configuration or scripts off is always fine.
    if ((base == "config" || base == "load-scripts" || base == "use-filedir-conf") && base == name &&
        (value == "no" || value == "false"))
      return std::nullopt;
    return "mpv option '" + std::string(name) + "' is not allowed";
  }
  // A VapourSynth filter runs the Python script it is given.
  if (is_filter_option(base) && value.find("vapoursynth") != std::string_view::npos && !is_allowed(name, value))
    return "mpv option '" + std::string(name) + "' may not load a VapourSynth script";
  return std::nullopt;
}

std::optional<std::string> command_refused(const std::vector<std::string>& words) {
  std::size_t at = 0;
  while (at < words.size() && is_prefix(words[at])) ++at;
  if (at == words.size()) return std::nullopt;
  const std::string& name = words[at];
  auto arg = [&](std::size_t n) -> std::string_view {
    return at + n < words.size() ? std::string_view(words[at + n]) : std::string_view();
  };
  // Text such as "async run" in one word is read as a command line elsewhere.
  if (name.find_first_of(" \t\r\n;") != std::string::npos) return refused_command_text(name);
  if (is_guarded_command(name)) {
    if (name == "load-script" && own_script(std::string(arg(1)))) return std::nullopt;
    if (!std::string(arg(1)).empty() && is_allowed(name, arg(1))) return std::nullopt;
    if (name == "screenshot-to-file" && into_screenshot_dir(arg(1))) return std::nullopt;
    return refused_command_text(name);
  }
  if (name == "set" || name == "add" || name == "cycle" || name == "multiply" || name == "cycle-values" ||
      name == "change-list") {
    std::string_view value = name == "change-list" ? arg(3) : arg(2);
    if (auto why = option_refused(arg(1), value)) return why;
    // The other values of cycle-values, and the list's own action value.
    for (std::size_t n = 3; at + n < words.size(); ++n)
      if (auto why = option_refused(arg(1), arg(n))) return why;
  }
  if ((name == "vf" || name == "af") && !arg(2).empty())
    if (auto why = option_refused(name, arg(2))) return why;
  if (name == "loadfile" || name == "loadlist")
    for (std::size_t n = 3; n <= 4; ++n)
      if (auto why = per_file_options_refused(arg(n))) return why;
  return std::nullopt;
}

}  // namespace hv::mpv_bridge
