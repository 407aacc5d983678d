#include "src/commands/conf_files.h"

#include <sys/stat.h>

#include <string_view>
#include <system_error>
#include <vector>

#include "base/json/writer.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/mpv_conf/mpv_conf.h"
#include "src/platform/mpv_bridge/mpv_guard.h"
#include "base/fs/atomic_file.h"

namespace hv::conf_files {
namespace fs = std::filesystem;
using hv::json::Failure;

namespace {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

bool line_has_key(std::string_view line, const std::string& key) {
  std::string_view t = hv::text::trim_unicode(line);
  if (t.empty() || t.front() == '#') return false;
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  return hv::text::trim_unicode(t.substr(0, eq)) == key;
}

}  // namespace

std::optional<std::string> mpv_conf_set(const fs::path& conf_file, const std::string& key,
                                        const std::optional<std::string>& value) {
  // One line, one option: a line break or NUL would add lines of the caller's choosing.
  if (key.empty() || key.front() == '#' || key.find_first_of("= \t\r\n\v\f") != std::string::npos ||
      key.find('\0') != std::string::npos || !hv::utf8::valid(key))
    return std::string("invalid mpv.conf key");
  if (value && (value->find_first_of("\r\n") != std::string::npos || value->find('\0') != std::string::npos))
    return std::string("invalid mpv.conf value: line breaks and NUL are not allowed");
  if (value && !hv::utf8::valid(*value)) return std::string("invalid mpv.conf value: not UTF-8");
  // The file is trusted at the next start: only the settings' own keys and
  // values, never a profile or what the page may not set itself.
  if (auto why = hv::mpv_bridge::conf_line_refused(key, value)) return why;
  std::string text;
  struct stat st {};
  if (::stat(conf_file.c_str(), &st) != 0) {
    text = std::string(hv::mpv_conf::kTemplate);
  } else {
    if (std::error_code ec = hv::fs::read_file(conf_file, text)) return ec.message();
    if (!hv::utf8::valid(text)) return std::string("stream did not contain valid UTF-8");
  }
  std::vector<std::string> lines = split_lines(text);
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (line_has_key(lines[i], key)) match = i;
  if (match && value)
    lines[*match] = key + "=" + *value;
  else if (match)
    lines[*match] = "#" + lines[*match];
  else if (value)
    lines.push_back(key + "=" + *value);
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  if (std::error_code ec = hv::fs::write_file_atomic(conf_file, out)) return ec.message();
  return std::nullopt;
}

hv::json::Result<fs::path> mpv_shader_cache_dir(const fs::path& cache_dir) {
  fs::path dir = cache_dir / "shaders";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failure{"cannot create " + dir.string() + ": " + ec.message()};
  return dir;
}

hv::json::Result<std::string> third_party_notices(const fs::path& resource_dir) {
  fs::path file = resource_dir / "THIRD-PARTY-NOTICES.md";
  std::string text;
  if (std::error_code ec = hv::fs::read_file(file, text)) return Failure{file.string() + ": " + ec.message()};
  if (!hv::utf8::valid(text)) return Failure{file.string() + ": stream did not contain valid UTF-8"};
  return text;
}

}  // namespace hv::conf_files
