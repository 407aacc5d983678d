// The desktop side of shell registration: what the registry holds becomes a
// desktop entry, default applications in mimeapps.list and a refreshed
// desktop database.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/fs/atomic_file.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "src/shell/mime_types.h"
#include "src/shell/shell.h"
#include "base/text/text.h"
#include "src/shell/xdg.h"
#include "base/utf8/utf8.h"

extern char** environ;

namespace hv::shell {

using hv::registry::Access;
using hv::registry::Hive;
using hv::registry::Key;
namespace fs = std::filesystem;

namespace {

// HOME wins when it is set and not empty, then the user database's entry for the real user id,
// then the root folder.
fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::string buf(16384, '\0');
  // pw_dir points into buf, so the returned path has to be built from it before buf is destroyed.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir) return out->pw_dir;
  return "/";
}

fs::path xdg_dir(const char* var, const fs::path& fallback) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return v;  // relative values are invalid and ignored
  return fallback;
}

// The calls convert to true on failure, hence the negations: a missing key, a missing value and
// different data all give false.
bool registry_has(const Env& env, const std::string& path, std::string_view name, std::string_view data) {
  Key k;
  std::string v;
  return !env.registry->open_key(Hive::current_user, path, Access::read, k) && !k.get_string(name, v) &&
         v == data;
}

bool registry_has_value(const Env& env, const std::string& path, std::string_view name) {
  Key k;
  return !env.registry->open_key(Hive::current_user, path, Access::read, k) && k.has_value(name);
}

void add_unique(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

// Runs update-desktop-database on the folder, quietly.
void refresh_desktop_database(const Env& env) {
  // An empty tool name turns this step off.
  if (env.desktop_database_tool.empty()) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp takes non-const char pointers, so the arguments are local strings that outlive
  // the call.
  std::string tool = env.desktop_database_tool, quiet = "-q", dir = env.applications_dir.string();
  char* argv[] = {tool.data(), quiet.data(), dir.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;  // no database tool: the desktop reads the entries directly
  int status = 0;
  // Reaps the child so it does not stay a zombie, and waits again when a signal interrupts. The
  // exit status is not used.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Env Env::for_user(std::vector<AssociationGroup> groups) {
  const fs::path home = home_dir();
  const fs::path config = xdg_dir("XDG_CONFIG_HOME", home / ".config");
  const fs::path data = xdg_dir("XDG_DATA_HOME", home / ".local" / "share");
  const fs::path own = config / std::string(kAppIdentifier);
  Env env;
  env.registry = hv::registry::Store::open(own / "registry");
  env.groups = std::move(groups);
  env.applications_dir = data / "applications";
  env.mimeapps_list = config / "mimeapps.list";
  env.defaults_backup = own / "xdg-defaults";
  return env;
}

// Accepts one exact form: "/opt/hv" "%1" gives /opt/hv, while an empty path, a missing closing
// quote or different text after the path gives nothing.
std::optional<std::string> exe_from_command(std::string_view command) {
  if (command.size() < 2 || command.front() != '"') return std::nullopt;
  size_t end = command.find('"', 1);
  if (end == std::string_view::npos || end == 1) return std::nullopt;
  if (command.substr(end + 1) != " \"%1\"") return std::nullopt;
  return std::string(command.substr(1, end - 1));
}

// Collects one item per registered extension or scheme, picks the command that the largest number
// of items share, then merges the types of the items with that command. Without a usable command
// the result is empty, which makes notify_associations_changed remove the desktop entry.
Projection project_registration(const Env& env) {
  struct Item {
    std::string command;
    std::vector<std::string> types;
    bool is_default;
  };
  std::vector<Item> items;
  for (const auto& group : env.groups) {
    for (const auto& ext : group.ext) {
      const std::string progid = "Halvane." + hv::text::ascii_lower(ext);
      auto cmd = env.registry->get_string(Hive::current_user, "Software\\Classes\\" + progid + "\\shell\\open\\command", "");
      // An extension counts only when its ProgID has an open command and is also listed in the
      // extension's OpenWithProgids.
      if (!cmd || !registry_has_value(env, "Software\\Classes\\." + ext + "\\OpenWithProgids", progid)) continue;
      bool is_default = registry_has(env, "Software\\Classes\\." + ext, "", progid);
      auto types = mime_types_for_extension(ext);
      items.push_back({*cmd, std::vector<std::string>(types.begin(), types.end()), is_default});
    }
  }
  if (auto cmd = env.registry->get_string(Hive::current_user, "Software\\Classes\\Halvane.Magnet\\shell\\open\\command", "");
      cmd && registry_has(env, "Software\\Halvane\\Capabilities\\URLAssociations", "magnet", "Halvane.Magnet"))
    items.push_back({*cmd, {"x-scheme-handler/magnet"}, true});
  if (auto cmd = env.registry->get_string(Hive::classes_root, std::string(kScheme) + "\\shell\\open\\command", ""))
    items.push_back({*cmd, {"x-scheme-handler/" + std::string(kScheme)}, true});

  // One desktop entry carries one command: the one most of the registration
  // names (the earliest on a tie).
  Projection p;
  size_t best = 0;
  // With commands A, B, B the counts are 1 for A and 2 for B, so B wins and A's types are left out
  // below. Commands that exe_from_command rejects cannot win.
  for (const auto& a : items) {
    if (!exe_from_command(a.command)) continue;
    size_t n = std::count_if(items.begin(), items.end(),
                             [&](const Item& b) { return hv::text::iequals(a.command, b.command); });
    if (n > best) {
      best = n;
      p.exe = exe_from_command(a.command);
      p.command = a.command;
    }
  }
  if (!p.exe) return p;
  for (const auto& it : items) {
    if (!hv::text::iequals(it.command, p.command)) continue;
    for (const auto& t : it.types) {
      add_unique(p.mime_types, t);
      // Extensions can share a type, and one default among them is enough: if the first item with
      // a type is not the default and the second is, the type still lands in both lists, once
      // each.
      if (it.is_default) add_unique(p.defaults, t);
    }
  }
  return p;
}

// Escapes in two layers, first for the Exec quoting and then for the desktop-entry string. The
// path /x/a$b becomes "/x/a\$b" in the first and "/x/a\\$b" in the second, so the order cannot be
// swapped.
std::string desktop_exec_argument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string exec;
  if (quote) exec += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    // A single percent sign starts a field code in Exec, so a literal one is doubled, quoted or
    // not.
    if (c == '%') exec += '%';
    exec += c;
  }
  if (quote) exec += '"';
  // The value itself is a desktop-entry string with its own escapes.
  std::string value;
  for (char c : exec) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string desktop_entry_text(std::string_view exe, const std::vector<std::string>& mime_types) {
  std::string s = "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Name=" + std::string(kDisplayName) + "\n";
  // The field code is added after the escaping, so its percent sign stays single and the desktop
  // replaces it with the files or URLs to open.
  s += "Exec=" + desktop_exec_argument(exe) + " %U\n";
  s += "Terminal=false\n";
  s += "Categories=AudioVideo;Video;Player;\n";
  s += "MimeType=";
  for (const auto& t : mime_types) s += t + ";";
  s += "\n";
  return s;
}

// ---- mimeapps.list, edited line by line so everything else stays as it was ----

namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";

// Holds lines without their line ends, plus whether the last one had one, so that parse followed
// by text gives back the same bytes. "a\nb" becomes two lines and false, "a\n" one line and true.
struct Lines {
  std::vector<std::string> lines;
  bool final_newline = false;

  static Lines parse(std::string_view text) {
    Lines l;
    if (text.empty()) return l;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) {
        l.lines.emplace_back(text.substr(start));
        return l;
      }
      l.lines.emplace_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    l.final_newline = true;
    return l;
  }
  std::string text() const {
    std::string s;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) s += '\n';
      s += lines[i];
    }
    if (final_newline) s += '\n';
    return s;
  }
  size_t group() const {
    for (size_t i = 0; i < lines.size(); ++i)
      if (hv::text::trim(lines[i]) == kDefaultGroup) return i;
    return npos;
  }
  // The index just past the group: the next line that starts with a bracket, or the number of
  // lines when this group is the last.
  size_t group_end(size_t g) const {
    size_t i = g + 1;
    while (i < lines.size() && !hv::text::trim(lines[i]).starts_with('[')) ++i;
    return i;
  }
  // Looks only inside the first default-applications group and returns the first match. Spaces
  // around the key are ignored and comment lines skipped, so the same type in another group is not
  // taken for a default.
  size_t entry(std::string_view key) const {
    size_t g = group();
    if (g == npos) return npos;
    for (size_t i = g + 1, end = group_end(g); i < end; ++i) {
      std::string_view l = lines[i];
      size_t eq = l.find('=');
      if (eq != std::string_view::npos && !hv::text::trim(l).starts_with('#') && hv::text::trim(l.substr(0, eq)) == key)
        return i;
    }
    return npos;
  }
  bool group_is_empty(size_t g) const {
    for (size_t i = g + 1, end = group_end(g); i < end; ++i)
      if (!hv::text::trim(lines[i]).empty()) return false;
    return true;
  }
  static constexpr size_t npos = static_cast<size_t>(-1);
};

// What we replaced: per MIME type the line that stood before (or none), and
// whether we made the file, the group, or the file's last line end.
struct Backup {
  // The three flags are kept with the entries across runs and used only once the last entry is
  // given back, to undo what was added around them.
  bool file_created = false;
  bool group_created = false;
  bool newline_added = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> entries;

  auto find(std::string_view type) {
    return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == type; });
  }
};

constexpr std::string_view kBackupHeader = "hv-xdg-defaults 1";

// Reads what backup_text writes: the header, three flags in fixed order, then one line per type.
// Any deviation gives false, possibly with b partly filled.
bool read_backup(const fs::path& path, Backup& b) {
  std::string text;
  if (hv::fs::read_file(path, text, 1 << 20)) return false;
  Lines l = Lines::parse(text);
  if (l.lines.size() < 4 || l.lines[0] != kBackupHeader) return false;
  // The line must be the name, a space and one character, so "file-created 1" has 12 + 2 = 14.
  auto flag = [](const std::string& line, std::string_view name, bool& out) {
    if (line.size() != name.size() + 2 || !line.starts_with(name) || line[name.size()] != ' ') return false;
    out = line.back() == '1';
    return true;
  };
  if (!flag(l.lines[1], "file-created", b.file_created) || !flag(l.lines[2], "group-created", b.group_created) ||
      !flag(l.lines[3], "newline-added", b.newline_added))
    return false;
  for (size_t i = 4; i < l.lines.size(); ++i) {
    const std::string& line = l.lines[i];
    // Only the first two tabs separate fields, so a saved line may contain tabs itself.
    size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (!line.starts_with("entry\t") || t2 == std::string::npos || t2 + 1 >= line.size()) return false;
    std::string type = line.substr(t1 + 1, t2 - t1 - 1);
    // A minus records that no line existed, so giving back erases ours; otherwise the text after
    // the one-character marker is the line to restore.
    if (line[t2 + 1] == '-')
      b.entries.emplace_back(type, std::nullopt);
    else
      b.entries.emplace_back(type, line.substr(t2 + 2));
  }
  return true;
}

std::string backup_text(const Backup& b) {
  std::string s(kBackupHeader);
  s += "\nfile-created " + std::string(b.file_created ? "1" : "0");
  s += "\ngroup-created " + std::string(b.group_created ? "1" : "0");
  s += "\nnewline-added " + std::string(b.newline_added ? "1" : "0") + "\n";
  for (const auto& [type, line] : b.entries) s += "entry\t" + type + "\t" + (line ? "+" + *line : "-") + "\n";
  return s;
}

// Used both to write a default and to recognise it later. If this text changes, lines written
// before the change no longer match and are not given back.
std::string our_line(std::string_view type) { return std::string(type) + "=" + std::string(kDesktopFileName) + ";"; }

void log_failure(const fs::path& path, const std::error_code& ec) {
  hv::log::line("shell", "cannot update " + path.string() + ": " + ec.message());
}

// Brings mimeapps.list in line with the wanted types: takes those, gives back the ones in the
// backup that are no longer wanted, then saves. An empty list therefore restores everything that
// is still ours.
void update_defaults(const Env& env, const std::vector<std::string>& wanted) {
  Backup backup;
  const bool had_backup = read_backup(env.defaults_backup, backup);
  // A failed read may have filled some fields, so start again from an empty backup.
  if (!had_backup) backup = Backup();

  std::string text;
  std::error_code read_ec = hv::fs::read_file(env.mimeapps_list, text, 16 << 20);
  const bool file_exists = !read_ec;
  // A missing file is treated as an empty one; any other read error ends the update.
  if (read_ec && read_ec != std::errc::no_such_file_or_directory) {
    log_failure(env.mimeapps_list, read_ec);  // never write over a file we could not read
    return;
  }
  // Nothing is wanted and nothing was recorded as taken, so there is nothing to undo.
  if (!had_backup && wanted.empty()) return;
  if (!had_backup) backup.file_created = !file_exists;
  Lines lines = Lines::parse(text);

  // Take the wanted types, recording what stood there first (once).
  for (const auto& type : wanted) {
    const std::string mine = our_line(type);
    size_t at = lines.entry(type);
    // On later runs the line found here is normally our own. Recording it again would lose the
    // user's line and make the give-back restore ours.
    if (backup.find(type) == backup.entries.end())
      backup.entries.emplace_back(type, at == Lines::npos ? std::nullopt : std::optional(lines.lines[at]));
    if (at != Lines::npos) {
      lines.lines[at] = mine;
      continue;
    }
    size_t g = lines.group();
    if (g == Lines::npos) {
      // Adding after an unterminated last line ends that line too, and this is remembered: a file
      // holding just "a" grows to "a", the group and the entry, and returns to "a" without a line
      // end.
      if (!lines.lines.empty() && !lines.final_newline) backup.newline_added = true;
      backup.group_created = true;
      lines.lines.emplace_back(kDefaultGroup);
      lines.final_newline = true;
      g = lines.lines.size() - 1;
    }
    // After the group's last non-blank line, so blank separators stay put.
    size_t end = lines.group_end(g), insert = end;
    while (insert > g + 1 && hv::text::trim(lines.lines[insert - 1]).empty()) --insert;
    if (insert == lines.lines.size() && !lines.final_newline) {
      backup.newline_added = true;
      lines.final_newline = true;
    }
    lines.lines.insert(lines.lines.begin() + static_cast<long>(insert), mine);
  }

  // Give back the types no longer wanted, where the default is still ours.
  for (auto it = backup.entries.begin(); it != backup.entries.end();) {
    if (std::find(wanted.begin(), wanted.end(), it->first) != wanted.end()) {
      ++it;
      continue;
    }
    size_t at = lines.entry(it->first);
    // If the user has since chosen another program, the line differs from ours and stays; only our
    // record of it is dropped.
    if (at != Lines::npos && hv::text::trim(lines.lines[at]) == our_line(it->first)) {
      if (it->second)
        lines.lines[at] = *it->second;
      else
        lines.lines.erase(lines.lines.begin() + static_cast<long>(at));
    }
    it = backup.entries.erase(it);
  }

  std::error_code ec;
  // Nothing is taken any more, so also undo the group, the line end and the file. The group goes
  // first because the later tests ask whether any line is left.
  if (backup.entries.empty()) {
    // The group is removed only if we made it and nothing but blank lines remains, so entries
    // added by others keep it.
    if (size_t g = lines.group(); backup.group_created && g != Lines::npos && lines.group_is_empty(g))
      lines.lines.erase(lines.lines.begin() + static_cast<long>(g), lines.lines.begin() + static_cast<long>(lines.group_end(g)));
    if (backup.newline_added && !lines.lines.empty()) lines.final_newline = false;
    // Without lines, a set final_newline would still make text() return a lone line end.
    if (lines.lines.empty()) lines.final_newline = false;
    if (backup.file_created && lines.lines.empty()) {
      fs::remove(env.mimeapps_list, ec);
    } else if (lines.text() != text || !file_exists) {
      ec = hv::fs::write_file_atomic(env.mimeapps_list, lines.text());
    }
    // The backup is deleted only after the list was restored; on failure it stays for the next run
    // to try again.
    if (ec) return log_failure(env.mimeapps_list, ec);
    fs::remove(env.defaults_backup, ec);
    return;
  }
  // The backup goes first: a crash between the two writes must not lose it.
  fs::create_directories(env.defaults_backup.parent_path(), ec);
  // This result replaces the one from create_directories, so a folder that could not be made shows
  // up as a failed write. Without a saved backup the list is left untouched.
  if ((ec = hv::fs::write_file_atomic(env.defaults_backup, backup_text(backup))))
    return log_failure(env.defaults_backup, ec);
  // An unchanged list is not written again. If this write fails, the saved backup may name types
  // that were never taken, but giving back changes only lines that equal ours.
  if (lines.text() != text || !file_exists) {
    fs::create_directories(env.mimeapps_list.parent_path(), ec);
    if ((ec = hv::fs::write_file_atomic(env.mimeapps_list, lines.text()))) log_failure(env.mimeapps_list, ec);
  }
}

// Serialises callers in this process, because each update reads the backup and the list, edits
// them in memory and writes them back.
std::mutex projection_mutex;

}  // namespace

// Works in a fixed order: the desktop entry, then the defaults that name it, then the database
// built from the folder.
void notify_associations_changed(const Env& env) {
  std::lock_guard lk(projection_mutex);
  Projection p;
  (void)env.registry->batch([&] { p = project_registration(env); });
  const fs::path desktop = env.applications_dir / std::string(kDesktopFileName);
  std::error_code ec;
  std::vector<std::string> defaults = p.defaults;
  // An entry needs an executable, at least one type and a path in UTF-8, the encoding of desktop
  // files. Otherwise any existing entry is removed.
  if (p.exe && !p.mime_types.empty() && hv::utf8::valid(*p.exe)) {
    const std::string text = desktop_entry_text(*p.exe, p.mime_types);
    std::string current;
    // An entry that already has this exact text is not rewritten; one that cannot be read counts
    // as different.
    if (hv::fs::read_file(desktop, current, 1 << 20) || current != text) {
      fs::create_directories(env.applications_dir, ec);
      if ((ec = hv::fs::write_file_atomic(desktop, text))) {
        log_failure(desktop, ec);
        defaults.clear();  // defaults must not name an entry that is not there
      }
    }
  } else {
    if (p.exe && !hv::utf8::valid(*p.exe))
      hv::log::line("shell", "cannot name this executable in a desktop entry: its path is not UTF-8");
    // With no defaults wanted, update_defaults below gives back every type taken earlier, so none
    // keeps naming the removed entry.
    defaults.clear();
    fs::remove(desktop, ec);
  }
  update_defaults(env, defaults);
  refresh_desktop_database(env);
}

}  // namespace hv::shell
