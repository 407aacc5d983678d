#include "src/app/intake.h"

#include <sys/stat.h>

#include <cstdint>

namespace hv::app {
namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::size_t utf8_seq(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = utf8_seq(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

bool is_magnet_link(std::string_view text) { return starts_with_ci(text, "magnet:?"); }

bool is_web_link(std::string_view text) {
  return starts_with_ci(text, "http://") || starts_with_ci(text, "https://");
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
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
