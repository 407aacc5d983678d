/*
 * Decides whether a payload's manifest fits an installed folder well enough to swap files in
 * place. validate_manifest judges the manifest's own text, list_installed_files walks the folder,
 * and compare_file_sets holds the two path lists against each other. Both lists use paths relative
 * to the install folder with '/' between components, which is what makes them comparable. Nothing
 * here writes to disk or keeps state.
 */
#include <algorithm>
#include <set>
#include <system_error>

#include "src/update/files/update_files.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/platform/unicode/unicode.h"

namespace hv::update_files {
using hv::json::Failure;

std::string lower(std::string_view s) { return hv::unicode::lower(hv::utf8::lossy(s)); }

// Tests every component, so "bin/a" passes while "a//b", "a/" and "../a" fail on an empty or
// dotted one. Backslash and colon are refused anywhere, since Windows reads them as a separator
// and a drive mark. The accepted text is returned unchanged.
hv::json::Result<std::string> check_relative_path(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos || p.find(':') != std::string_view::npos ||
      p.front() == '/' || p.find('\0') != std::string_view::npos)
    return Failure{"not a relative path: " + std::string(p)};
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    std::string_view c = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c.empty() || c == "." || c == "..") return Failure{"not a plain relative path: " + std::string(p)};
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(p);
}

std::optional<std::string> validate_manifest(const hv::records::Manifest& m) {
  if (m.root.empty() || m.root.find('/') != std::string::npos || m.root.find('\\') != std::string::npos ||
      m.root == "." || m.root == "..")
    return "manifest root is not one directory: " + m.root;
  if (m.files.empty()) return std::string("manifest lists no files");
  std::set<std::string> seen;
  for (const hv::records::Entry& e : m.files) {
    auto rel = check_relative_path(e.path);
    if (!rel) return rel.error();
    // A SHA-256 digest is 32 bytes, hence 64 hex digits. Only the form is tested here; the content
    // is compared during staging.
    if (e.sha256.size() != 64 || !std::all_of(e.sha256.begin(), e.sha256.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }))
      return e.path + " has no digest";
    // Lower case is used for the comparison only, so "App.dll" and "app.dll" count as one file, as
    // they do on a file system that ignores case.
    if (!seen.insert(lower(e.path)).second) return e.path + " is listed twice";
  }
  return std::nullopt;
}

// Accepts a name that ends in ".hv-old", or in ".hv-old-" and digits, in either case:
// "a.HV-OLD-12" matches, "a.hv-old-" and "a.hv-old-1x" do not. The 7 below is the length of the
// marker.
bool is_old_file_name(std::string_view name) {
  const std::string l = hv::text::ascii_lower(name);
  std::size_t at = l.rfind(".hv-old");
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(l).substr(at + 7);
  if (rest.empty()) return true;
  if (rest.front() != '-' || rest.size() < 2) return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The rule for dot names also covers the ".update" staging folder that update_prepare places
// inside the install folder, whose contents would otherwise be listed as installed files.
bool is_skipped_top_level_name(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  if (hv::text::ascii_lower(name) == "uninstall.exe") return true;
  return is_old_file_name(name);
}

namespace {

// `top` is true only for the install folder itself, so a dot name or an uninstall.exe deeper down
// is listed like other files.
std::optional<std::string> collect(const fs::path& install, const fs::path& folder, bool top,
                                   std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return "reading " + folder.string() + ": " + ec.message();
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return "reading " + folder.string() + ": " + ec.message();
    std::string name = hv::utf8::lossy(it->path().filename().native());
    if (top ? is_skipped_top_level_name(name) : is_old_file_name(name)) continue;
    std::error_code sec;
    // A link to a directory is listed as one entry and not entered, so the walk cannot leave the
    // folder or run in a circle.
    if (it->is_directory(sec) && !it->is_symlink(sec)) {
      if (auto err = collect(install, it->path(), false, out)) return err;
    } else {
      out.push_back(hv::utf8::lossy(it->path().lexically_relative(install).generic_string()));
    }
  }
  return std::nullopt;
}

}  // namespace

hv::json::Result<std::vector<std::string>> list_installed_files(const fs::path& install) {
  std::vector<std::string> out;
  if (auto err = collect(install, install, true, out)) return Failure{*err};
  std::sort(out.begin(), out.end());
  return out;
}

// The two directions differ: with a and b installed, a manifest of only a returns b as extra, but
// with only a installed, a manifest of a and b fails and names b. The sets drop duplicates and
// sort, so the path named is the first in order.
hv::json::Result<std::vector<std::string>> compare_file_sets(const std::vector<std::string>& installed,
                                                             const std::vector<std::string>& manifest_paths) {
  const std::set<std::string> inst(installed.begin(), installed.end());
  const std::set<std::string> man(manifest_paths.begin(), manifest_paths.end());
  std::vector<std::string> added;
  for (const auto& p : man)
    if (!inst.count(p)) added.push_back(p);
  if (!added.empty())
    return Failure{"the file set changes: " + added.front() + " would be added (" + std::to_string(added.size()) +
                   " in all) - only the installer can rewrite the uninstaller's list"};
  std::vector<std::string> extra;
  for (const auto& p : inst)
    if (!man.count(p)) extra.push_back(p);
  return extra;
}

}  // namespace hv::update_files
