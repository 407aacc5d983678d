/*
 * Turns a Kind into the folder where that kind of file lives, either beside the executable or
 * under the user's XDG folders. app_dir runs the steps in order: portable_root settles the mode
 * once per process, resolve computes the path without creating anything, and ensure makes the
 * folder. Failures come back as text in DirResult, and the first one ends the chain. resolve takes
 * the portable root and the environment lookup as arguments, so its choice does not depend on the
 * cached root.
 */
#include "base/app_dir/app_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/log/log.h"

namespace hv::app_dir {
namespace fs = std::filesystem;

std::string_view subfolder_name(Kind kind) {
  switch (kind) {
    case Kind::config: return "config";
    case Kind::data: return "data";
    case Kind::cache: return "cache";
  }
  return "data";
}

DirResult exe_dir() {
  std::error_code ec;
  // The link gives the real file, so a program started through a symbolic link looks for its
  // marker beside the target, not beside the link.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {std::nullopt, "current_exe: " + ec.message()};
  if (!exe.has_parent_path() || exe.parent_path().empty())
    return {std::nullopt, "the executable has no directory"};
  return {exe.parent_path(), {}};
}

std::optional<fs::path> find_portable_root(const fs::path& dir) {
  struct stat st {};
  fs::path marker = dir / ".portable";
  // stat follows links, so a symbolic link to a regular file counts as a marker too.
  if (::stat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return dir / ".data";
}

const std::optional<fs::path>& portable_root() {
  static std::optional<fs::path> root;
  static std::once_flag once;
  std::call_once(once, [] {
    DirResult dir = exe_dir();
    // The flag is spent even on this path: if the executable cannot be located, the process stays
    // non-portable until it ends.
    if (!dir.ok()) return;
    root = find_portable_root(*dir.path);
    if (root) hv::log::line("portable", "state in " + root->string());
  });
  return root;
}

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_base(const EnvLookup& env, const char* var, const char* fallback) {
  if (const char* v = env(var); v != nullptr && v[0] == '/') return fs::path(v);
  const char* home = env("HOME");
  std::string home_text;
  if (home != nullptr && home[0] == '/') {
    // The password database is asked only when HOME is unset or not absolute.
    home_text = home;
  } else if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                                        pw->pw_dir[0] == '/') {
    home_text = pw->pw_dir;
  } else {
    return std::nullopt;
  }
  return fs::path(home_text) / fallback;
}

}  // namespace

DirResult resolve(Kind kind, const std::optional<fs::path>& portable, const EnvLookup& env) {
  // No identifier is added here, so data lands in ".data/data"; the XDG branch would give
  // "/home/u/.local/share/app.halvane".
  if (portable) return {*portable / subfolder_name(kind), {}};
  std::optional<fs::path> base;
  switch (kind) {
    case Kind::config: base = xdg_base(env, "XDG_CONFIG_HOME", ".config"); break;
    case Kind::data: base = xdg_base(env, "XDG_DATA_HOME", ".local/share"); break;
    case Kind::cache: base = xdg_base(env, "XDG_CACHE_HOME", ".cache"); break;
  }
  if (!base) return {std::nullopt, "unknown path"};
  return {*base / identifier, {}};
}

DirResult ensure(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return {std::nullopt, "cannot create " + dir.string() + ": " + ec.message()};
  // create_directories does not fail on an existing non-folder at the end.
  if (!fs::is_directory(dir, ec))
    return {std::nullopt, "cannot create " + dir.string() + ": " + std::strerror(ENOTDIR)};
  return {dir, {}};
}

static const char* process_env(const char* name) { return std::getenv(name); }

DirResult app_dir(Kind kind) {
  DirResult where = resolve(kind, portable_root(), process_env);
  if (!where.ok()) return where;
  DirResult made = ensure(*where.path);
  // The program's folders hold its stores, logs and secrets: this user's alone.
  if (made.ok()) ::chmod(made.path->c_str(), 0700);
  return made;
}

std::string state_location() {
  if (const auto& root = portable_root()) return root->string();
  // The portable case has already returned, so nullopt is the true value here.
  DirResult where = resolve(Kind::config, std::nullopt, process_env);
  return where.ok() ? where.path->string() : where.error;
}

}  // namespace hv::app_dir
