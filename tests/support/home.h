#pragma once
// Homes of a test's own: for this process (HOME and the XDG folders moved
// into a temporary folder while the object lives) and the environments of
// the programs a test runs.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace hv::test {

// HOME is a fresh folder, with XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_CACHE_HOME in it (config/, data/, cache/); the variables it changes
// are put back when it goes.
class ProcessHome {
 public:
  struct Options {
    // XDG_CONFIG_DIRS and XDG_DATA_DIRS in it too (etc/, share/): no
    // system-wide defaults are seen.
    bool system_dirs = false;
    // Clears what names the desktop session (its name, D-Bus, DISPLAY), so
    // that tools behave as under no desktop.
    bool no_desktop = false;
  };
  ProcessHome() : ProcessHome(Options{}) {}
  explicit ProcessHome(const Options& opts);
  ~ProcessHome();
  ProcessHome(const ProcessHome&) = delete;
  ProcessHome& operator=(const ProcessHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path config() const { return path() / "config"; }
  std::filesystem::path data() const { return path() / "data"; }
  std::filesystem::path cache() const { return path() / "cache"; }

  // Sets a further variable, put back with the others.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every outside service the program may reach on its own, pointed at a
// closed port on loopback: a test never waits on a network it did not make.
// The program environments below hold these; a test that serves one of them
// sets its own address over it.
Env closed_outside_services();

// The environment of a program run kept inside `dir`: its own home, XDG
// folders (the runtime one private, as the program requires) and report.
Env program_env(const std::filesystem::path& dir, const std::filesystem::path& report);

// The same with a home of its own (dir/home) and the XDG folders left to
// their defaults below it, but for a private runtime folder (dir/run).
Env home_env(const std::filesystem::path& dir, const std::filesystem::path& report);

}  // namespace hv::test
