#include "src/app/intake.h"

#include <cstdint>

#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/host/process_args.h"

namespace hv::app {

std::string utf8_lossy(std::string_view s) { return hv::utf8::lossy(s); }

bool is_web_link(std::string_view text) {
  return hv::text::istarts_with(text, "http://") || hv::text::istarts_with(text, "https://");
}

bool is_fullscreen_flag(std::string_view arg) { return arg == "-f" || arg == "--fs" || arg == "--fullscreen"; }

bool has_fullscreen_flag(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (is_fullscreen_flag(a)) return true;
  return false;
}

std::optional<std::string> filter_cli_args(std::string_view arg, const std::optional<std::string>& cwd) {
  if (is_web_link(arg)) return std::string(arg);
  if (arg.empty() || arg.front() == '-') return std::nullopt;
  // Magnets and the program's own links travel as launch links, never as a
  // path that a file of the same name in the current folder could turn into.
  if (is_magnet_link(arg) || arg.rfind("halvane://", 0) == 0) return std::nullopt;
  std::string path;
  if (arg.front() == '/') {
    path = arg;
  } else {
    if (!cwd || cwd->empty()) return std::nullopt;
    path = *cwd;
    if (path.back() != '/') path += '/';
    path += arg;
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // A path that names nothing is kept too: its open fails, and the user is
  // told so, instead of the start screen coming up without a word.
  return utf8_lossy(path);
}

std::vector<std::string> collect_cli_open_args(const std::vector<std::string>& args,
                                               const std::optional<std::string>& cwd) {
  std::vector<std::string> out;
  for (const std::string& a : args)
    if (auto kept = filter_cli_args(a, cwd)) out.push_back(std::move(*kept));
  return out;
}

std::vector<std::string> collect_launch_links(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args)
    if (a.rfind("halvane://", 0) == 0 || is_magnet_link(a)) out.push_back(a);
  return out;
}

}  // namespace hv::app
