/*
 * Moves the test process into a throwaway home and builds environments for the programs it starts.
 * ProcessHome sends each change through set(), which notes the previous value in saved_ before
 * touching the process environment; the destructor walks that list to undo them. program_env() and
 * home_env() leave this process's variables alone: they make folders below `dir` and return an
 * Env, with the outside services closed as the last step.
 */
#include "tests/support/home.h"

#include <stdlib.h>

namespace hv::test {

namespace fs = std::filesystem;

Env closed_outside_services() {
  const std::string closed = "http://127.0.0.1:9";
  Env env;
  for (const auto& [name, path] : {std::pair{"HV_UPDATE_ENDPOINT", "/latest.json"},
                                   {"HV_ANNOUNCE_FEED", "/announce/feed.json"},
                                   {"HV_INSTALL_COUNT_URL", "/api/install"},
                                   {"HV_SUBS_BASE", "/api/v1"},
                                   {"HV_OEMBED_YOUTUBE", "/oembed"},
                                   {"HV_OEMBED_VIMEO", "/oembed"},
                                   {"HV_YTDLP_DOWNLOAD", "/download/"}})
    env[name] = closed + path;
  return env;
}

namespace {

// Overwrites entries already in `env`, so a test's own address for a service has to be set after
// this has run.
void close_outside_services(Env& env) {
  for (const auto& [name, value] : closed_outside_services()) env[name] = value;
}

}  // namespace

ProcessHome::ProcessHome(const Options& opts) {
  set("HOME", path().string());
  set("XDG_CONFIG_HOME", config().string());
  set("XDG_DATA_HOME", data().string());
  set("XDG_CACHE_HOME", cache().string());
  if (opts.system_dirs) {
    set("XDG_CONFIG_DIRS", (path() / "etc").string());
    set("XDG_DATA_DIRS", (path() / "share").string());
  }
  if (opts.no_desktop)
    for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                          "MATE_DESKTOP_SESSION_ID", "XDG_MENU_PREFIX", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"})
      set(v, std::nullopt);
}

ProcessHome::~ProcessHome() {
  // Latest first, so a name set twice gets its first value back.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    // The 1 makes setenv replace the value now in place; a variable that did not exist before is
    // removed, not left empty.
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void ProcessHome::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  // Copied before setenv, which may invalidate the pointer getenv gave. Each call adds an entry:
  // setting an unset X to "a", then "b", saves nothing and then "a", and undoing goes back through
  // "a" to unset.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

Env program_env(const fs::path& dir, const fs::path& report) {
  fs::create_directories(dir / "config/app.halvane");
  fs::create_directories(dir / "run");
  // Owner-only access, as the XDG rules ask of a runtime folder.
  fs::permissions(dir / "run", fs::perms::owner_all);
  Env env{{"XDG_CONFIG_HOME", (dir / "config").string()}, {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CACHE_HOME", (dir / "cache").string()},   {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"HOME", dir.string()},                         {"HV_TEST_REPORT", report.string()}};
  close_outside_services(env);
  return env;
}

// Unlike program_env(), makes no config folder: the XDG entries without a value leave the program
// to find its folders from HOME.
Env home_env(const fs::path& dir, const fs::path& report) {
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  Env env{{"HOME", (dir / "home").string()}, {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt},  {"HV_TEST_REPORT", report.string()}};
  close_outside_services(env);
  return env;
}

}  // namespace hv::test
