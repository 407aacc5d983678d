// What a page sends the player: the plugin operation, then its JSON
// arguments (command arrays, property values, option maps, any nesting).
// The reading never crashes, and nothing it lets through holds a NUL or
// nests deeper than the transport's bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/bounds.h"
#include "src/platform/mpv_bridge/mpv_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const ops[] = {"command", "set_property", "init", "get_property", "destroy", "other"};
  if (size == 0) return 0;
  const std::string_view op = ops[data[0] % 6];
  const std::string_view args(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool passed = !hv::mpv_bridge::page_call_refused(op, args).has_value();
  if (passed && (op == "other" || hv::json::outside_json_refused(args))) std::abort();

  // The same bytes as the words of a command, split at line feeds, and as a
  // line of mpv.conf.
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= args.size()) {
    std::size_t lf = args.find('\n', start);
    words.emplace_back(args.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (!hv::mpv_bridge::command_refused(words))
    for (const std::string& w : words)
      if (w.find('\0') != std::string::npos || w.size() > 16384) std::abort();
  const std::size_t eq = args.find('=');
  const std::string key(args.substr(0, eq));
  const std::optional<std::string> value =
      eq == std::string_view::npos ? std::nullopt : std::optional<std::string>(args.substr(eq + 1));
  if (!hv::mpv_bridge::conf_line_refused(key, value) && (key.empty() || key.front() == '[' || key == "profile-cond"))
    std::abort();
  return 0;
}
